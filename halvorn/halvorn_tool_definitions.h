// The six Halvorn tools as agents see them in the tool list: name,
// description and input schema. Schemas are built once and shared.
#pragma once

#include <memory>

#include "common/json.h"
#include "mcp/tool_router.h"

namespace nv::halvorn {

// The input schema of `halvorn_acknowledge`: one required string "id".
const std::shared_ptr<const Json>& acknowledge_params_schema();

mcp::ToolDef alerts_tool_attr();
mcp::ToolDef acknowledge_tool_attr();
mcp::ToolDef qualification_tool_attr();
mcp::ToolDef results_tool_attr();
mcp::ToolDef drill_tool_attr();
mcp::ToolDef oncall_tool_attr();

}  // namespace nv::halvorn
