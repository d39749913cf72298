// The platform family's one road to the platform API: an authenticated
// request whose outcome is the answer as JSON or a message ready for the
// user, and the tool result each outcome becomes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/cancellation.h"
#include "common/json.h"
#include "mcp/tool_result.h"
#include "platform/platform_tools.h"

namespace nv::platform {

// A failure, worded for the user and shown unchanged.
struct PlatformFailure {
  std::string message;
};

// The platform's answer (any JSON value) or a failure.
using PlatformOutcome = std::variant<Json, PlatformFailure>;

// Sends one request to "{base_url}/mcp/v1{path}" with the bearer key and, when
// `body` is given, the body as compact JSON. Never throws; every problem (no
// key, unreachable platform, an answer that broke off, a cancelled call, a
// status outside 2xx) is a failure outcome. A 2xx body that is not one JSON
// value comes back as a JSON string of its text.
PlatformOutcome platform_request(const PlatformTools& tools, std::string_view method,
                                 std::string_view path, const std::optional<Json>& body,
                                 const CancelToken& cancel = never_cancelled());

// The answer as compact JSON (error flag cleared), or the failure's message
// (error flag set).
mcp::ToolResult into_tool_result(const PlatformOutcome& outcome);

}  // namespace nv::platform
