// The host: one MCP server made of three tool families. It answers
// initialize with the server's identity and instructions, lists the
// families' tools (hiding the Tessary context tool behind the platform one),
// routes each tool call by its name prefix, and answers every other MCP
// method with the protocol's defaults.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "halvorn/halvorn_tools.h"
#include "mcp/server.h"
#include "mcp/tool_result.h"
#include "platform/platform_tools.h"
#include "tessary/tessary_tools.h"

namespace nv {

// The one Tessary tool that is never listed nor called by that name.
inline constexpr std::string_view kHiddenToolName = "tessary_contexts";

struct ConnectorServer : mcp::Handler {
  platform::PlatformTools platform;
  std::shared_ptr<tessary::TessaryTools> tessary;
  halvorn::HalvornTools halvorn;

  mcp::Answer handle_request(const mcp::Request& request, const mcp::Session& session) override;
};

// The server's identity: protocol version, capabilities, name, version and
// the instructions (the host's text, then the Tessary family's, rewritten).
Json get_info(const ConnectorServer& server);

// The answer to tools/list; `is_new` when the request follows the newer rules.
Json list_tools(const ConnectorServer& server, bool is_new);

// Answers tools/call for a tool name and its arguments.
mcp::CallOutcome call_tool(const ConnectorServer& server, const std::string& name,
                           const std::optional<Json>& arguments,
                           const mcp::RequestContext& request);

// Every "tessary_contexts" replaced by "platform_contexts".
std::string rewrite_context_tool_name(std::string_view text);

// The result with the name rewritten, or the result unchanged when its
// rewritten form cannot be read back as a tool result.
mcp::ToolResult rewrite_tool_result(mcp::ToolResult result);

}  // namespace nv
