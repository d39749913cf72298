/*
 * Assembles a fresh router with the two platform tools, each definition paired with its handler.
 * The router holds no state, so one can be built per use.
 */
#include "platform/platform_tools.h"

#include "platform/platform_account_tool.h"
#include "platform/platform_contexts_tool.h"
#include "platform/platform_tool_definitions.h"

namespace nv::platform {

mcp::ToolRouter<PlatformTools> platform_tool_router() {
  mcp::ToolRouter<PlatformTools> router;
  router.add(platform_contexts_tool_attr(), call_platform_contexts);
  router.add(platform_account_tool_attr(), call_platform_account);
  return router;
}

}  // namespace nv::platform
