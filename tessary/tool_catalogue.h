// The Tessary tools as agents see them before any call: name, description and
// input schema of each tool.
#pragma once

#include "mcp/tool_router.h"

namespace nv::tessary {

mcp::ToolDef contexts_tool_attr();  // tessary_contexts
mcp::ToolDef setup_tool_attr();     // tessary_setup
mcp::ToolDef account_tool_attr();   // tessary_account (the shared empty schema)
mcp::ToolDef next_tool_attr();      // tessary_next
mcp::ToolDef submit_tool_attr();    // tessary_submit
mcp::ToolDef model_tool_attr();     // tessary_model
mcp::ToolDef evaluate_tool_attr();  // tessary_evaluate

}  // namespace nv::tessary
