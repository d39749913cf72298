// The `tessary_setup` tool: runs the named account action on the tool server's
// backend, session memory and credential store, and reports a start-up
// failure to load the stored credentials with every result.
#pragma once

#include <optional>

#include "common/cancellation.h"
#include "common/json.h"
#include "mcp/tool_result.h"
#include "mcp/tool_router.h"
#include "tessary/setup/setup_params.h"
#include "tessary/tessary_tools.h"

namespace nv::tessary {

// Never fails: a failed action is an error result. With a storage warning, a
// success carries "storageWarning" and a failure ends with
// " (Credential store: {warning})". The action's requests go on behalf of the
// call that `cancel` belongs to.
mcp::ToolResult handle_setup(const TessaryTools& tools, SetupParams params,
                             const CancelToken& cancel);

// The route call: decodes the arguments into `SetupParams` (a failure is the
// -32602 "failed to deserialize parameters: ..." error) and runs handle_setup.
mcp::CallOutcome call_setup(const TessaryTools& tools, const std::optional<Json>& arguments,
                            const mcp::RequestContext& request);

}  // namespace nv::tessary
