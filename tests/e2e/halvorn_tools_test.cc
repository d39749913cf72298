// The Halvorn tools through the real binary against a fake Halvorn service
// on 127.0.0.1: each tool's request on the wire and its result for every
// kind of answer, and the failures before any answer.
#include <gtest/gtest.h>

#include "tests/support/fake_service.h"
#include "tests/support/server_process.h"

namespace nv::test {
namespace {

// Checks every halvorn_ tool end to end, by running the binary against a local FakeService that
// records each request and replays a set answer. tool_calls pairs each tool with its call
// arguments and the method and path it must send. The fixture's options point the binary at the
// service through environment variables. A test sets the answer with service.on, calls the tool,
// and then reads service.requests to see what went over the wire. kApi is the full path prefix the
// service sees.
constexpr const char* kApi = "/apps/halvorn/api/mcp/v1/halvorn";

struct ToolCall {
  std::string tool;
  // nullopt means the call carries no arguments at all, as distinct from an empty object.
  std::optional<Json> args;
  std::string method;
  std::string path;  // after "/mcp/v1/halvorn"
};

const std::vector<ToolCall>& tool_calls() {
  static const std::vector<ToolCall> calls = {
      {"halvorn_alerts", std::nullopt, "GET", "/alerts"},
      {"halvorn_acknowledge", Json{{"id", "a/b c"}, {"extra", 1}}, "POST",
       "/alerts/a%2Fb%20c/acknowledge"},
      {"halvorn_oncall", Json::object(), "GET", "/oncall"},
      {"halvorn_drill", Json{{"anything", Json::array()}}, "GET", "/drills/active"},
      {"halvorn_results", std::nullopt, "GET", "/results"},
      {"halvorn_qualification", std::nullopt, "GET", "/qualification"},
  };
  return calls;
}

class HalvornTools : public ::testing::Test {
 protected:
  ProcessOptions options(std::optional<std::string> key = "hk-1",
                         std::optional<std::string> url = std::nullopt) {
    ProcessOptions out;
    // The base URL ends in "api//", yet the expected targets hold a single slash before mcp, so
    // the binary must join the paths without doubling it.
    out.env = {{"HALVORN_API_URL", url.value_or(service.base_url() + "/apps/halvorn/api//")},
               {"PLATFORM_API_KEY", key},
               {"TESSARY_REVIEW_SYNC", "off"}};
    return out;
  }

  FakeService service;
};

TEST_F(HalvornTools, EachRequestAndItsResultForEveryKindOfAnswer) {
  ServerProcess server(options());
  server.initialize();
  struct Outcome {
    const char* name;
    Answer answer;
    std::string text;
    bool is_error;
  };
  const Outcome outcomes[] = {
      {"JSON", json_answer(200, "{\"b\": [1, 2],\n \"a\": {\"x\": null}}"),
       R"({"b":[1,2],"a":{"x":null}})", false},
      {"204", json_answer(204, ""), R"({"none":true})", false},
      {"empty 200", json_answer(200, ""), R"("")", false},
      {"not JSON", Answer{200, "all <b>good</b>", "text/html", {}, {}}, R"("all <b>good</b>")", false},
      {"401", json_answer(401, "whatever"),
       "The API key was not accepted. Check it, or create a new one in your account.", true},
      {"403 with a body", Answer{403, "Forbidden", "text/plain", {}, {}},
       "Halvorn answered 403: Forbidden", true},
      {"403 without a body", json_answer(403, ""), "Halvorn answered 403: ", true},
      {"500 with a body", json_answer(500, R"({"error":"x"})"),
       R"(Halvorn answered 500: {"error":"x"})", true},
      {"500 without a body", json_answer(500, ""), "Halvorn answered 500: ", true},
  };
  for (const auto& outcome : outcomes) {
    for (const auto& call : tool_calls()) {
      SCOPED_TRACE(std::string(outcome.name) + ": " + call.tool);
      service.clear_requests();
      service.on(call.method, kApi + call.path, outcome.answer);
      // Starts at the opposite of the expected flag, so the check below fails if call_tool_text
      // leaves it unwritten.
      bool is_error = !outcome.is_error;
      EXPECT_EQ(server.call_tool_text(call.tool, call.args, &is_error), outcome.text);
      EXPECT_EQ(is_error, outcome.is_error);
      auto requests = service.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, call.method);
      EXPECT_EQ(requests[0].target, kApi + call.path);
      // Every tool sends the key as a bearer token and no User-Agent, Content-Type or body,
      // including the POST for acknowledge.
      EXPECT_EQ(requests[0].header("Authorization"), "Bearer hk-1");
      EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);
      EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
      EXPECT_EQ(requests[0].body, "");
    }
  }
}

TEST_F(HalvornTools, NoKeyOrNoServiceFailsEveryToolBeforeAnAnswer) {
  {
    ServerProcess server(options(std::nullopt));
    server.initialize();
    for (const auto& call : tool_calls()) {
      bool is_error = false;
      EXPECT_EQ(server.call_tool_text(call.tool, call.args, &is_error),
                "No API key is set. Sign in to your account and create one, then set it for the "
                "connector.");
      EXPECT_TRUE(is_error);
    }
  }
  {
    std::string nowhere = unreachable_base_url();
    // The trailing slash given here is not doubled either: the error text quotes the full URL
    // tried, nowhere + "/mcp/v1/halvorn" + path.
    ServerProcess server(options("hk-1", nowhere + "/"));
    server.initialize();
    for (const auto& call : tool_calls()) {
      bool is_error = false;
      EXPECT_EQ(server.call_tool_text(call.tool, call.args, &is_error),
                "Halvorn could not be reached: error sending request for url (" + nowhere +
                    "/mcp/v1/halvorn" + call.path + ")");
      EXPECT_TRUE(is_error);
    }
  }
  {
    // An empty URL fails while the request is being built, which gives a different text from an
    // unreachable host.
    ServerProcess server(options("hk-1", ""));
    server.initialize();
    bool is_error = false;
    EXPECT_EQ(server.call_tool_text("halvorn_alerts", std::nullopt, &is_error),
              "Halvorn could not be reached: builder error");
    EXPECT_TRUE(is_error);
  }
  // None of the three blocks reached the service, so each failure came before any request.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(HalvornTools, AcknowledgeArgumentsAreCheckedBeforeSending) {
  ServerProcess server(options());
  server.initialize();
  struct Case {
    std::optional<Json> args;
    std::string text;
  };
  // Decoding errors come first. Then "." and "..", which as path segments are dot segments that
  // URL resolution removes, are refused before anything is sent.
  const Case cases[] = {
      {std::nullopt, "failed to deserialize parameters: missing field `id`"},
      {Json::object(), "failed to deserialize parameters: missing field `id`"},
      {Json{{"id", 5}},
       "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
      {Json{{"id", ".."}}, "`..` is not a valid alert ID. Use an ID that `halvorn_alerts` lists."},
      {Json{{"id", "."}}, "`.` is not a valid alert ID. Use an ID that `halvorn_alerts` lists."},
  };
  for (const auto& c : cases) {
    bool is_error = false;
    EXPECT_EQ(server.call_tool_text("halvorn_acknowledge", c.args, &is_error), c.text);
    EXPECT_TRUE(is_error);
  }
  // No case sent a request, so all checks ran before the wire.
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace nv::test
