#include "src/platform_tools.h"

namespace nv::platform {

// Returns a default-constructed router for the platform family.
mcp::ToolRouter<PlatformTools> platform_tool_router() { return {}; }

}  // namespace nv::platform
