/*
 * Builds the six Halvorn tool definitions that the router registers, each pairing a tool name with
 * the description an agent reads and an input schema. Five tools share the empty object schema;
 * only `halvorn_acknowledge` has a schema of its own, built on first use and kept for the life of
 * the process.
 */
#include "halvorn/halvorn_tool_definitions.h"

#include "mcp/schema.h"

namespace nv::halvorn {

const std::shared_ptr<const Json>& acknowledge_params_schema() {
  // A function-local static is initialized once, even when the first calls come at the same
  // moment, so every call returns the same shared pointer.
  static const std::shared_ptr<const Json> schema = [] {
    Json id = Json::object();
    id["type"] = "string";
    id["description"] = "The alert's ID, as `halvorn_alerts` lists it.";
    Json properties = Json::object();
    properties["id"] = std::move(id);
    // The second argument lists the required keys, here only "id", the one key
    // `decode_acknowledge_params` insists on.
    return std::make_shared<const Json>(
        mcp::object_schema(std::move(properties), Json::array({"id"})));
  }();
  return schema;
}

mcp::ToolDef alerts_tool_attr() {
  return {"halvorn_alerts",
          "The alerts Halvorn has raised now: what is wrong, how serious, and whether someone has "
          "acknowledged it.",
          mcp::empty_object_schema()};
}

mcp::ToolDef acknowledge_tool_attr() {
  return {"halvorn_acknowledge",
          "Say the user has found the cause of an alert, so it stops flashing. It clears by itself "
          "when the condition does. Do this only when the user asks you to; it does not fix "
          "anything.",
          acknowledge_params_schema()};
}

mcp::ToolDef qualification_tool_attr() {
  return {"halvorn_qualification",
          "Whether the user is qualified for each standard of the contexts they own: drills "
          "passed, how recent and what is missing.",
          mcp::empty_object_schema()};
}

mcp::ToolDef results_tool_attr() {
  return {"halvorn_results", "The user's own drill results, newest first.",
          mcp::empty_object_schema()};
}

mcp::ToolDef drill_tool_attr() {
  return {"halvorn_drill",
          "The drill the user must respond to now, if one is running. Answers `none` when there "
          "is not.",
          mcp::empty_object_schema()};
}

mcp::ToolDef oncall_tool_attr() {
  return {"halvorn_oncall", "Who is on call now and the next shifts.", mcp::empty_object_schema()};
}

}  // namespace nv::halvorn
