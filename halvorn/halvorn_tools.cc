#include "halvorn/halvorn_tools.h"

namespace nv::halvorn {

mcp::ToolRouter<HalvornTools> halvorn_tool_router() { return {}; }

}  // namespace nv::halvorn
