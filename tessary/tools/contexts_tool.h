// The `tessary_contexts` tool: lists the user's contexts (the service's
// projects), records the one the user chose for the folder, or creates a new
// one and records it. The host hides it behind the platform's own tool.
#pragma once

#include <optional>

#include "common/cancellation.h"
#include "common/json.h"
#include "mcp/tool_result.h"
#include "mcp/tool_router.h"
#include "tessary/tessary_tools.h"
#include "tessary/tools/tool_params.h"

namespace nv::tessary {

// Actions `list` (the default), `select` and `create`, any ASCII case. A
// given passphrase is remembered for later calls whatever the action; only
// `create` sends it. Every failure is an error result. The requests go on
// behalf of the call that `cancel` belongs to.
mcp::ToolResult handle_contexts(const TessaryTools& tools, const ContextsParams& params,
                                const CancelToken& cancel = never_cancelled());

// Route call: decodes the arguments (a failure is the -32602 decoding error)
// and runs the handler.
mcp::CallOutcome call_contexts(const TessaryTools& tools, const std::optional<Json>& arguments,
                               const mcp::RequestContext& request);

}  // namespace nv::tessary
