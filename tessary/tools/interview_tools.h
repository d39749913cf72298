// The interview tools `tessary_next`, `tessary_model` and `tessary_submit`:
// each works on the context chosen for its folder, records that folder for
// the review sync, and sends one request through the tool request sender,
// which also serves `tessary_account`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/cancellation.h"
#include "common/json.h"
#include "mcp/tool_result.h"
#include "mcp/tool_router.h"
#include "tessary/tessary_tools.h"
#include "tessary/tools/tool_params.h"

namespace nv::tessary {

// One request of a tool, with the passphrase the call gave or, failing that,
// the one remembered in this process, on behalf of the call that `cancel`
// belongs to. After a success on a project (a non-empty `project_id`) with a
// passphrase, that passphrase is remembered for the project, in the
// credential manager too when that is on, before the result is returned.
// Every failure is an error result.
mcp::ToolResult send_tool_request(const TessaryTools& tools, const std::string& method,
                                  const std::string& path,
                                  const std::optional<std::string>& project_id,
                                  const std::optional<std::string>& passphrase,
                                  std::optional<Json> body, std::optional<uint64_t> if_match,
                                  bool idempotent, const CancelToken& cancel = never_cancelled());

// POST /projects/{id}/next with the observations and answers; idempotent
// exactly when there are answers.
mcp::ToolResult handle_next(const TessaryTools& tools, const NextParams& params,
                            const CancelToken& cancel);
// GET /projects/{id}/model with completeness, questions, findings and decisions.
mcp::ToolResult handle_model(const TessaryTools& tools, const ModelParams& params,
                             const CancelToken& cancel);
// POST /projects/{id}/submit with the facts; always idempotent, If-Match when given.
mcp::ToolResult handle_submit(const TessaryTools& tools, const SubmitParams& params,
                              const CancelToken& cancel);

// Route calls: decode the arguments (a failure is the -32602 decoding error)
// and run the handler.
mcp::CallOutcome call_next(const TessaryTools& tools, const std::optional<Json>& arguments,
                           const mcp::RequestContext& request);
mcp::CallOutcome call_model(const TessaryTools& tools, const std::optional<Json>& arguments,
                            const mcp::RequestContext& request);
mcp::CallOutcome call_submit(const TessaryTools& tools, const std::optional<Json>& arguments,
                             const mcp::RequestContext& request);

}  // namespace nv::tessary
