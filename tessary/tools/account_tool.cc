/*
 * Serves `tessary_account` by sending a plain GET of the account to the service through the shared
 * tool request path.
 */
#include "tessary/tools/account_tool.h"

#include "tessary/tools/interview_tools.h"

namespace nv::tessary {

mcp::ToolResult handle_account(const TessaryTools& tools, const CancelToken& cancel) {
  return send_tool_request(tools, "GET", "/account", std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, false, cancel);
}

mcp::CallOutcome call_account(const TessaryTools& tools, const std::optional<Json>&,
                              const mcp::RequestContext& request) {
  // Dereferences the request's cancel token without a check, so the router must always supply one.
  return handle_account(tools, *request.cancel);
}

}  // namespace nv::tessary
