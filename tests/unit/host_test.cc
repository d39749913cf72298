// The host in process: the context-tool rewrite of texts and tool results,
// the identity, the merged tool list (family order, sorting, hiding) and its
// shaping, and the routing of tool calls by name prefix.
#include "src/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/text.h"
#include "halvorn/halvorn_tools.h"
#include "mcp/protocol.h"
#include "platform/platform_tools.h"
#include "tessary/tool_router.h"

namespace nv {
namespace {

// The host's fixed opening of the instructions. It ends with a space so that Tessary's text can
// follow it directly.
constexpr const char* kHostText =
    "One connector for the whole product line. Start with `platform_contexts`: the user chooses "
    "a context, or creates one, before anything else runs. Then use the app's tools: `tessary_*` "
    "captures and reviews the architecture, `halvorn_*` shows what is wrong now and who is on "
    "call. ";

// Keys come out in the object's own iteration order. The tests use this to pin key order, so that
// order is where the key was placed, not alphabetical.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Each search restarts one byte past the previous match's start, so overlapping matches count. For
// example, count_of("aaa", "aa") is 2.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Attaches a Tessary tool server, which is what supplies the Tessary part of the instructions.
ConnectorServer make_server() {
  ConnectorServer server;
  server.tessary = std::make_shared<tessary::TessaryTools>();
  return server;
}

// The rewrite replaces every exact, case-sensitive occurrence of tessary_contexts, even inside a
// longer word. In "tessary_tessary_contexts" only the tail matches, and a name differing by case,
// a hyphen or a missing letter stays.
TEST(HostRewrite, ContextToolNameTable) {
  struct Case {
    std::string text;
    std::string rewritten;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"no name here", "no name here"},
      {"tessary_contexts", "platform_contexts"},
      {"call `tessary_contexts` (action `list`)", "call `platform_contexts` (action `list`)"},
      {"tessary_contextstessary_contexts", "platform_contextsplatform_contexts"},
      {"xtessary_contextsy", "xplatform_contextsy"},
      {"tessary_tessary_contexts", "tessary_platform_contexts"},
      {"Tessary_Contexts TESSARY_CONTEXTS", "Tessary_Contexts TESSARY_CONTEXTS"},
      {"tessary_context tessary-contexts", "tessary_context tessary-contexts"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_context_tool_name(c.text), c.rewritten) << c.text;
}

// A text that fails to parse records a test failure and comes back as an empty result.
mcp::ToolResult parse_result(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  auto result = mcp::ToolResult::from_json(*parsed);
  EXPECT_TRUE(result.has_value()) << text;
  return result ? *result : mcp::ToolResult{};
}

TEST(HostRewrite, ToolResultIsRewrittenEverywhereIncludingJsonInsideText) {
  // json_result puts the serialized JSON into a text item, so the name appears there both as a
  // value and as a key. Both are rewritten, together with structuredContent and _meta.
  mcp::ToolResult result = mcp::json_result(
      Json{{"next", "Call `tessary_contexts` (action `list`)."}, {"tessary_contexts", true}});
  result.result_type = "complete";
  result.structured_content = Json{{"tool", "tessary_contexts"}};
  result.meta = Json{{"hint", "tessary_contexts"}};
  mcp::ToolResult rewritten = rewrite_tool_result(result);
  std::string out = to_compact(rewritten.to_json());
  EXPECT_EQ(out.find("tessary_contexts"), std::string::npos) << out;
  // Key order on output is resultType, content, structuredContent, isError, then _meta.
  EXPECT_EQ(out,
            "{\"resultType\":\"complete\",\"content\":[{\"type\":\"text\",\"text\":"
            "\"{\\\"next\\\":\\\"Call `platform_contexts` (action `list`).\\\","
            "\\\"platform_contexts\\\":true}\"}],\"structuredContent\":{\"tool\":"
            "\"platform_contexts\"},\"isError\":false,\"_meta\":{\"hint\":\"platform_contexts\"}}");
  // The error flag and the shape survive.
  mcp::ToolResult error = rewrite_tool_result(mcp::error_result("use tessary_contexts"));
  // An error result had no resultType, and the rewrite adds none.
  EXPECT_EQ(
      to_compact(error.to_json()),
      "{\"content\":[{\"type\":\"text\",\"text\":\"use platform_contexts\"}],\"isError\":true}");
}

TEST(HostRewrite, ResultTypeOtherThanCompleteComesBackUnchanged) {
  // Only a result type spelled exactly "complete" is rewritten. "Complete", an empty type and the
  // other kinds come back byte for byte as given.
  for (const char* type : {"incomplete", "task", "Complete", ""}) {
    mcp::ToolResult result = mcp::text_result("see tessary_contexts", false);
    result.result_type = type;
    mcp::ToolResult back = rewrite_tool_result(result);
    EXPECT_EQ(to_compact(back.to_json()), to_compact(result.to_json())) << type;
  }
}

TEST(HostRewrite, EmptyContentListRoundTrips) {
  // A default result writes out only its empty content list, and the rewrite adds no field to it.
  mcp::ToolResult result;  // content [] and nothing else
  mcp::ToolResult back = rewrite_tool_result(result);
  EXPECT_EQ(to_compact(back.to_json()), "{\"content\":[]}");
}

// When the rewritten result cannot be read back as a tool result, the original is returned
// unchanged, name included.
TEST(HostRewrite, ResultThatDoesNotReadBackIsKeptWithTheNameInIt) {
  // A content item of no known kind breaks the tool-result rules.
  mcp::ToolResult odd;
  odd.content = Json::array({Json{{"type", "video"}, {"text", "tessary_contexts"}}});
  EXPECT_EQ(to_compact(rewrite_tool_result(odd).to_json()), to_compact(odd.to_json()));
  // A text item without its text.
  mcp::ToolResult no_text;
  no_text.content = Json::array({Json{{"type", "text"}}});
  no_text.structured_content = "tessary_contexts";
  EXPECT_EQ(to_compact(rewrite_tool_result(no_text).to_json()), to_compact(no_text.to_json()));
}

TEST(HostRewrite, NestingLimitCountsTheWholeResult) {
  // The result object is one level: 126 arrays inside it make 127 (read back),
  // 127 arrays make 128 (kept as given).
  auto nested = [](int depth) {
    // Wraps the name in depth arrays, one inside the next.
    Json value = "tessary_contexts";
    for (int i = 0; i < depth; ++i) value = Json::array({value});
    return value;
  };
  mcp::ToolResult fits = mcp::text_result("tessary_contexts", false);
  fits.structured_content = nested(126);
  std::string fits_out = to_compact(rewrite_tool_result(fits).to_json());
  // 126 arrays inside the result object make 127 levels, which is within the limit, so the name is
  // replaced.
  EXPECT_EQ(fits_out.find("tessary_contexts"), std::string::npos);

  mcp::ToolResult too_deep = mcp::text_result("tessary_contexts", false);
  too_deep.structured_content = nested(127);
  // 127 arrays make 128 levels, which is over the limit, so the result comes back exactly as
  // given.
  EXPECT_EQ(to_compact(rewrite_tool_result(too_deep).to_json()), to_compact(too_deep.to_json()));
}

TEST(HostRewrite, ParsedResultWithEveryContentKindIsRewritten) {
  mcp::ToolResult result = parse_result(
      "{\"content\":[{\"type\":\"text\",\"text\":\"tessary_contexts\"},"
      "{\"type\":\"image\",\"data\":\"AA==\",\"mimeType\":\"image/png\"},"
      "{\"type\":\"resource_link\",\"uri\":\"file:///tessary_contexts\",\"name\":\"n\"},"
      "{\"type\":\"resource\",\"resource\":{\"uri\":\"x:\",\"text\":\"tessary_contexts\"}}]}");
  std::string out = to_compact(rewrite_tool_result(result).to_json());
  // Three names are replaced: the text item, the resource_link uri and the embedded resource text.
  // The image carries none.
  EXPECT_EQ(count_of(out, "platform_contexts"), 3u) << out;
  EXPECT_EQ(out.find("tessary_contexts"), std::string::npos) << out;
}

TEST(HostIdentity, InitializeRecordHasTheFourKeysAndExactValues) {
  ConnectorServer server = make_server();
  Json info = get_info(server);
  // info has exactly these four keys, in this order.
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"protocolVersion", "capabilities",
                                                     "serverInfo", "instructions"}));
  EXPECT_EQ(info["protocolVersion"], "2026-07-28");
  EXPECT_EQ(to_compact(info["capabilities"]), "{\"tools\":{}}");
  EXPECT_EQ(to_compact(info["serverInfo"]), "{\"name\":\"norvane-mcp\",\"version\":\"0.1.0\"}");

  std::string instructions = info["instructions"].get<std::string>();
  std::string tessary = tessary::tessary_instructions(*server.tessary).value_or("");
  // The instructions are the host text followed by Tessary's instructions after the rewrite.
  // Missing Tessary instructions count as empty text.
  EXPECT_EQ(instructions, std::string(kHostText) + rewrite_context_tool_name(tessary));
  EXPECT_EQ(instructions.rfind(kHostText, 0), 0u);
  EXPECT_EQ(instructions.find("tessary_contexts"), std::string::npos);
  // The host text contains one platform_contexts. The other comes from the rewritten Tessary text,
  // whose phrase is checked on the next line.
  EXPECT_EQ(count_of(instructions, "platform_contexts"), 2u);
  EXPECT_NE(instructions.find("Start with `platform_contexts` and show the user the list"),
            std::string::npos);
  // Built afresh, the same every time.
  EXPECT_EQ(get_info(server), info);
}

TEST(HostIdentity, WithoutTessaryInstructionsOnlyTheHostText) {
  ConnectorServer server;  // no Tessary tool server, so no instructions from it
  // With no Tessary server, the instructions are the host text alone, trailing space included.
  EXPECT_EQ(get_info(server)["instructions"], kHostText);
}

// The family of a tool name: 0 platform, 1 Tessary, 2 Halvorn.
int family_of(const std::string& name) {
  // rfind at position 0 tests only whether the name starts with the prefix. A name with no family
  // prefix gives -1.
  if (name.rfind("platform_", 0) == 0) return 0;
  if (name.rfind("tessary_", 0) == 0) return 1;
  if (name.rfind("halvorn_", 0) == 0) return 2;
  return -1;
}

TEST(HostListing, FamiliesInOrderEachSortedByNameWithTheContextToolHidden) {
  ConnectorServer server = make_server();
  Json answer = list_tools(server, false);
  const Json& tools = answer["tools"];
  ASSERT_TRUE(tools.is_array());

  // Whatever the families hold today, the list is exactly their tools minus
  // the hidden one, in family order, each family sorted byte-wise.
  std::vector<std::string> expected;
  // Keeps a family's names, drops tessary_contexts when asked to, sorts the rest byte-wise and
  // appends them in call order: platform, Tessary, then Halvorn.
  auto add = [&](std::vector<mcp::ToolDef> defs, bool hide) {
    std::vector<std::string> names;
    for (const auto& d : defs) {
      if (!(hide && d.name == "tessary_contexts")) names.push_back(d.name);
    }
    std::sort(names.begin(), names.end());
    expected.insert(expected.end(), names.begin(), names.end());
  };
  add(platform::platform_tool_router().tools(), false);
  add(tessary::tessary_tool_router().tools(), true);
  add(halvorn::halvorn_tool_router().tools(), false);

  std::vector<std::string> listed;
  // The family number must never go down along the list. A name outside every family gives -1 and
  // fails this check.
  int last_family = 0;
  for (const auto& tool : tools) {
    std::string name = tool["name"].get<std::string>();
    listed.push_back(name);
    int family = family_of(name);
    EXPECT_GE(family, last_family) << name;
    last_family = family;
    EXPECT_NE(name, "tessary_contexts");
    // The hidden name must not appear anywhere in a tool's JSON, descriptions included.
    EXPECT_EQ(to_compact(tool).find("tessary_contexts"), std::string::npos) << name;
    EXPECT_EQ(keys_of(tool), (std::vector<std::string>{"name", "description", "inputSchema"}));
  }
  EXPECT_EQ(listed, expected);
  // platform_contexts may appear at most once, so hiding tessary_contexts does not bring a
  // duplicate in under the new name.
  EXPECT_LE(std::count(listed.begin(), listed.end(), "platform_contexts"), 1);
}

TEST(HostListing, ShapeFollowsTheRequestVersion) {
  ConnectorServer server = make_server();
  // With false, the answer holds only resultType and tools. With true, ttlMs 0 and a public
  // cacheScope sit between them, and the tools stay the same.
  Json old_rules = list_tools(server, false);
  EXPECT_EQ(keys_of(old_rules), (std::vector<std::string>{"resultType", "tools"}));
  EXPECT_EQ(old_rules["resultType"], "complete");
  Json new_rules = list_tools(server, true);
  EXPECT_EQ(keys_of(new_rules),
            (std::vector<std::string>{"resultType", "ttlMs", "cacheScope", "tools"}));
  EXPECT_EQ(new_rules["ttlMs"], 0);
  EXPECT_EQ(new_rules["cacheScope"], "public");
  EXPECT_EQ(new_rules["tools"], old_rules["tools"]);
}

mcp::RequestContext no_context() {
  return mcp::RequestContext{1, nullptr};
}

// Checks the code and the message, and that no data is attached. The name goes with each check so
// that a failing case can be identified.
void expect_error(const mcp::CallOutcome& outcome, int code, const std::string& message,
                  const std::string& name) {
  const auto* error = std::get_if<mcp::RpcError>(&outcome);
  ASSERT_NE(error, nullptr) << name;
  EXPECT_EQ(error->code, code) << name;
  EXPECT_EQ(error->message, message) << name;
  EXPECT_FALSE(error->data.has_value()) << name;
}

TEST(HostRouting, NamesWithoutAFamilyPrefixAreUnknownTools) {
  ConnectorServer server = make_server();
  // Any name without an exact lowercase family prefix is an unknown tool, and so is the hidden
  // tessary_contexts. The message quotes the name as given, even an empty one.
  for (std::string name :
       {"tessary_contexts", "Platform_account", "platform", "", "tessary", "halvorn",
        "TESSARY_next", "xplatform_account", " platform_account", "a`b\"c"}) {
    expect_error(call_tool(server, name, std::nullopt, no_context()), -32602,
                 "unknown tool `" + name + "`", name);
  }
}

TEST(HostRouting, PrefixedNamesTheRouterLacksAreNotFound) {
  ConnectorServer server = make_server();
  // These names carry a family prefix but name nothing that the family's router has. The message
  // is then "tool not found", without the name.
  for (std::string name : {"platform_", "tessary_", "halvorn_", "halvorn_contexts",
                           "tessary_contexts2", "tessary_contexts_", "platform_no_such_tool"}) {
    expect_error(call_tool(server, name, Json::object(), no_context()), -32602, "tool not found",
                 name);
  }
}

TEST(HostRouting, DecodeFailureBecomesAnErrorToolResult) {
  ConnectorServer server = make_server();
  // Missing arguments for tessary_submit fail to decode. The failure comes back as a complete tool
  // result with isError true, not as an RpcError.
  auto outcome = call_tool(server, "tessary_submit", std::nullopt, no_context());
  const auto* result = std::get_if<mcp::ToolResult>(&outcome);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(to_compact(result->to_json()),
            "{\"resultType\":\"complete\",\"content\":[{\"type\":\"text\",\"text\":"
            "\"failed to deserialize parameters: missing field `facts`\"}],\"isError\":true}");
}

// Every family's decoding failure is marked as such where it is made, and the
// host answers it as an error result whatever its text.
TEST(HostRouting, EveryFamilysDecodeFailureBecomesAnErrorToolResult) {
  ConnectorServer server = make_server();
  struct Case {
    const char* tool;
    Json arguments;
    std::string text;
  };
  const Case cases[] = {
      {"platform_contexts", Json{{"action", 5}},
       "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
      {"tessary_setup", Json::object(), "failed to deserialize parameters: missing field `action`"},
      {"halvorn_acknowledge", Json{{"id", true}},
       "failed to deserialize parameters: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    auto outcome = call_tool(server, c.tool, c.arguments, no_context());
    const auto* result = std::get_if<mcp::ToolResult>(&outcome);
    ASSERT_NE(result, nullptr) << c.tool;
    EXPECT_EQ(to_compact(result->to_json()),
              to_compact(Json{{"resultType", "complete"},
                              {"content", Json::array({{{"type", "text"}, {"text", c.text}}})},
                              {"isError", true}}))
        << c.tool;
  }
}

// The mark never reaches the wire, and no other protocol error carries it.
TEST(HostRouting, OnlyDecodeFailuresAreMarked) {
  // deserialize_failure adds a fixed prefix to the message and sets the flag. The flag stays out
  // of to_json, which holds only the code and the message.
  mcp::RpcError failure = mcp::deserialize_failure(Error("missing field `x`"));
  EXPECT_TRUE(failure.arguments_undecodable);
  EXPECT_EQ(failure.to_json(), (Json{{"code", -32602},
                                     {"message",
                                      "failed to deserialize parameters: missing "
                                      "field `x`"}}));
  ConnectorServer server = make_server();
  auto unknown = call_tool(server, "platform_no_such_tool", Json::object(), no_context());
  ASSERT_TRUE(std::holds_alternative<mcp::RpcError>(unknown));
  // An unknown-tool RpcError leaves the flag unset, so it stays a protocol error.
  EXPECT_FALSE(std::get<mcp::RpcError>(unknown).arguments_undecodable);
}

mcp::Request request(const std::string& method, Json params = Json::object()) {
  // Every request built here has id 7.
  return mcp::Request{7, method, std::move(params)};
}

Json new_rules_meta() {
  // This metadata names the new protocol version on a single request, so that request is shaped by
  // the new rules whatever version the session recorded.
  return Json{{"_meta",
               {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                {"io.modelcontextprotocol/clientCapabilities", Json::object()}}}};
}

Json result_of(const mcp::Answer& answer) {
  // An error answer fails the test and gives a null Json.
  const Json* result = std::get_if<Json>(&answer);
  EXPECT_NE(result, nullptr);
  return result ? *result : Json();
}

TEST(HostShaping, ListsAndCompletionFollowTheEffectiveVersion) {
  ConnectorServer server = make_server();
  mcp::Session session;
  // The session's recorded version predates the new rules, so requests without metadata get the
  // old shape.
  session.record_client_version("2025-06-18");

  struct Case {
    std::string method;
    Json params;
    std::string old_shape;
    std::string new_shape;
  };
  const Json completion_params = {{"ref", {{"type", "ref/prompt"}, {"name", "p"}}},
                                  {"argument", {{"name", "a"}, {"value", "b"}}}};
  const std::vector<Case> cases = {
      {"prompts/list", Json::object(), "{\"prompts\":[]}",
       "{\"resultType\":\"complete\",\"ttlMs\":0,\"cacheScope\":\"private\",\"prompts\":[]}"},
      {"resources/list", Json::object(), "{\"resources\":[]}",
       "{\"resultType\":\"complete\",\"ttlMs\":0,\"cacheScope\":\"private\",\"resources\":[]}"},
      {"resources/templates/list", Json::object(), "{\"resourceTemplates\":[]}",
       "{\"resultType\":\"complete\",\"ttlMs\":0,\"cacheScope\":\"private\","
       "\"resourceTemplates\":[]}"},
      // tools/list sets its own cache scope, which the shaping keeps.
      {"tools/list", Json::object(), "{\"tools\":[]}",
       "{\"resultType\":\"complete\",\"ttlMs\":0,\"cacheScope\":\"public\",\"tools\":[]}"},
      {"completion/complete", completion_params, "{\"completion\":{\"values\":[]}}",
       "{\"resultType\":\"complete\",\"completion\":{\"values\":[]}}"},
  };
  // "tools" stands for whatever the families list.
  const auto tools = nlohmann::json::parse(to_compact(list_tools(server, false)["tools"]));
  auto expected = [&](const std::string& text) {
    auto want = nlohmann::json::parse(text);
    // The placeholder empty tools list is replaced with what the families actually list.
    if (want.contains("tools")) want["tools"] = tools;
    return want;
  };
  for (const auto& c : cases) {
    // Compare without regard to key order: the order of these keys is free.
    Json old_answer = result_of(server.handle_request(request(c.method, c.params), session));
    EXPECT_EQ(nlohmann::json::parse(to_compact(old_answer)), expected(c.old_shape)) << c.method;
    EXPECT_FALSE(old_answer.contains("resultType")) << c.method;
    Json params = c.params;
    params.update(new_rules_meta());
    Json new_answer = result_of(server.handle_request(request(c.method, params), session));
    EXPECT_EQ(nlohmann::json::parse(to_compact(new_answer)), expected(c.new_shape)) << c.method;
  }
}

TEST(HostShaping, SessionRecordedAtNewRulesVersionShapesRequestsWithoutMetadata) {
  // A later initialize records the version as the client sent it.
  ConnectorServer server = make_server();
  mcp::Session session;
  session.record_client_version("2026-07-28");
  // A session recorded at the new version shapes requests by the new rules even without metadata,
  // so the list carries a private cacheScope.
  Json listed = result_of(server.handle_request(request("prompts/list"), session));
  EXPECT_EQ(listed["cacheScope"], "private");
  // The handler has no ping method: it answers "method not found" with the method's name as the
  // message.
  auto ping = server.handle_request(request("ping"), session);
  ASSERT_TRUE(std::holds_alternative<mcp::RpcError>(ping));
  EXPECT_EQ(std::get<mcp::RpcError>(ping).code, -32601);
  EXPECT_EQ(std::get<mcp::RpcError>(ping).message, "ping");
}

TEST(HostShaping, ErrorToolResultKeepsOrDropsItsResultType) {
  ConnectorServer server = make_server();
  mcp::Session session;
  session.record_client_version("2025-06-18");
  // facts of 5 is the wrong type, so decoding fails and the answer is an error tool result.
  Json params = {{"name", "tessary_submit"}, {"arguments", {{"facts", 5}}}};
  Json old_answer = result_of(server.handle_request(request("tools/call", params), session));
  EXPECT_FALSE(old_answer.contains("resultType"));
  EXPECT_EQ(old_answer["isError"], true);
  params.update(new_rules_meta());
  Json new_answer = result_of(server.handle_request(request("tools/call", params), session));
  EXPECT_EQ(new_answer["resultType"], "complete");
  // A tool call result gains resultType under the new rules but none of the list caching fields.
  EXPECT_FALSE(new_answer.contains("ttlMs"));
}

}  // namespace
}  // namespace nv
