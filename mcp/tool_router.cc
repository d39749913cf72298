/*
 * Serializes a tool definition for listing; a missing schema goes out as an empty object.
 */
#include "mcp/tool_router.h"

namespace nv::mcp {

Json ToolDef::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["description"] = description;
  out["inputSchema"] = input_schema ? *input_schema : Json::object();
  return out;
}

}  // namespace nv::mcp
