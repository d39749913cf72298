#include "tessary/tools/account_tool.h"

#include "tessary/tools/interview_tools.h"

namespace nv::tessary {

mcp::ToolResult handle_account(const TessaryTools& tools) {
  return send_tool_request(tools, "GET", "/account", std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, false);
}

mcp::CallOutcome call_account(const TessaryTools& tools, const std::optional<Json>&,
                              const mcp::RequestContext&) {
  return handle_account(tools);
}

}  // namespace nv::tessary
