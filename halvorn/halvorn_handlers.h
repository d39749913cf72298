// The handlers and route calls of the six Halvorn tools: each one fixed
// request through `halvorn_request`; only `halvorn_acknowledge` reads an
// argument, the alert's ID, which goes into the path as one encoded segment.
#pragma once

#include <optional>
#include <string>

#include "common/cancellation.h"
#include "common/json.h"
#include "common/result.h"
#include "halvorn/halvorn_tools.h"
#include "mcp/tool_result.h"
#include "mcp/tool_router.h"

namespace nv::halvorn {

// The argument of `halvorn_acknowledge`.
struct AcknowledgeParams {
  std::string id;  // required; taken exactly as sent
};

// Reads "id" (required, a string); every other key is skipped.
Result<AcknowledgeParams> decode_acknowledge_params(const Json& args);

// GET /alerts, /qualification, /results, /drills/active and /oncall, each on
// behalf of the call that `cancel` belongs to.
mcp::ToolResult handle_alerts(const HalvornTools& tools, const CancelToken& cancel);
mcp::ToolResult handle_qualification(const HalvornTools& tools, const CancelToken& cancel);
mcp::ToolResult handle_results(const HalvornTools& tools, const CancelToken& cancel);
mcp::ToolResult handle_drill(const HalvornTools& tools, const CancelToken& cancel);
mcp::ToolResult handle_oncall(const HalvornTools& tools, const CancelToken& cancel);
// POST /alerts/{id}/acknowledge, no body. An ID of "." or ".." is refused
// without a request: encoding leaves it as it is, and it would then name
// another resource.
mcp::ToolResult handle_acknowledge(const HalvornTools& tools, const std::string& id,
                                   const CancelToken& cancel);

// Route calls. The five tools without arguments ignore whatever the call
// carries; `call_acknowledge` answers the invalid-parameters error when the
// arguments do not decode.
using RouteCall = mcp::CallOutcome(const HalvornTools&, const std::optional<Json>&,
                                   const mcp::RequestContext&);
RouteCall call_alerts, call_acknowledge, call_qualification, call_results, call_drill, call_oncall;

}  // namespace nv::halvorn
