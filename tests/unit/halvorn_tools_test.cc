// The Halvorn tools in process against a real HTTP server on 127.0.0.1: their
// listing byte for byte, each tool's request, the reading of the
// acknowledgement's argument and the tool result of every kind of answer.
#include "halvorn/halvorn_tools.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "halvorn/halvorn_request.h"
#include "tests/support/fake_service.h"

namespace nv::halvorn {
namespace {

using test::Answer;
using test::FakeService;

// Every call builds a new tool set with its own client. The key defaults to "k-9", and passing
// std::nullopt means that no key is set at all.
HalvornTools tools_for(const std::string& base_url, std::optional<std::string> key = "k-9") {
  HalvornTools tools;
  tools.base_url = base_url;
  tools.api_key = std::move(key);
  tools.client = HttpClient::create().value();
  return tools;
}

// The tool is found by name in a freshly built router. An unknown name becomes an RpcError with
// code 0, so the test fails on it instead of dereferencing null.
mcp::CallOutcome call(const HalvornTools& tools, const std::string& name,
                      std::optional<Json> args = std::nullopt) {
  auto router = halvorn_tool_router();
  const auto* route = router.find(name);
  if (!route) return mcp::RpcError{0, "no route", std::nullopt};
  return route->call(tools, args, mcp::RequestContext{});
}

// Expects exactly one content item and returns its "text" member.
std::string text_of(const mcp::ToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  return result.content.at(0).at("text").get<std::string>();
}

// An RpcError outcome fails the test and gives empty text. When asked, is_error is filled in, with
// an absent flag counting as false.
std::string text_of(const mcp::CallOutcome& outcome, bool* is_error = nullptr) {
  const auto* result = std::get_if<mcp::ToolResult>(&outcome);
  if (!result) {
    ADD_FAILURE() << "not a tool result";
    return {};
  }
  if (is_error) *is_error = result->is_error.value_or(false);
  return text_of(*result);
}

// The listing is sorted by name and then compared with one compact string. This pins each tool's
// name, description, schema and key order byte for byte.
TEST(HalvornToolDefinitions, ListedExactly) {
  auto router = halvorn_tool_router();
  auto tools = router.tools();
  std::sort(tools.begin(), tools.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  Json listed = Json::array();
  for (const auto& tool : tools) listed.push_back(tool.to_json());
  EXPECT_EQ(
      to_compact(listed),
      R"([{"name":"halvorn_acknowledge","description":"Say the user has found the cause of an alert, so it stops flashing. It clears by itself when the condition does. Do this only when the user asks you to; it does not fix anything.","inputSchema":{"type":"object","properties":{"id":{"type":"string","description":"The alert's ID, as `halvorn_alerts` lists it."}},"required":["id"],"$schema":"https://json-schema.org/draft/2020-12/schema"}},)"
      R"({"name":"halvorn_alerts","description":"The alerts Halvorn has raised now: what is wrong, how serious, and whether someone has acknowledged it.","inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"halvorn_drill","description":"The drill the user must respond to now, if one is running. Answers `none` when there is not.","inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"halvorn_oncall","description":"Who is on call now and the next shifts.","inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"halvorn_qualification","description":"Whether the user is qualified for each standard of the contexts they own: drills passed, how recent and what is missing.","inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"halvorn_results","description":"The user's own drill results, newest first.","inputSchema":{"type":"object","properties":{}}}])");
  // Every router shares the same schema values.
  auto again = halvorn_tool_router();
  // Comparing the two input_schema pointers shows that a second router shares the first one's
  // schema objects instead of building new ones.
  for (const auto& tool : tools) {
    EXPECT_EQ(again.find(tool.name)->tool.input_schema.get(), tool.input_schema.get());
  }
}

TEST(HalvornTools, EachToolSendsItsRequest) {
  struct Case {
    std::string tool;
    std::optional<Json> args;
    std::string method;
    std::string path;
  };
  // Arguments that a tool does not read are ignored, including a wrong-typed id on halvorn_drill.
  // The acknowledge id is percent-encoded as one path segment: A-Z, a-z, 0-9 and -._~ stay as they
  // are, "/" becomes %2F, a space %20, each UTF-8 byte its own %XX, and an empty id leaves an
  // empty segment.
  const Case cases[] = {
      {"halvorn_alerts", std::nullopt, "GET", "/alerts"},
      {"halvorn_qualification", Json::object(), "GET", "/qualification"},
      {"halvorn_results", Json{{"anything", 1}}, "GET", "/results"},
      {"halvorn_drill", Json{{"id", Json::array()}, {"x", nullptr}}, "GET", "/drills/active"},
      {"halvorn_oncall", std::nullopt, "GET", "/oncall"},
      {"halvorn_acknowledge", Json{{"id", "al-7"}, {"note", 5}}, "POST",
       "/alerts/al-7/acknowledge"},
      {"halvorn_acknowledge", Json{{"id", "a/b c"}}, "POST", "/alerts/a%2Fb%20c/acknowledge"},
      {"halvorn_acknowledge", Json{{"id", "é\n"}}, "POST", "/alerts/%C3%A9%0A/acknowledge"},
      {"halvorn_acknowledge", Json{{"id", "Az09-._~"}}, "POST", "/alerts/Az09-._~/acknowledge"},
      {"halvorn_acknowledge", Json{{"id", ""}}, "POST", "/alerts//acknowledge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.path);
    FakeService service;
    // The base URL carries its own path, "/apps/halvorn/api". The tool path goes after it, so that
    // base path is kept rather than replaced.
    std::string full = "/apps/halvorn/api/mcp/v1/halvorn" + c.path;
    // The body has a blank after a comma and members in b, a order. The expected text removes the
    // blank and keeps that order.
    service.on(c.method, full, test::json_answer(200, R"({"b":[1, 2],"a":"x"})"));
    // The key's leading space is sent as given, so "Bearer " plus the key makes two spaces in a
    // row.
    HalvornTools tools = tools_for(service.base_url() + "/apps/halvorn/api", " spaced key");
    bool is_error = true;
    EXPECT_EQ(text_of(call(tools, c.tool, c.args), &is_error), R"({"b":[1,2],"a":"x"})");
    EXPECT_FALSE(is_error);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].target, full);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer  spaced key");
    // No user-agent or content-type header is sent, and the body stays empty, even for the POST.
    EXPECT_EQ(requests[0].header("user-agent"), std::nullopt);
    EXPECT_EQ(requests[0].header("content-type"), std::nullopt);
    EXPECT_EQ(requests[0].body, "");
  }
}

TEST(HalvornTools, AcknowledgeRefusesDotIdsAndBadArguments) {
  FakeService service;
  HalvornTools tools = tools_for(service.base_url());
  // The ids "." and ".." get an error tool result, not an RpcError. The check at the end shows
  // that no request went out for them.
  for (const char* id : {".", ".."}) {
    bool is_error = false;
    EXPECT_EQ(text_of(call(tools, "halvorn_acknowledge", Json{{"id", id}}), &is_error),
              std::string("`") + id +
                  "` is not a valid alert ID. Use an ID that `halvorn_alerts` lists.");
    EXPECT_TRUE(is_error);
  }
  struct Case {
    std::optional<Json> args;
    std::string message;
  };
  // Bad arguments are protocol errors with kInvalidParams. No arguments and an empty object give
  // the same missing-field text. A wrong type names the JSON kind and, for a number or boolean,
  // the value.
  const Case cases[] = {
      {std::nullopt, "failed to deserialize parameters: missing field `id`"},
      {Json::object(), "failed to deserialize parameters: missing field `id`"},
      {Json{{"id", 5}},
       "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
      {Json{{"id", nullptr}},
       "failed to deserialize parameters: invalid type: null, expected a string"},
      {Json{{"id", true}},
       "failed to deserialize parameters: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    auto outcome = call(tools, "halvorn_acknowledge", c.args);
    auto* error = std::get_if<mcp::RpcError>(&outcome);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, mcp::kInvalidParams);
    EXPECT_EQ(error->message, c.message);
  }
  // None of the refused calls reached the service.
  EXPECT_TRUE(service.requests().empty());
}

TEST(HalvornRequest, AnswersBecomeToolResults) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string text;
    bool is_error;
  };
  // A 200 or 201 body is parsed and written back compactly. A 204 gives {"none":true}. A body that
  // does not parse as one JSON value becomes a JSON string, and so do 128 levels of nesting, while
  // 127 parse. A 401 hides its body behind a fixed message. Any other status is reported as
  // "Halvorn answered N: " followed by the body exactly as received.
  const Case cases[] = {
      {"members keep their order", 200, R"({"b":1,"a":2})", R"({"b":1,"a":2})", false},
      {"blanks go", 200, "[1, 2, \"a b\"]\n", R"([1,2,"a b"])", false},
      {"201 is parsed like 200", 201, "true", "true", false},
      {"204 reads none", 204, "", R"({"none":true})", false},
      {"empty body is the empty string", 200, "", R"("")", false},
      {"a bare word is a string", 200, "OK", R"("OK")", false},
      {"a stray word after a value", 200, "{} extra", R"("{} extra")", false},
      {"invalid UTF-8 becomes U+FFFD", 200, "\xc3(", "\"\xef\xbf\xbd(\"", false},
      {"127 levels parse", 200, std::string(127, '[') + std::string(127, ']'),
       std::string(127, '[') + std::string(127, ']'), false},
      {"128 levels are text", 200, std::string(128, '[') + std::string(128, ']'),
       "\"" + std::string(128, '[') + std::string(128, ']') + "\"", false},
      {"401 hides its body", 401, "secret detail",
       "The API key was not accepted. Check it, or create a new one in your account.", true},
      {"403 with a word", 403, "Forbidden", "Halvorn answered 403: Forbidden", true},
      {"500 without a body", 500, "", "Halvorn answered 500: ", true},
      {"502 body untrimmed", 502, " bad\n", "Halvorn answered 502:  bad\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    Answer answer;
    answer.status = c.status;
    answer.body = c.body;
    // Every answer claims text/html, which shows that parsing goes by the body and not by the
    // content type.
    answer.content_type = "text/html";
    service.on("GET", "/mcp/v1/halvorn/alerts", answer);
    auto result = halvorn_request(tools_for(service.base_url()), "GET", "/alerts");
    EXPECT_EQ(text_of(result), c.text);
    EXPECT_EQ(result.is_error, c.is_error);
    // None of these results carries structured content or meta, whatever the answer was.
    EXPECT_FALSE(result.structured_content.has_value());
    EXPECT_FALSE(result.meta.has_value());
  }
}

TEST(HalvornRequest, FailuresBeforeAnAnswer) {
  FakeService service;
  service.on("GET", "/mcp/v1/halvorn/oncall", test::json_answer(200, "{}"));

  // Without a key, the call stops with a fixed message telling the user how to get one.
  auto no_key = halvorn_request(tools_for(service.base_url(), std::nullopt), "GET", "/oncall");
  EXPECT_EQ(text_of(no_key),
            "No API key is set. Sign in to your account and create one, then set it for the "
            "connector.");
  EXPECT_EQ(no_key.is_error, true);

  // A key containing a line feed cannot form a header. The call fails while the request is being
  // built, and nothing reaches the service.
  auto bad_key = halvorn_request(tools_for(service.base_url(), "k\nX: y"), "GET", "/oncall");
  EXPECT_EQ(text_of(bad_key), "Halvorn could not be reached: builder error");
  EXPECT_TRUE(service.requests().empty());

  // An empty base URL also fails while building, with the same wording.
  auto empty_base = halvorn_request(tools_for(""), "GET", "/oncall");
  EXPECT_EQ(text_of(empty_base), "Halvorn could not be reached: builder error");
  EXPECT_EQ(empty_base.is_error, true);

  std::string nowhere = test::unreachable_base_url();
  // A connection failure is reported with its kind and the full URL the request was for.
  auto unreachable = halvorn_request(tools_for(nowhere), "GET", "/oncall");
  // The kind of failure and the URL it was for, nothing of the transport's own words.
  EXPECT_EQ(text_of(unreachable), "Halvorn could not be reached: error sending request for url (" +
                                      nowhere + "/mcp/v1/halvorn/oncall)");
  EXPECT_EQ(unreachable.is_error, true);

  // A redirect that never ends.
  test::Answer loop;
  // The 302 points back at its own path, so the client follows it again and again until it gives
  // up. The message names the starting URL.
  loop.status = 302;
  loop.headers = {{"Location", "/mcp/v1/halvorn/alerts"}};
  service.on("GET", "/mcp/v1/halvorn/alerts", loop);
  auto looping = halvorn_request(tools_for(service.base_url()), "GET", "/alerts");
  EXPECT_EQ(text_of(looping), "Halvorn could not be reached: error following redirect for url (" +
                                  service.base_url() + "/mcp/v1/halvorn/alerts)");
  EXPECT_EQ(looping.is_error, true);
}

// A cancelled call is told as a failed send, with its URL.
TEST(HalvornRequest, ACancelledCallIsAFailedSend) {
  FakeService service;
  CancelToken token;
  token.cancel();
  // The token is cancelled before the call, so no request reaches the service. The result reads
  // like any failed send.
  auto result = halvorn_request(tools_for(service.base_url()), "GET", "/oncall", token);
  EXPECT_EQ(text_of(result), "Halvorn could not be reached: error sending request for url (" +
                                 service.base_url() + "/mcp/v1/halvorn/oncall)");
  EXPECT_EQ(result.is_error, true);
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace nv::halvorn
