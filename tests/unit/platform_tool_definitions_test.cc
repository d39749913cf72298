// The platform tools as the tool list shows them, byte for byte.
#include "platform/platform_tool_definitions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/platform_tools.h"

namespace nv::platform {
namespace {

// Builds a fresh router on each call; an unknown name yields the string "missing", so the
// exact-text checks fail readably instead of dereferencing null.
std::string listed(const std::string& name) {
  auto router = platform_tool_router();
  const auto* route = router.find(name);
  if (!route) return "missing";
  return to_compact(route->tool.to_json());
}

TEST(PlatformToolDefinitions, ContextsToolIsListedExactly) {
  // The comparison is byte for byte, so member order (name, description, inputSchema) and the
  // schema's layout are pinned: each optional argument is typed as its type or null, and "$schema"
  // comes last.
  EXPECT_EQ(
      listed("platform_contexts"), R"({"name":"platform_contexts","description":"The user's work is organised in contexts (a project's architecture, operations and results), and nothing else runs until one is chosen for this folder. Call this first with action `list` (the default). SHOW THE LIST TO THE USER and ask which to use or whether to create a new one; never choose for them. Then call it with `select` and the `context` ID, or `create` with a `name`, each with `chosen_by_user: true`. The choice is remembered for this folder. Deleting a context removes every app's data, so it is only done in the web app.","inputSchema":{"type":"object","properties":{"action":{"type":["string","null"],"description":"`list` (default) shows the user's contexts and the one this folder uses; `select` makes one this folder's context;\n`create` makes a new one and selects it; `rename` changes a context's name or description."},"context":{"type":["string","null"],"description":"For `select` and `rename`: the ID of the context."},"name":{"type":["string","null"],"description":"For `create` (required) and `rename`."},"description":{"type":["string","null"]},"chosen_by_user":{"type":["boolean","null"],"description":"Required (true) for `select` and `create`: the user made this choice. Never set it for them: show them the list and ask."},"repo_path":{"type":["string","null"],"description":"The folder of the repository the context is for, if it is not the connector's working directory."}},"$schema":"https://json-schema.org/draft/2020-12/schema"}})");
}

TEST(PlatformToolDefinitions, AccountToolIsListedExactly) {
  // The account tool takes no arguments: its schema is an empty object type with no "$schema"
  // member, unlike the contexts tool.
  EXPECT_EQ(
      listed("platform_account"),
      R"({"name":"platform_account","description":"Who is signed in and how many credits they have.","inputSchema":{"type":"object","properties":{}}})");
}

TEST(PlatformToolDefinitions, RoutersHoldTheTwoToolsAndShareTheirSchemas) {
  // Two routers are built separately; the names are sorted because the listing order is not what
  // is tested.
  auto first = platform_tool_router().tools();
  auto second = platform_tool_router().tools();
  std::vector<std::string> names;
  for (const auto& tool : first) names.push_back(tool.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"platform_account", "platform_contexts"}));
  ASSERT_EQ(first.size(), second.size());
  // Pairing by index relies on both routers listing their tools in the same order; equal pointers
  // mean the two routers hand out one shared schema object instead of building a new one each.
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].input_schema.get(), second[i].input_schema.get());
  }
}

}  // namespace
}  // namespace nv::platform
