/*
 * Implements the account tool as one authenticated GET whose answer or failure text becomes a tool
 * result; the route entry supplies only the call's cancel token.
 */
#include "platform/platform_account_tool.h"

#include "platform/platform_request.h"

namespace nv::platform {

mcp::ToolResult handle_platform_account(const PlatformTools& tools, const CancelToken& cancel) {
  return into_tool_result(platform_request(tools, "GET", "/account", std::nullopt, cancel));
}

mcp::CallOutcome call_platform_account(const PlatformTools& tools, const std::optional<Json>&,
                                       const mcp::RequestContext& request) {
  return handle_platform_account(tools, *request.cancel);
}

}  // namespace nv::platform
