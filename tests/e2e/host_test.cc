// The MCP host through the real binary over stdin/stdout: identity and
// version negotiation, the metadata checks, every default answer, tool-call
// routing errors, the session rules, bad input and the end of input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/fake_service.h"
#include "tests/support/server_process.h"

namespace nv::test {
namespace {

// Drives the server over standard input and output and checks the MCP host layer that runs before
// any tool. That layer covers the initialize handshake and version negotiation, the _meta checks,
// default answers for methods that have no content, tool-name routing, the session rules,
// malformed lines and the end of input. ServerProcess runs one binary per test. with_meta and
// initialize_params build params, and same_json, is_error and result_of judge the answers.
// kHostText is the fixed start of the returned instructions.
constexpr const char* kHostText =
    "One connector for the whole product line. Start with `platform_contexts`: the user chooses "
    "a context, or creates one, before anything else runs. Then use the app's tools: `tessary_*` "
    "captures and reviews the architecture, `halvorn_*` shows what is wrong now and who is on "
    "call. ";

// The two _meta keys that the tests set. The error texts below name them in this order, version
// first.
constexpr const char* kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kCapsKey = "io.modelcontextprotocol/clientCapabilities";
const std::string kMissingBoth =
    "request _meta is missing or has malformed required fields: "
    "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities";
const std::string kMissingVersion =
    "request _meta is missing or has malformed required fields: "
    "io.modelcontextprotocol/protocolVersion";
const std::string kMissingCaps =
    "request _meta is missing or has malformed required fields: "
    "io.modelcontextprotocol/clientCapabilities";

// The exact supportedVersions list, in order, carried both by server/discover and by the data of
// the unsupported-version error.
const Json kSupported =
    Json::array({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"});

// Params whose "_meta" names a version and, when asked, client capabilities.
Json with_meta(const std::string& version, bool caps = true, Json params = Json::object()) {
  // When caps is false, the capabilities key is left out, which is how tests get the
  // missing-capabilities error. Other keys in params are kept, and any existing _meta is replaced
  // whole.
  Json meta = Json{{kVersionKey, version}};
  if (caps) meta[kCapsKey] = Json::object();
  params["_meta"] = meta;
  return params;
}

// The version text is not checked here, so tests can also send unsupported or empty versions.
Json initialize_params(const std::string& version) {
  return Json{{"protocolVersion", version},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", "e2e-test"}, {"version", "1.0"}}}};
}

// The tools the server lists (the same under every protocol version), read
// once from a server of its own.
const Json& listed_tools() {
  // The static is built by a lambda that is called once, so one server serves every test in the
  // binary. An answer without a result gives an empty array, which makes later comparisons fail
  // instead of throwing.
  static const Json tools = [] {
    ServerProcess server;
    server.initialize("2025-06-18");
    Json answer = server.request("tools/list");
    return answer.contains("result") ? answer["result"].value("tools", Json::array())
                                     : Json::array();
  }();
  return tools;
}

// Equality that ignores the order of object keys, for answers whose key order
// is free. An expected "tools" key stands for the tools the server lists.
testing::AssertionResult same_json(const Json& actual, const std::string& expected) {
  // Both sides become nlohmann::json, whose object equality ignores key order. actual is reparsed
  // from its compact text so both sides have the same type.
  nlohmann::json want = nlohmann::json::parse(expected);
  // Only a top-level "tools" key is replaced, by the full listed tools, so an expected
  // {"tools":[]} means the server's list and not an empty one.
  if (want.is_object() && want.contains("tools")) {
    want["tools"] = nlohmann::json::parse(to_compact(listed_tools()));
  }
  if (nlohmann::json::parse(to_compact(actual)) == want) return testing::AssertionSuccess();
  // Both texts are cut to 2000 characters so a full tool list does not flood the failure message.
  return testing::AssertionFailure() << "got " << to_compact(actual).substr(0, 2000)
                                     << ", expected " << want.dump().substr(0, 2000);
}

testing::AssertionResult is_error(const Json& answer, int code, const std::string& message) {
  // An answer that holds both error and result also fails, since JSON-RPC allows only one of them.
  if (!answer.contains("error") || answer.contains("result")) {
    return testing::AssertionFailure() << "not an error: " << to_compact(answer);
  }
  const Json& error = answer["error"];
  if (error.value("code", 0) != code || error.value("message", "") != message) {
    return testing::AssertionFailure()
           << "got " << to_compact(error) << ", expected " << code << " " << message;
  }
  // Only -32022, the code paired with "Unsupported protocol version", may carry data. Any other
  // error that has data fails.
  if (code != -32022 && error.contains("data")) {
    return testing::AssertionFailure() << "unexpected data: " << to_compact(error);
  }
  return testing::AssertionSuccess();
}

Json result_of(const Json& answer) {
  if (!answer.contains("result")) {
    // ADD_FAILURE records the failure but does not return, so the caller gets a null Json and its
    // later checks fail too, instead of the test stopping here.
    ADD_FAILURE() << "not a result: " << to_compact(answer);
    return Json();
  }
  return answer["result"];
}

// ---------------------------------------------------------------- initialize

TEST(E2eInitialize, AnswerHoldsExactlyIdentityCapabilitiesAndInstructions) {
  ServerProcess server;
  Json result = server.initialize("2025-06-18");
  std::vector<std::string> keys;
  // Collects the keys in the order the Json iterator yields them, so the check pins both the set
  // of four keys and their order.
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo",
                                            "instructions"}));
  EXPECT_EQ(to_compact(result["capabilities"]), "{\"tools\":{}}");
  EXPECT_EQ(to_compact(result["serverInfo"]), "{\"name\":\"norvane-mcp\",\"version\":\"0.1.0\"}");
  std::string instructions = result.value("instructions", "");
  // rfind with position 0 finds only a match at the start, so 0 means the instructions begin with
  // kHostText.
  ASSERT_EQ(instructions.rfind(kHostText, 0), 0u) << instructions;
  std::string tessary = instructions.substr(std::string(kHostText).size());
  // The Tessary part follows with no separator of its own and names the platform tool.
  EXPECT_EQ(tessary.rfind("Tessary captures", 0), 0u) << tessary;
  EXPECT_NE(tessary.find("Start with `platform_contexts` and show the user the list"),
            std::string::npos);
  // tessary_contexts is hidden from the tool list, so the instructions must never name it.
  EXPECT_EQ(instructions.find("tessary_contexts"), std::string::npos);
}

TEST(E2eInitialize, VersionNegotiationTable) {
  struct Case {
    std::string requested;
    std::string answered;
  };
  // Listed versions up to 2025-11-25 are echoed back. Everything else gets 2025-11-25, including
  // 2026-07-28 (which is in kSupported), a later date, the near miss 2025-06-1, an older date and
  // the empty text.
  const std::vector<Case> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2027-01-01", "2025-11-25"},
      {"2025-06-1", "2025-11-25"},  {"2024-01-01", "2025-11-25"}, {"1.0", "2025-11-25"},
      {"", "2025-11-25"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, since a repeated initialize within one session is tested on
    // its own.
    ServerProcess server;
    Json answer = server.request("initialize", initialize_params(c.requested));
    EXPECT_EQ(result_of(answer).value("protocolVersion", ""), c.answered) << c.requested;
  }
}

TEST(E2eInitialize, LaterInitializeIsAnsweredAgainIdenticallyButForTheVersion) {
  ServerProcess server;
  Json first = server.initialize("2025-06-18");
  Json second = result_of(server.request("initialize", initialize_params("2025-03-26")));
  EXPECT_EQ(second["protocolVersion"], "2025-03-26");
  // Copying the first version over the second leaves only what must match, so the whole answers
  // are compared in one step.
  second["protocolVersion"] = first["protocolVersion"];
  EXPECT_EQ(second, first);
  // The metadata checks are skipped for initialize, even an unsupported version.
  Json third =
      server.request("initialize", with_meta("2099-01-01", false, initialize_params("2024-11-05")));
  // The answer follows the params' protocolVersion, 2024-11-05, and not the 2099-01-01 in _meta.
  // The missing capabilities are not asked for.
  EXPECT_EQ(result_of(third).value("protocolVersion", ""), "2024-11-05");
}

TEST(E2eInitialize, FirstInitializeRecordsTheNegotiatedVersion) {
  // Asked for 2026-07-28, agreed on 2025-11-25: requests without metadata
  // follow the agreed version.
  ServerProcess server;
  EXPECT_EQ(server.initialize("2026-07-28").value("protocolVersion", ""), "2025-11-25");
  // {"prompts":[]} without resultType is the older shape, so requests without metadata follow
  // 2025-11-25 and not the requested 2026-07-28.
  EXPECT_TRUE(same_json(result_of(server.request("ping")), "{}"));
  EXPECT_TRUE(same_json(result_of(server.request("prompts/list")), "{\"prompts\":[]}"));
}

TEST(E2eInitialize, LaterInitializeRecordsTheNegotiatedVersionToo) {
  // A second handshake is recorded as the first: requests without metadata
  // follow the version the answer agreed to, never one the server refused.
  for (const char* requested : {"2026-07-28", "2099-01-01"}) {
    SCOPED_TRACE(requested);
    ServerProcess server;
    server.initialize("2025-06-18");
    // 2099-01-01 is unknown, and 2026-07-28 is listed but not given at initialize. Both settle on
    // 2025-11-25, and the older-shape answers confirm that this is what was recorded.
    Json again = result_of(server.request("initialize", initialize_params(requested)));
    EXPECT_EQ(again["protocolVersion"], "2025-11-25");
    EXPECT_TRUE(same_json(result_of(server.request("ping")), "{}"));
    EXPECT_TRUE(same_json(result_of(server.request("prompts/list")), "{\"prompts\":[]}"));
  }
}

// ------------------------------------------------------- metadata and versions

TEST(E2eMeta, UnsupportedVersionInMetadataIsRefusedWithTheSupportedList) {
  ServerProcess server;
  server.initialize("2025-06-18");
  // A trailing space, a truncated date and the empty text are all refused. Only an exact listed
  // text counts.
  for (std::string version : {"2099-01-01", "latest", "2025-06-18 ", "2026-07-2", ""}) {
    for (const char* method : {"ping", "tools/list", "tools/call", "no/such/method"}) {
      Json params = with_meta(version, true);
      // tools/call needs a name for its params to be readable. Together with the unknown method,
      // this shows the version check runs before dispatch.
      if (std::string(method) == "tools/call") params["name"] = "platform_account";
      Json answer = server.request(method, params);
      ASSERT_TRUE(is_error(answer, -32022, "Unsupported protocol version"))
          << method << " " << version;
      // The data echoes the requested text exactly as sent, next to the full kSupported list.
      EXPECT_EQ(to_compact(answer["error"]["data"]),
                to_compact(Json{{"requested", version}, {"supported", kSupported}}));
    }
  }
}

TEST(E2eMeta, DiscoverNeedsCompleteMetadataNamedInOrder) {
  ServerProcess server;
  auto discover = [&](Json params) { return server.request("server/discover", std::move(params)); };
  // The same checks run before and after initialize, so the server/discover metadata rules do not
  // depend on the session.
  auto cases = [&] {
    // An absent, null, non-object or empty _meta names both fields, version first.
    EXPECT_TRUE(is_error(discover(Json::object()), -32602, kMissingBoth));
    EXPECT_TRUE(is_error(discover(Json{{"_meta", nullptr}}), -32602, kMissingBoth));
    EXPECT_TRUE(is_error(discover(Json{{"_meta", "x"}}), -32602, kMissingBoth));
    EXPECT_TRUE(is_error(discover(Json{{"_meta", Json::object()}}), -32602, kMissingBoth));
    EXPECT_TRUE(is_error(discover(with_meta("2025-06-18", false)), -32602, kMissingCaps));
    EXPECT_TRUE(
        is_error(discover(Json{{"_meta", {{kCapsKey, Json::object()}}}}), -32602, kMissingVersion));
    // Capabilities that cannot be read as client capabilities.
    for (Json caps :
         {Json(nullptr), Json("x"), Json::array(), Json{{"roots", "yes"}}, Json{{"sampling", 1}}}) {
      // The version is valid, so only the capabilities can be at fault. A value of the wrong JSON
      // type, for the whole or for one known key, is reported like a missing one.
      Json params = {{"_meta", {{kVersionKey, "2026-07-28"}, {kCapsKey, caps}}}};
      EXPECT_TRUE(is_error(discover(params), -32602, kMissingCaps)) << to_compact(caps);
    }
  };
  cases();  // before the session
  server.initialize("2025-06-18");
  cases();  // and in a running session
}

TEST(E2eMeta, NonTextVersionIsMalformedMetadataNotAnUnsupportedVersion) {
  // A version that is not a text is no version: where complete metadata is
  // required it is named as malformed, before and during the session alike;
  // elsewhere the request goes by the version settled at initialize.
  ServerProcess server;
  // A number, null and an array that holds a valid version text all count as no version.
  for (Json version : {Json(20260728), Json(nullptr), Json::array({"2025-06-18"})}) {
    Json params = {{"_meta", {{kVersionKey, version}, {kCapsKey, Json::object()}}}};
    EXPECT_TRUE(is_error(server.request("server/discover", params), -32602, kMissingVersion));
  }
  server.initialize("2025-06-18");
  for (Json version : {Json(20260728), Json(nullptr), Json::array({"2025-06-18"})}) {
    Json params = {{"_meta", {{kVersionKey, version}, {kCapsKey, Json::object()}}}};
    EXPECT_TRUE(is_error(server.request("server/discover", params), -32602, kMissingVersion));
    // After initialize, ping and prompts/list set the malformed version aside and answer by the
    // settled 2025-06-18, in the older shape.
    EXPECT_TRUE(same_json(result_of(server.request("ping", params)), "{}"));
    EXPECT_TRUE(same_json(result_of(server.request("prompts/list", params)), "{\"prompts\":[]}"));
  }
}

TEST(E2eMeta, DiscoverAnswersVersionsIdentityAndInstructions) {
  ServerProcess server;
  Json before = result_of(server.request("server/discover", with_meta("2026-07-28")));
  EXPECT_EQ(before["supportedVersions"], kSupported);
  EXPECT_EQ(to_compact(before["capabilities"]), "{\"tools\":{}}");
  EXPECT_EQ(to_compact(before["serverInfo"]), "{\"name\":\"norvane-mcp\",\"version\":\"0.1.0\"}");
  Json info = server.initialize("2025-06-18");
  // Before the session, discover already returns the same instructions that initialize does.
  EXPECT_EQ(before["instructions"], info["instructions"]);
  // Unknown capability keys are no reason to refuse.
  Json params = {{"_meta", {{kVersionKey, "2025-06-18"}, {kCapsKey, {{"futureThing", true}}}}}};
  Json after = result_of(server.request("server/discover", params));
  // The answer does not depend on the version named in _meta: 2025-06-18 gives the same as
  // 2026-07-28.
  EXPECT_EQ(after, before);
}

TEST(E2eMeta, PingUnderTheNewerRules) {
  ServerProcess server;
  server.initialize("2025-06-18");
  EXPECT_TRUE(same_json(result_of(server.request("ping")), "{}"));
  EXPECT_TRUE(same_json(result_of(server.request("ping", Json{{"_meta", Json::object()}})), "{}"));
  // Under 2026-07-28 with full metadata, ping is not offered, and the error message is the method
  // name itself.
  EXPECT_TRUE(is_error(server.request("ping", with_meta("2026-07-28", true)), -32601, "ping"));
  // Under 2026-07-28 the capabilities are required, even for a method that is then not offered.
  EXPECT_TRUE(
      is_error(server.request("ping", with_meta("2026-07-28", false)), -32602, kMissingCaps));
  // An older version in the metadata needs no client capabilities.
  EXPECT_TRUE(same_json(result_of(server.request("ping", with_meta("2025-03-26", false))), "{}"));
  // An older version with capabilities included is still answered normally.
  EXPECT_TRUE(same_json(result_of(server.request("ping", with_meta("2024-11-05", true))), "{}"));
}

// ------------------------------------------------------------------- dispatch

struct Shaped {
  std::string method;
  Json params;
  // old_shape is the answer under the session's version, or under an older one named in _meta.
  // new_shape is the answer with 2026-07-28 in _meta: it adds resultType and, for lists, ttlMs and
  // cacheScope.
  std::string old_shape;
  std::string new_shape;
};

std::vector<Shaped> shaped_cases() {
  // completion/complete is readable only with a ref and an argument. Without params it counts as
  // an unknown method, as tested further down.
  const Json completion = {{"ref", {{"type", "ref/prompt"}, {"name", "p"}}},
                           {"argument", {{"name", "a"}, {"value", "b"}}}};
  // Through same_json, the "tools":[] entries stand for the full listed tools. tools/list gets
  // cacheScope public, and the other lists get private.
  return {
      {"completion/complete", completion, "{\"completion\":{\"values\":[]}}",
       "{\"resultType\":\"complete\",\"completion\":{\"values\":[]}}"},
      {"prompts/list", Json::object(), "{\"prompts\":[]}",
       "{\"resultType\":\"complete\",\"ttlMs\":0,\"cacheScope\":\"private\",\"prompts\":[]}"},
      {"resources/list", Json::object(), "{\"resources\":[]}",
       "{\"resultType\":\"complete\",\"ttlMs\":0,\"cacheScope\":\"private\",\"resources\":[]}"},
      {"resources/templates/list", Json::object(), "{\"resourceTemplates\":[]}",
       "{\"resultType\":\"complete\",\"ttlMs\":0,\"cacheScope\":\"private\","
       "\"resourceTemplates\":[]}"},
      {"tools/list", Json::object(), "{\"tools\":[]}",
       "{\"resultType\":\"complete\",\"ttlMs\":0,\"cacheScope\":\"public\",\"tools\":[]}"},
      {"tools/list", Json{{"cursor", "abc"}}, "{\"tools\":[]}",
       "{\"resultType\":\"complete\",\"ttlMs\":0,\"cacheScope\":\"public\",\"tools\":[]}"},
  };
}

TEST(E2eDispatch, ListsAndCompletionShapedAndUnshaped) {
  ServerProcess server;
  server.initialize("2025-06-18");
  for (const auto& c : shaped_cases()) {
    EXPECT_TRUE(same_json(result_of(server.request(c.method, c.params)), c.old_shape)) << c.method;
    // The same request naming an older version in its metadata is not shaped either.
    Json older = c.params;
    // update merges the _meta key into the params and keeps ref, argument or cursor as they were.
    older.update(with_meta("2025-03-26", false));
    EXPECT_TRUE(same_json(result_of(server.request(c.method, older)), c.old_shape)) << c.method;
    Json newer = c.params;
    newer.update(with_meta("2026-07-28", true));
    EXPECT_TRUE(same_json(result_of(server.request(c.method, newer)), c.new_shape)) << c.method;
  }
}

TEST(E2eDispatch, MethodsNotOfferedAnswerTheirOwnName) {
  ServerProcess server;
  server.initialize("2025-06-18");
  // Among the cases are a wrong letter case, a trailing space, a notification name sent with an
  // id, the empty name, and non-ASCII text with quotes. Each error message is the method text
  // exactly as sent.
  const std::vector<std::pair<std::string, Json>> methods = {
      {"logging/setLevel", Json{{"level", "info"}}},
      {"prompts/get", Json{{"name", "p"}}},
      {"resources/read", Json{{"uri", "file:///x"}}},
      {"subscriptions/listen", Json::object()},
      {"resources/subscribe", Json{{"uri", "file:///x"}}},
      {"resources/unsubscribe", Json{{"uri", "file:///x"}}},
      {"tasks/get", Json{{"taskId", "t"}}},
      {"tasks/update", Json{{"taskId", "t"}}},
      {"tasks/cancel", Json{{"taskId", "t"}}},
      {"skills/list", Json::object()},
      {"skills/get", Json{{"name", "s"}}},
      {"resources/directory/read", Json{{"uri", "file:///x"}}},
      {"no/such/method", Json::object()},
      {"Tools/List", Json::object()},
      {"tools/list ", Json::object()},
      {"notifications/initialized", Json::object()},  // a notification sent as a request
      {"", Json::object()},
      {"m\xC3\xA9thode \"quoted\"", Json::object()},
  };
  for (const auto& [method, params] : methods) {
    EXPECT_TRUE(is_error(server.request(method, params), -32601, method)) << method;
    Json newer = params;
    newer.update(with_meta("2026-07-28", true));
    // Full 2026-07-28 metadata leaves these answers unchanged.
    EXPECT_TRUE(is_error(server.request(method, newer), -32601, method)) << method;
  }
}

TEST(E2eDispatch, ToolsListHasNoCursorAndTheSameToolsWithOrWithoutOne) {
  ServerProcess server;
  server.initialize("2025-06-18");
  Json plain = result_of(server.request("tools/list"));
  // The cursor is accepted and ignored. One answer holds every tool and carries no nextCursor.
  Json paged = result_of(server.request("tools/list", Json{{"cursor", "next-page"}}));
  EXPECT_EQ(plain, paged);
  EXPECT_FALSE(paged.contains("nextCursor"));
  // Without metadata the session's 2025-06-18 applies, so none of the newer fields appear.
  EXPECT_FALSE(paged.contains("resultType"));
  EXPECT_FALSE(paged.contains("ttlMs"));
  EXPECT_FALSE(paged.contains("cacheScope"));
  for (const auto& tool : plain["tools"]) {
    EXPECT_EQ(to_compact(tool).find("tessary_contexts"), std::string::npos);
  }
}

// -------------------------------------------------------------------- listing

TEST(E2eListing, FamiliesInOrderSortedWithTheContextToolHidden) {
  // Platform, then Tessary without its context tool, then Halvorn, each
  // family sorted by name.
  const std::vector<std::string> expected = {
      "platform_account",      "platform_contexts", "tessary_account", "tessary_evaluate",
      "tessary_model",         "tessary_next",      "tessary_setup",   "tessary_submit",
      "halvorn_acknowledge",   "halvorn_alerts",    "halvorn_drill",   "halvorn_oncall",
      "halvorn_qualification", "halvorn_results"};
  // The expected order is by family first (platform, tessary, halvorn) and by name within each
  // family, not one global sort.
  std::vector<std::string> names;
  for (const auto& tool : listed_tools()) {
    std::string name = tool.value("name", "");
    names.push_back(name);
    std::vector<std::string> keys;
    for (auto it = tool.begin(); it != tool.end(); ++it) keys.push_back(it.key());
    // Each tool has exactly these three keys in this order, and no description or schema names the
    // hidden tool.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"})) << name;
    EXPECT_EQ(to_compact(tool).find("tessary_contexts"), std::string::npos) << name;
  }
  EXPECT_EQ(names, expected);
}

TEST(E2eToolCall, DecodeFailureIsAnErrorToolResult) {
  ServerProcess server;
  server.initialize("2025-06-18");
  // Arguments that fail to decode give a tool result with isError true, not a JSON-RPC error, so
  // the client sees the decoder's own text.
  EXPECT_TRUE(same_json(result_of(server.call_tool("tessary_submit")),
                        "{\"content\":[{\"type\":\"text\",\"text\":\"failed to deserialize "
                        "parameters: missing field `facts`\"}],\"isError\":true}"));
  EXPECT_TRUE(same_json(result_of(server.call_tool("tessary_submit", Json{{"facts", 5}})),
                        "{\"content\":[{\"type\":\"text\",\"text\":\"failed to deserialize "
                        "parameters: invalid type: integer `5`, expected a sequence\"}],"
                        "\"isError\":true}"));
  Json shaped = with_meta("2026-07-28", true, Json{{"name", "tessary_submit"}});
  // Under 2026-07-28 this error result also gets resultType complete.
  EXPECT_TRUE(same_json(result_of(server.request("tools/call", shaped)),
                        "{\"resultType\":\"complete\",\"content\":[{\"type\":\"text\","
                        "\"text\":\"failed to deserialize parameters: missing field `facts`\"}],"
                        "\"isError\":true}"));
}

TEST(E2eToolCall, PlatformResultsAreRewrittenToo) {
  FakeService platform;
  // The account answer names tessary_contexts. The tool text must name platform_contexts instead,
  // so platform results go through the same name rewriting.
  platform.on("GET", "/apps/platform/api/mcp/v1/account",
              json_answer(200, "{\"email\":\"a@example.com\",\"next\":\"call tessary_contexts\"}"));
  ProcessOptions options;
  options.env["PLATFORM_API_URL"] = platform.base_url() + "/apps/platform/api";
  options.env["PLATFORM_API_KEY"] = "test-key";
  ServerProcess server(options);
  server.initialize("2025-06-18");
  std::string text = server.call_tool_text("platform_account", std::nullopt);
  EXPECT_EQ(platform.requests_to("GET", "/apps/platform/api/mcp/v1/account").size(), 1u);
  EXPECT_EQ(text.find("tessary_contexts"), std::string::npos) << text;
  EXPECT_NE(text.find("call platform_contexts"), std::string::npos) << text;
}

TEST(E2eToolCall, TessaryNoChoiceGuidanceNamesThePlatformTool) {
  ProcessOptions options;
  options.env["TESSARY_API_KEY"] = "test-key";
  ServerProcess server(options);
  server.initialize("2025-06-18");
  bool is_error = false;
  // No context has been chosen, so the call fails with guidance that points to the platform tool
  // and not the hidden one.
  std::string text = server.call_tool_text("tessary_model", Json::object(), &is_error);
  EXPECT_TRUE(is_error);
  EXPECT_NE(text.find("Call `platform_contexts` (action `list`)"), std::string::npos) << text;
  EXPECT_EQ(text.find("tessary_contexts"), std::string::npos) << text;
}

TEST(E2eToolCall, NamesWithoutAFamilyAreUnknownTools) {
  ServerProcess server;
  server.initialize("2025-06-18");
  // tessary_contexts is unknown here, like names without a family prefix. The prefix must match
  // exactly, in lower case, and be followed by an underscore.
  for (std::string name : {"tessary_contexts", "Platform_account", "platform", "", "halvorn",
                           "tessary", "x_platform_account", "a`b\"c"}) {
    // The message quotes the name as sent, backticks and quotes included, with or without
    // arguments.
    EXPECT_TRUE(is_error(server.call_tool(name), -32602, "unknown tool `" + name + "`")) << name;
    EXPECT_TRUE(is_error(server.call_tool(name, Json{{"context", "x"}}), -32602,
                         "unknown tool `" + name + "`"))
        << name;
  }
}

TEST(E2eToolCall, PrefixedNamesTheFamilyLacksAreNotFound) {
  ServerProcess server;
  server.initialize("2025-06-18");
  // A known family prefix followed by a name the family lacks gets "tool not found" rather than
  // "unknown tool". halvorn_contexts and tessary_contexts2 show that only the exact hidden name
  // counts as unknown.
  for (std::string name : {"platform_", "tessary_", "halvorn_", "halvorn_contexts",
                           "tessary_contexts2", "platform_no_such_tool"}) {
    EXPECT_TRUE(is_error(server.call_tool(name), -32602, "tool not found")) << name;
    EXPECT_TRUE(is_error(server.call_tool(name, Json(nullptr)), -32602, "tool not found")) << name;
    Json shaped = with_meta("2026-07-28", true, Json{{"name", name}});
    EXPECT_TRUE(is_error(server.request("tools/call", shaped), -32602, "tool not found")) << name;
  }
}

TEST(E2eDispatch, KnownMethodWithUnreadableParamsIsAnUnknownMethod) {
  ServerProcess server;
  server.initialize("2025-06-18");
  // Params a known method cannot read turn it into an unknown method. Examples are
  // completion/complete without params, a numeric or array cursor, and initialize without
  // capabilities or clientInfo.
  EXPECT_TRUE(is_error(server.request("completion/complete"), -32601, "completion/complete"));
  EXPECT_TRUE(is_error(server.request("tools/list", Json{{"cursor", 5}}), -32601, "tools/list"));
  EXPECT_TRUE(is_error(server.request("prompts/list", Json{{"cursor", Json::array()}}), -32601,
                       "prompts/list"));
  EXPECT_TRUE(is_error(server.request("initialize", Json{{"protocolVersion", "2025-06-18"}}),
                       -32601, "initialize"));
}

TEST(E2eToolCall, ParamsThatDoNotReadAsACallAreAnUnknownMethod) {
  ServerProcess server;
  server.initialize("2025-06-18");
  // Each of these lacks a text name or has non-object arguments. Only then is tools/call itself
  // unknown, while a readable call with a bad name gets a -32602 error instead.
  const std::vector<Json> params = {
      Json::object(),
      Json{{"arguments", Json::object()}},
      Json{{"name", nullptr}},
      Json{{"name", 5}},
      Json{{"name", "platform_account"}, {"arguments", Json::array()}},
      Json{{"name", "platform_account"}, {"arguments", "x"}},
      Json{{"name", "tessary_contexts"}, {"arguments", 1}},
      Json{{"name", "nope"}, {"arguments", true}},
  };
  for (const auto& p : params) {
    EXPECT_TRUE(is_error(server.request("tools/call", p), -32601, "tools/call")) << to_compact(p);
  }
}

// ------------------------------------------------------------- session rules

TEST(E2eSession, RequestsBeforeTheSession) {
  ServerProcess server;
  // ping is answered before anything else.
  EXPECT_TRUE(same_json(result_of(server.request("ping")), "{}"));
  EXPECT_TRUE(same_json(result_of(server.request("ping", with_meta("2099-01-01"))), "{}"));
  EXPECT_TRUE(same_json(result_of(server.request("ping", with_meta("2026-07-28"))), "{}"));
  // Anything else needs complete metadata first.
  EXPECT_TRUE(is_error(server.request("tools/list"), -32602, kMissingBoth));
  EXPECT_TRUE(
      is_error(server.request("tools/list", with_meta("2099-01-01", false)), -32602, kMissingCaps));
  // Complete metadata with a version that is not supported.
  Json refused = server.request("tools/list", with_meta("2099-01-01"));
  ASSERT_TRUE(is_error(refused, -32022, "Unsupported protocol version"));
  EXPECT_EQ(to_compact(refused["error"]["data"]),
            to_compact(Json{{"requested", "2099-01-01"}, {"supported", kSupported}}));
  // None of these started the session: the input ends before it.
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.stderr_text(), "Error: connection closed: initialize request\n");
}

TEST(E2eSession, DiscoverDoesNotStartTheSession) {
  ServerProcess server;
  // server/discover is answered before the session but, like ping, does not start it.
  EXPECT_TRUE(result_of(server.request("server/discover", with_meta("2025-06-18"))).is_object());
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.stderr_text(), "Error: connection closed: initialize request\n");
}

TEST(E2eSession, StartedWithoutInitializeEveryRequestNeedsFullMetadata) {
  ServerProcess server;
  // The first request carries complete metadata: the session starts with it,
  // and it is answered by the version it names (not shaped).
  EXPECT_TRUE(same_json(result_of(server.request("tools/list", with_meta("2025-06-18"))),
                        "{\"tools\":[]}"));
  // Once the session is started by metadata, a request without metadata names both fields, even
  // ping.
  EXPECT_TRUE(is_error(server.request("ping"), -32602, kMissingBoth));
  EXPECT_TRUE(is_error(server.request("prompts/list", with_meta("2025-06-18", false)), -32602,
                       kMissingCaps));
  // Complete metadata puts every request under the newer rules.
  EXPECT_TRUE(is_error(server.request("ping", with_meta("2025-06-18")), -32601, "ping"));
  // call_tool sends no metadata, so the call is refused for that reason before its name is looked
  // at.
  EXPECT_TRUE(is_error(server.call_tool("tessary_contexts"), -32602, kMissingBoth));
  EXPECT_TRUE(is_error(server.request("tools/call", with_meta("2025-06-18", true,
                                                              Json{{"name", "tessary_contexts"}})),
                       -32602, "unknown tool `tessary_contexts`"));
  // A later initialize is answered, and changes none of that.
  Json info = result_of(server.request("initialize", initialize_params("2025-06-18")));
  EXPECT_EQ(info["protocolVersion"], "2025-06-18");
  EXPECT_TRUE(is_error(server.request("ping"), -32602, kMissingBoth));
  EXPECT_TRUE(is_error(server.request("tools/list"), -32602, kMissingBoth));
  EXPECT_TRUE(same_json(result_of(server.request("tools/list", with_meta("2026-07-28"))),
                        "{\"resultType\":\"complete\",\"ttlMs\":0,\"cacheScope\":\"public\","
                        "\"tools\":[]}"));
  // The session was started, so the end of input is a normal end with status 0 and no error text.
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(E2eSession, StartedWithoutInitializeByAnUnknownMethod) {
  ServerProcess server;
  // Even an unknown method with complete metadata starts the session.
  EXPECT_TRUE(is_error(server.request("no/such", with_meta("2026-07-28")), -32601, "no/such"));
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(server.stderr_text(), "");
}

// ------------------------------------------------------------------ bad input

TEST(E2eBadInput, EachBadLineGetsItsErrorAndTheNextLineIsServed) {
  ServerProcess server;
  server.initialize("2025-06-18");
  struct Case {
    std::string line;
    int code;
  };
  // Parse errors here are plain text, a cut-off object, a leading byte order mark, trailing text,
  // an invalid UTF-8 byte, 100000 opening brackets, and 200 nested arrays inside params. Valid
  // JSON that is not a request object, including a one-element batch, is an invalid request.
  const std::vector<Case> cases = {
      {"not json", -32700},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,", -32700},
      {"\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", -32700},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} trailing", -32700},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xFFng\"}", -32700},
      {std::string(100000, '['), -32700},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":" +
           std::string(200, '[') + std::string(200, ']') + "}}",
       -32700},
      {"5", -32600},
      {"\"ping\"", -32600},
      {"null", -32600},
      {"[]", -32600},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", -32600},
  };
  int next = 1;
  for (const auto& c : cases) {
    server.send_line(c.line);
    // The id of an unreadable line is unknown, so the error comes back with a null id.
    Json answer = server.wait_for(Json(nullptr));
    ASSERT_TRUE(answer.contains("error")) << c.line.substr(0, 80) << ": " << to_compact(answer);
    EXPECT_EQ(answer["error"].value("code", 0), c.code) << c.line.substr(0, 80);
    EXPECT_TRUE(answer["id"].is_null());
    // Each follow-up ping uses a fresh text id, so its answer cannot be confused with an earlier
    // one.
    Json id = "after-" + std::to_string(next++);
    EXPECT_TRUE(same_json(result_of(server.request_with_id(id, "ping", Json::object())), "{}"));
  }
}

TEST(E2eBadInput, InvalidRequestsEchoAReadableId) {
  ServerProcess server;
  server.initialize("2025-06-18");
  // Wrong protocol marker, missing method, method not a text, params not an object.
  server.send_line("{\"jsonrpc\":\"1.0\",\"id\":41,\"method\":\"ping\"}");
  EXPECT_EQ(server.wait_for(41)["error"].value("code", 0), -32600);
  server.send_line("{\"jsonrpc\":\"2.0\",\"id\":42}");
  EXPECT_EQ(server.wait_for(42)["error"].value("code", 0), -32600);
  server.send_line("{\"jsonrpc\":\"2.0\",\"id\":43,\"method\":7}");
  EXPECT_EQ(server.wait_for(43)["error"].value("code", 0), -32600);
  server.send_line("{\"jsonrpc\":\"2.0\",\"id\":44,\"method\":\"ping\",\"params\":[1]}");
  EXPECT_EQ(server.wait_for(44)["error"].value("code", 0), -32600);
  // An id that is neither a text nor an integer cannot be echoed.
  server.send_line("{\"jsonrpc\":\"2.0\",\"id\":{\"x\":1},\"method\":\"ping\"}");
  EXPECT_EQ(server.wait_for(Json(nullptr))["error"].value("code", 0), -32600);
  // Text ids and large integer ids are echoed exactly.
  EXPECT_TRUE(
      result_of(server.request_with_id("id with \"quotes\"", "ping", Json::object())).is_object());
  // 18446744073709551615 is the largest unsigned 64-bit integer, and it must come back unchanged,
  // as must -7.
  EXPECT_TRUE(
      result_of(server.request_with_id(Json(18446744073709551615ull), "ping", Json::object()))
          .is_object());
  EXPECT_TRUE(result_of(server.request_with_id(-7, "ping", Json::object())).is_object());
}

TEST(E2eBadInput, ResponsesAndNotificationsGetNoAnswer) {
  ServerProcess server;
  server.initialize("2025-06-18");
  // Responses, notifications (including a tools/call and a ping without an id), the empty line and
  // a blank line all produce no output.
  server.send_line("{\"jsonrpc\":\"2.0\",\"id\":901,\"result\":{}}");
  server.send_line("{\"jsonrpc\":\"2.0\",\"id\":902,\"error\":{\"code\":-1,\"message\":\"x\"}}");
  server.send_line("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/whatever\"}");
  server.send_line(
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
      "cancelled\",\"params\":{\"requestId\":999}}");
  server.send_line(
      "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"platform_x\"}}");
  server.send_line("{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}");
  server.send_line("");
  server.send_line("   \t");
  // ping 903 is answered after all of them, which shows the earlier lines were read and skipped.
  EXPECT_TRUE(same_json(result_of(server.request_with_id(903, "ping", Json::object())), "{}"));
  EXPECT_EQ(server.wait_exit(), 0);
  auto lines = server.stdout_lines();
  ASSERT_EQ(lines.size(), 2u);  // the initialize answer and the last ping
  EXPECT_NE(lines[1].find("\"id\":903"), std::string::npos) << lines[1];
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(E2eBadInput, CrlfLineEndingsAreAccepted) {
  ServerProcess server;
  // A carriage return is appended to each line, so each arrives in its CRLF form.
  server.send_line(to_compact(Json{{"jsonrpc", "2.0"},
                                   {"id", 1},
                                   {"method", "initialize"},
                                   {"params", initialize_params("2025-06-18")}}) +
                   "\r");
  EXPECT_EQ(result_of(server.wait_for(1)).value("protocolVersion", ""), "2025-06-18");
  server.send_line("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r");
  EXPECT_TRUE(same_json(result_of(server.wait_for(2)), "{}"));
  server.send_line(
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/"
      "call\",\"params\":{\"name\":\"platform\"}}\r");
  EXPECT_TRUE(is_error(server.wait_for(3), -32602, "unknown tool `platform`"));
}

TEST(E2eBadInput, OversizedLineIsRefusedAndTheNextLineServed) {
  ServerProcess server;
  server.initialize("2025-06-18");
  // Larger than any message the server reads whole.
  std::string huge = "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\",\"params\":{\"x\":\"" +
                     std::string(70u << 20, 'a') + "\"}}";
  server.send_line(huge);
  // Frees the 70 MiB text (70u << 20 is 70 × 1048576 bytes) once it is sent, since the test goes
  // on.
  huge.clear();
  huge.shrink_to_fit();
  // The refused line is never parsed, so its id 5 is unknown and the error has a null id.
  Json answer = server.wait_for(Json(nullptr));
  EXPECT_TRUE(answer.contains("error")) << to_compact(answer);
  EXPECT_TRUE(same_json(result_of(server.request("ping")), "{}"));
  // A large line under the limit is read as usual.
  Json big = result_of(server.request("ping", Json{{"blob", std::string(1u << 20, 'b')}}));
  EXPECT_TRUE(same_json(big, "{}"));
}

TEST(E2eBadInput, ConcurrentRequestsAreAllAnswered) {
  ServerProcess server;
  server.initialize("2025-06-18");
  const int n = 60;
  // All 60 requests are sent before any answer is read. i % 4 picks one of four kinds, so ids 0,
  // 4, 8 and so on are pings.
  for (int i = 0; i < n; ++i) {
    Json message = {{"jsonrpc", "2.0"}, {"id", i}};
    switch (i % 4) {
      case 0:
        message["method"] = "ping";
        break;
      case 1:
        message["method"] = "tools/list";
        break;
      case 2:
        message["method"] = "tools/call";
        message["params"] = {{"name", "tessary_contexts"}};
        break;
      default:
        message["method"] = "tools/call";
        message["params"] = {{"name", "halvorn_nope"}};
        break;
    }
    server.send(message);
  }
  // wait_for(i) picks answers out by id, so the order in which they arrive does not matter.
  for (int i = 0; i < n; ++i) {
    Json answer = server.wait_for(i);
    switch (i % 4) {
      case 0:
        EXPECT_TRUE(same_json(result_of(answer), "{}")) << i;
        break;
      case 1:
        EXPECT_TRUE(same_json(result_of(answer), "{\"tools\":[]}")) << i;
        break;
      case 2:
        EXPECT_TRUE(is_error(answer, -32602, "unknown tool `tessary_contexts`")) << i;
        break;
      default:
        EXPECT_TRUE(is_error(answer, -32602, "tool not found")) << i;
        break;
    }
  }
}

TEST(E2eBadInput, StandardOutputCarriesOnlyProtocolLines) {
  ServerProcess server;
  server.send_line("garbage");
  server.initialize("2025-06-18");
  server.request("tools/list");
  server.call_tool("platform_");
  server.request("no/such");
  server.send_line("[1,2]");
  server.request("ping");
  EXPECT_EQ(server.wait_exit(), 0);
  auto lines = server.stdout_lines();
  // Seven lines: the error for garbage, initialize, tools/list, the platform_ error, the no/such
  // error, the [1,2] error and ping.
  EXPECT_EQ(lines.size(), 7u);
  for (const auto& line : lines) {
    auto parsed = parse_json(line);
    ASSERT_TRUE(parsed.ok()) << line;
    EXPECT_EQ(parsed->value("jsonrpc", ""), "2.0") << line;
    EXPECT_TRUE(parsed->contains("id")) << line;
    // Each line holds exactly one of result and error.
    EXPECT_NE(parsed->contains("result"), parsed->contains("error")) << line;
  }
  EXPECT_EQ(server.stderr_text(), "");
}

// --------------------------------------------------------------- end of input

TEST(E2eEndOfInput, BeforeInitializeIsAnError) {
  // Empty input, blank lines and an initialized notification all reach the end with no initialize
  // request.
  for (std::string input :
       {std::string(""), std::string("\n\n"),
        std::string("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n")}) {
    RunResult run = run_binary({"serve"}, {}, input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: connection closed: initialize request\n");
    EXPECT_EQ(run.out, "");
  }
  // A ping before the end is answered, and the end is still an error.
  RunResult pinged =
      run_binary({"serve"}, {}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(pinged.status, 1);
  EXPECT_EQ(pinged.err, "Error: connection closed: initialize request\n");
  // The ping answer is the whole output, written before the error line goes to the error stream.
  EXPECT_EQ(pinged.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

// A complete initialize request for 2025-06-18 with the given id, with no line feed at its end.
std::string initialize_line(int id = 1) {
  return to_compact(Json{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"method", "initialize"},
                         {"params", initialize_params("2025-06-18")}});
}

TEST(E2eEndOfInput, AfterInitializeIsANormalEnd) {
  RunResult run = run_binary({"serve"}, {}, initialize_line() + "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(
      run.out.find("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\""),
      0u)
      << run.out;
  // A last line without its line feed still counts.
  RunResult unterminated = run_binary({"serve"}, {}, initialize_line());
  EXPECT_EQ(unterminated.status, 0);
  EXPECT_EQ(unterminated.err, "");
  EXPECT_NE(unterminated.out.find("\"protocolVersion\":\"2025-06-18\""), std::string::npos);
}

TEST(E2eEndOfInput, QuickRequestsSentBeforeTheEndAreAllAnswered) {
  // Ids run from 0 to 40. initialize is 0 and is followed by 40 quick requests, all in one input
  // that ends right after them.
  std::string input = initialize_line(0) + "\n";
  const int n = 40;
  for (int i = 1; i <= n; ++i) {
    // Odd ids send ping and even ids send tools/list.
    const char* method = i % 2 ? "ping" : "tools/list";
    input += to_compact(Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", method}}) + "\n";
  }
  RunResult run = run_binary({"serve"}, {}, input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // One entry for each id from 0 to n, to catch both missing and duplicated answers.
  std::vector<bool> seen(n + 1, false);
  size_t start = 0;
  while (start < run.out.size()) {
    size_t end = run.out.find('\n', start);
    // Every output line, the last included, must end in a line feed.
    ASSERT_NE(end, std::string::npos);
    auto parsed = parse_json(run.out.substr(start, end - start));
    ASSERT_TRUE(parsed.ok());
    ASSERT_TRUE(parsed->contains("result"));
    int id = (*parsed)["id"].get<int>();
    ASSERT_TRUE(id >= 0 && id <= n);
    EXPECT_FALSE(seen[static_cast<size_t>(id)]) << "answered twice: " << id;
    seen[static_cast<size_t>(id)] = true;
    start = end + 1;
  }
  // Every id from 0 to 40 must have been answered exactly once.
  for (int i = 0; i <= n; ++i) EXPECT_TRUE(seen[static_cast<size_t>(i)]) << "no answer for " << i;
}

}  // namespace
}  // namespace nv::test
