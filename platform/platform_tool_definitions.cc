/*
 * Builds the tool-list entries for `platform_contexts` and `platform_account`, each pairing a tool
 * name with its description text and an input schema. The contexts schema is built on the first
 * call inside a function-local static. Every later call returns that same shared pointer, so all
 * routers share one JSON object. `platform_account` takes the shared empty-object schema instead.
 */
#include "platform/platform_tool_definitions.h"

#include "mcp/schema.h"

namespace nv::platform {

namespace {

// These texts are what agents read in the tool list. They spell out the order the tool expects:
// `list`, then `select` or `create` with `chosen_by_user: true`.
constexpr const char* kContextsDescription =
    "The user's work is organised in contexts (a project's architecture, operations and "
    "results), and nothing else runs until one is chosen for this folder. Call this first with "
    "action `list` (the default). SHOW THE LIST TO THE USER and ask which to use or whether to "
    "create a new one; never choose for them. Then call it with `select` and the `context` ID, or "
    "`create` with a `name`, each with `chosen_by_user: true`. The choice is remembered for this "
    "folder. Deleting a context removes every app's data, so it is only done in the web app.";

constexpr const char* kAccountDescription = "Who is signed in and how many credits they have.";

constexpr const char* kActionDescription =
    "`list` (default) shows the user's contexts and the one this folder uses; `select` makes one "
    "this folder's context;\n"
    "`create` makes a new one and selects it; `rename` changes a context's name or description.";

}  // namespace

const std::shared_ptr<const Json>& contexts_params_schema() {
  // The lambda runs once, on the first call. C++ makes this static's initialisation thread-safe,
  // so routers built at the same time still get one object.
  static const std::shared_ptr<const Json> schema = [] {
    Json properties = Json::object();
    properties["action"] = mcp::optional_string_property(kActionDescription);
    properties["context"] =
        mcp::optional_string_property("For `select` and `rename`: the ID of the context.");
    properties["name"] = mcp::optional_string_property("For `create` (required) and `rename`.");
    properties["description"] = mcp::optional_string_property();
    properties["chosen_by_user"] = mcp::optional_bool_property(
        "Required (true) for `select` and `create`: the user made this choice. Never set it for "
        "them: show them the list and ask.");
    properties["repo_path"] = mcp::optional_string_property(
        "The folder of the repository the context is for, if it is not the connector's working "
        "directory.");
    // The schema is made const before it is shared, so no holder of the pointer can change it
    // under the others.
    return std::make_shared<const Json>(mcp::object_schema(std::move(properties)));
  }();
  return schema;
}

mcp::ToolDef platform_contexts_tool_attr() {
  return {"platform_contexts", kContextsDescription, contexts_params_schema()};
}

mcp::ToolDef platform_account_tool_attr() {
  return {"platform_account", kAccountDescription, mcp::empty_object_schema()};
}

}  // namespace nv::platform
