// The platform request and its tool results, against a real HTTP server on
// 127.0.0.1: the request's form, and the tool result of every kind of answer.
#include "platform/platform_request.h"

#include <gtest/gtest.h>

#include "tests/support/fake_service.h"

namespace nv::platform {
namespace {

using test::Answer;
using test::FakeService;

// The fake service routes on the full target, so registering this prefix plus "/mcp/v1/contexts/x"
// checks that the base URL's own path is kept and that "/mcp/v1" and the tool path are appended
// after it.
constexpr const char* kBasePath = "/apps/platform/api";

// Each call builds its own client; the key defaults to "k-123", and passing std::nullopt gives
// tools with no key at all.
PlatformTools tools_for(const std::string& base_url, std::optional<std::string> key = "k-123") {
  PlatformTools tools;
  tools.base_url = base_url;
  tools.api_key = std::move(key);
  tools.client = HttpClient::create().value();
  return tools;
}

// Every tool result checked here carries exactly one content item; at() throws on an empty result,
// so the test fails instead of reading past the end.
std::string text_of(const mcp::ToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  return result.content.at(0).at("text").get<std::string>();
}

TEST(PlatformRequest, SendsMethodUrlBearerKeyAndJsonBody) {
  FakeService service;
  service.on("PUT", std::string(kBasePath) + "/mcp/v1/contexts/x", test::json_answer(200, "{}"));
  PlatformTools tools = tools_for(service.base_url() + kBasePath, " key with blanks ");
  Json body = Json::object();
  body["name"] = "Shop";
  // A null member is sent as null, not dropped, and members go out in the order they were set, as
  // the body check below shows.
  body["description"] = nullptr;
  auto outcome = platform_request(tools, "PUT", "/contexts/x", body);
  ASSERT_TRUE(std::holds_alternative<Json>(outcome));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, std::string(kBasePath) + "/mcp/v1/contexts/x");
  // The key goes out exactly as stored, untrimmed.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer  key with blanks ");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"name":"Shop","description":null})");
  EXPECT_EQ(requests[0].header("user-agent"), std::nullopt);
}

TEST(PlatformRequest, GetWithoutBodyHasNoContentType) {
  FakeService service;
  service.on("GET", "/mcp/v1/account", test::json_answer(200, R"({"user":"ann"})"));
  // This base URL has no path, so the route is the bare "/mcp/v1/account", and a 200 JSON answer
  // comes back as the tool text unchanged.
  auto outcome = platform_request(tools_for(service.base_url()), "GET", "/account", std::nullopt);
  EXPECT_EQ(text_of(into_tool_result(outcome)), R"({"user":"ann"})");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("content-type"), std::nullopt);
  EXPECT_EQ(requests[0].header("user-agent"), std::nullopt);
  EXPECT_EQ(requests[0].body, "");
}

TEST(PlatformRequest, AnswersBecomeToolResults) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string text;
    bool is_error;
  };
  // Bodies of 200, 201 and 204 that parse as one JSON value are re-serialised compactly with
  // member order kept; any other such body, the empty one included, becomes a JSON string, and a
  // stray 0xFF byte becomes the replacement character EF BF BD. A 401 gets a fixed message
  // whatever its body, while other errors quote status and body untrimmed.
  const Case cases[] = {
      {"members keep their order", 200, R"({"b":1,"a":[true,null,"é"]})",
       R"({"b":1,"a":[true,null,"é"]})", false},
      {"pretty JSON comes back compact", 200, "{\n  \"b\": 1,\n  \"a\": 2\n}\n", R"({"b":1,"a":2})",
       false},
      {"201 is parsed like 200", 201, R"({"contextId":"c"})", R"({"contextId":"c"})", false},
      {"empty body is the empty string", 200, "", R"("")", false},
      {"204 is the empty string", 204, "", R"("")", false},
      {"text is a JSON string", 200, "OK", R"("OK")", false},
      {"trailing text is not JSON", 200, "{}{}", R"("{}{}")", false},
      {"invalid UTF-8 becomes U+FFFD", 200,
       "a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\"",
       false},
      {"401 ignores its body", 401, R"({"message":"bad"})",
       "The API key was not accepted. Check it, or create a new one in your account.", true},
      {"403 shows its body", 403, "Forbidden", "The platform answered 403: Forbidden", true},
      {"500 without a body ends in a blank", 500, "", "The platform answered 500: ", true},
      {"404 body untrimmed", 404, " not here \n", "The platform answered 404:  not here \n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case keeps one case's routes and recorded requests out of the next.
    FakeService service;
    Answer answer;
    answer.status = c.status;
    answer.body = c.body;
    answer.content_type = "text/plain; charset=latin1";  // never consulted
    service.on("GET", "/mcp/v1/account", answer);
    // The {} body argument is an empty optional, the same as std::nullopt.
    auto result =
        into_tool_result(platform_request(tools_for(service.base_url()), "GET", "/account", {}));
    EXPECT_EQ(text_of(result), c.text);
    EXPECT_EQ(result.is_error, c.is_error);
    // Only the text item is filled in: no structured content and no meta, even when the answer is
    // JSON.
    EXPECT_FALSE(result.structured_content.has_value());
    EXPECT_FALSE(result.meta.has_value());
  }
}

TEST(PlatformRequest, FailuresBeforeTheNetworkSendNothing) {
  FakeService service;
  service.on("GET", "/mcp/v1/account", test::json_answer(200, "{}"));

  // Without a key the call fails with a fixed message and sends nothing.
  auto no_key = into_tool_result(
      platform_request(tools_for(service.base_url(), std::nullopt), "GET", "/account", {}));
  EXPECT_EQ(text_of(no_key),
            "No API key is set. Create one in your account and set it for the connector.");
  EXPECT_EQ(no_key.is_error, true);

  // A key holding a line break could smuggle a header: it is never sent.
  auto bad_key = into_tool_result(
      platform_request(tools_for(service.base_url(), "k\r\nX-Evil: 1"), "GET", "/account", {}));
  // rfind(prefix, 0) == 0 is a starts-with test, so only the opening of the message is pinned.
  EXPECT_EQ(text_of(bad_key).rfind("The platform could not be reached: ", 0), 0u);
  // The error text must not echo the rejected key's contents.
  EXPECT_EQ(text_of(bad_key).find("X-Evil"), std::string::npos);
  EXPECT_EQ(bad_key.is_error, true);

  // Checked after both failures, so neither the missing key nor the key with a line break produced
  // a request.
  EXPECT_TRUE(service.requests().empty());

  auto empty_base = into_tool_result(platform_request(tools_for(""), "GET", "/account", {}));
  EXPECT_EQ(text_of(empty_base).rfind("The platform could not be reached: ", 0), 0u);
  // An empty base URL still fails with some detail after the prefix, not the bare prefix alone.
  EXPECT_GT(text_of(empty_base).size(), std::string("The platform could not be reached: ").size());
  EXPECT_EQ(empty_base.is_error, true);
}

TEST(PlatformRequest, UnreachablePlatform) {
  // Nothing listens at this address, and the connection failure comes back as an error tool result
  // instead of a thrown exception.
  auto result = into_tool_result(
      platform_request(tools_for(test::unreachable_base_url()), "GET", "/account", {}));
  EXPECT_EQ(text_of(result).rfind("The platform could not be reached: ", 0), 0u);
  EXPECT_EQ(result.is_error, true);
}

}  // namespace
}  // namespace nv::platform
