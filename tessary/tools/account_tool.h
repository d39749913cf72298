// The `tessary_account` tool: the signed-in account, read without a context
// or folder.
#pragma once

#include <optional>

#include "common/cancellation.h"
#include "common/json.h"
#include "mcp/tool_result.h"
#include "mcp/tool_router.h"
#include "tessary/tessary_tools.h"

namespace nv::tessary {

// GET /account, with the passphrase remembered in this process, if any, on
// behalf of the call that `cancel` belongs to.
mcp::ToolResult handle_account(const TessaryTools& tools, const CancelToken& cancel);

// Route call: the tool takes no arguments, so whatever was given is ignored.
mcp::CallOutcome call_account(const TessaryTools& tools, const std::optional<Json>& arguments,
                              const mcp::RequestContext& request);

}  // namespace nv::tessary
