// The platform tools as agents see them in the tool list: name, description
// and input schema. The schemas are built once and shared by every router.
#pragma once

#include <memory>

#include "common/json.h"
#include "mcp/tool_router.h"

namespace nv::platform {

// The input schema of `platform_contexts`: six nullable properties, none required.
const std::shared_ptr<const Json>& contexts_params_schema();

mcp::ToolDef platform_contexts_tool_attr();
mcp::ToolDef platform_account_tool_attr();  // the shared empty-object schema

}  // namespace nv::platform
