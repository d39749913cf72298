// The `tessary_setup` tool: runs the named account action on the tool server's
// backend, session memory and credential store, and reports a start-up
// failure to load the stored credentials with every result.
#pragma once

#include "mcp/tool_result.h"
#include "tessary/tessary_tools.h"
#include "tessary/tool_params.h"

namespace nv::tessary {

// Never fails: a failed action is an error result. With a storage warning, a
// success carries "storageWarning" and a failure ends with
// " (Credential store: {warning})".
mcp::ToolResult handle_setup(const TessaryTools& tools, SetupParams params);

}  // namespace nv::tessary
