// The Tessary request operations against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tessary/service/api_request.h"
#include "tessary/service/raw_request.h"
#include "tests/support/fake_service.h"

namespace nv::tessary {
namespace {

using test::FakeService;
using test::json_answer;

const char* kApi = "/apps/tessary/api/mcp/v1";

std::shared_ptr<TessaryBackend> backend_for(const std::string& api_url,
                                            std::optional<std::string> key = "key-1") {
  auto built = build_tessary_backend(TessarySettings{api_url, std::move(key)});
  EXPECT_TRUE(built.ok());
  return built.value();
}

bool is_uuid_v4(const std::string& text) {
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

TEST(SendApiRequest, SendsHeadersInOrderAndTheCompactBody) {
  FakeService service;
  service.on("POST", std::string(kApi) + "/projects/p/facts", json_answer(200, R"({"ok":true})"));
  // The API URL ends in a double slash, yet the target below is still kApi plus the path, so
  // trailing slashes on the configured URL are dropped before the prefix is joined.
  auto backend = backend_for(service.base_url() + "/apps/tessary/api//");
  // The keys are out of order and include a non-ASCII letter. The expected body below shows the
  // key order is kept as given rather than sorted, and é is sent as raw UTF-8 rather than escaped.
  Json body = Json::parse(R"({"z":1,"a":[1,2],"m":"é"})");
  auto outcome = send_api_request({.backend = *backend,
                                   .method = "POST",
                                   .path = "/projects/p/facts?x=1",
                                   .body = body,
                                   .passphrase = "",
                                   .if_match = 7,
                                   .idempotent = true});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome.value(), Json::parse(R"({"ok":true})"));
  // at(0) throws if the service saw nothing, so a missing request fails the test instead of
  // reading out of range.
  auto request = service.requests().at(0);
  EXPECT_EQ(request.target, std::string(kApi) + "/projects/p/facts?x=1");
  // header_names lists headers in the order they were sent, so this checks order as well as
  // presence. Authorization comes before X-Tessary-Client here, unlike in send_raw_request.
  EXPECT_EQ(
      request.header_names(),
      (std::vector<std::string>{"Host", "User-Agent", "Accept", "Authorization", "X-Tessary-Client",
                                "X-Request-Id", "X-Architecture-Passphrase", "Idempotency-Key",
                                "If-Match", "Content-Type", "Content-Length"}));
  EXPECT_EQ(request.header("Authorization"), "Bearer key-1");
  EXPECT_EQ(request.header("User-Agent"), "tessary-mcp/0.11.2 (linux/x86_64)");
  EXPECT_EQ(request.header("X-Tessary-Client"), "tessary-mcp/0.11.2 (linux/x86_64)");
  // An empty passphrase is still sent, as an empty header value, rather than left out.
  EXPECT_EQ(request.header("X-Architecture-Passphrase"), "");
  EXPECT_EQ(request.header("If-Match"), "7");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // Both ids are fresh v4 UUIDs, and they differ from each other, so the idempotency key is not a
  // copy of the request id.
  EXPECT_TRUE(is_uuid_v4(*request.header("X-Request-Id")));
  EXPECT_TRUE(is_uuid_v4(*request.header("Idempotency-Key")));
  EXPECT_NE(request.header("X-Request-Id"), request.header("Idempotency-Key"));
  EXPECT_EQ(request.body, R"({"z":1,"a":[1,2],"m":"é"})");
}

// A GET drops a body it is given. An empty 200 answer comes back as a null Json rather than an
// error. Only the base headers are sent, with no passphrase, If-Match or idempotency headers.
TEST(SendApiRequest, GetSendsNoBodyAndOnlyTheHeadersGiven) {
  FakeService service;
  service.on("GET", std::string(kApi) + "/account", json_answer(200, ""));
  auto backend = backend_for(service.base_url() + "/apps/tessary/api");
  auto outcome = send_api_request(
      {.backend = *backend, .method = "GET", .path = "/account", .body = Json{{"a", 1}}});
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome.value().is_null());
  // The outcome is ignored: this second call exists only so its X-Request-Id can be compared with
  // the first.
  send_api_request({.backend = *backend, .method = "GET", .path = "/account"});
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header_names(),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Authorization",
                                      "X-Tessary-Client", "X-Request-Id"}));
  EXPECT_NE(requests[0].header("X-Request-Id"), requests[1].header("X-Request-Id"));
}

// No route is scripted, so the fake answers 404. Only the request's framing is checked:
// Content-Length 0 and no Content-Type.
TEST(SendApiRequest, PostWithoutBodySendsAnEmptyOne) {
  FakeService service;
  auto backend = backend_for(service.base_url());
  send_api_request({.backend = *backend, .method = "POST", .path = "/x"});
  auto request = service.requests().at(0);
  EXPECT_EQ(request.header("Content-Length"), "0");
  EXPECT_EQ(request.header("Content-Type"), std::nullopt);
}

// Error mapping: 409 with code PASSPHRASE_INCORRECT becomes its own BackendError. 429 adds "(retry
// after 3s)" from retryAfterSeconds. An unscripted path yields the fake's 404 NOT_FOUND text.
TEST(SendApiRequest, ErrorAnswersMapToTheirTexts) {
  FakeService service;
  service.on("GET", std::string(kApi) + "/a",
             json_answer(409, R"({"code":"PASSPHRASE_INCORRECT","message":"wrong"})"));
  service.on("GET", std::string(kApi) + "/b",
             json_answer(429, R"({"code":"RATE","message":"slow","retryAfterSeconds":3})"));
  service.on("GET", std::string(kApi) + "/c", json_answer(200, "{} trailing"));
  auto backend = backend_for(service.base_url() + "/apps/tessary/api");
  EXPECT_EQ(send_api_request({.backend = *backend, .method = "GET", .path = "/a"}).error(),
            BackendError::passphrase_incorrect());
  EXPECT_EQ(send_api_request({.backend = *backend, .method = "GET", .path = "/b"}).error().message,
            "Tessary returned 429 Too Many Requests RATE: slow (retry after 3s)");
  // A 200 whose body is not valid JSON ("{} trailing") is not reported as an error; the value
  // comes back null.
  EXPECT_TRUE(
      send_api_request({.backend = *backend, .method = "GET", .path = "/c"}).value().is_null());
  EXPECT_EQ(
      send_api_request({.backend = *backend, .method = "GET", .path = "/none"}).error().message,
      "Tessary returned 404 Not Found NOT_FOUND: not scripted");
}

// With no key, the request fails locally and nothing reaches the service.
TEST(SendApiRequest, WithoutKeyNothingIsSent) {
  FakeService service;
  auto backend = backend_for(service.base_url(), std::nullopt);
  auto outcome = send_api_request({.backend = *backend, .method = "GET", .path = "/x"});
  EXPECT_EQ(outcome.error().message,
            "No Tessary API key is set. Call `tessary_setup` to create an account and get one, or "
            "set TESSARY_API_KEY.");
  EXPECT_TRUE(service.requests().empty());
  // set_current_api_key affects later requests. However, settings().api_key stays empty
  // afterwards, so the runtime key is held apart from the configured settings.
  backend->set_current_api_key("later");
  EXPECT_TRUE(send_api_request({.backend = *backend, .method = "GET", .path = "/x"})
                  .error()
                  .message.starts_with("Tessary returned 404"));
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer later");
  EXPECT_EQ(backend->settings().api_key, std::nullopt);
}

// A passphrase with CR LF is refused before sending. The error uses the same "could not reach
// Tessary: " prefix as a network failure and never echoes the passphrase.
TEST(SendApiRequest, UnsendableRequestsCannotReachTessary) {
  FakeService service;
  auto with_service = backend_for(service.base_url());
  auto outcome = send_api_request(
      {.backend = *with_service, .method = "GET", .path = "/x", .passphrase = "se\r\ncret"});
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().message.starts_with("could not reach Tessary: "))
      << outcome.error().message;
  // "cret" is the part after the line break; its absence shows the message does not repeat the
  // passphrase.
  EXPECT_EQ(outcome.error().message.find("cret"), std::string::npos);
  EXPECT_TRUE(service.requests().empty());

  // An empty URL, an unreachable address and a non-HTTP scheme all fail with the same prefix.
  for (const std::string& url :
       {std::string(), test::unreachable_base_url(), std::string("ftp://127.0.0.1")}) {
    auto backend = backend_for(url);
    auto failed = send_api_request({.backend = *backend, .method = "GET", .path = "/x"});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().message.starts_with("could not reach Tessary: "))
        << failed.error().message;
  }
}

// send_raw_request does not add kApi: the path goes straight under the configured URL, with its
// query kept. The explicit bearer is used instead of the backend key "key-1", and Authorization
// comes after X-Request-Id, followed by the caller's extra headers.
TEST(SendRawRequest, HeadersBearerAndBody) {
  FakeService service;
  service.on("GET", "/apps/tessary/api/user/apiKey", json_answer(409, R"({"code":"EXISTS"})"));
  auto backend = backend_for(service.base_url() + "/apps/tessary/api/");
  auto response = send_raw_request({.backend = *backend,
                                    .method = "GET",
                                    .path = "/user/apiKey?stomp=false",
                                    .bearer = "t_session_1",
                                    .headers = {{"X-Claim-Secret", "s"}},
                                    .body = Json::object()});
  ASSERT_TRUE(response.ok());
  // A 409 is not an error for raw requests; the status and unparsed body are handed back to the
  // caller.
  EXPECT_EQ(response->status, 409);
  EXPECT_EQ(response->body, R"({"code":"EXISTS"})");
  auto request = service.requests().at(0);
  EXPECT_EQ(request.target, "/apps/tessary/api/user/apiKey?stomp=false");
  EXPECT_EQ(request.header_names(),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "X-Tessary-Client",
                                      "X-Request-Id", "Authorization", "X-Claim-Secret",
                                      "Content-Type", "Content-Length"}));
  EXPECT_EQ(request.header("Authorization"), "Bearer t_session_1");
  EXPECT_EQ(request.body, "{}");
}

// Without a bearer, no Authorization is sent even though the backend holds a key. A bodiless POST
// still sends Content-Length 0.
TEST(SendRawRequest, NoBearerMeansNoAuthorizationEvenWithAKey) {
  FakeService service;
  auto backend = backend_for(service.base_url());
  auto response =
      send_raw_request({.backend = *backend, .method = "POST", .path = "/mcp/v1/signup"});
  ASSERT_TRUE(response.ok());
  auto request = service.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.header("Content-Length"), "0");
}

TEST(SendRawRequest, BodiesThatAreNotUtf8ComeBackReplaced) {
  FakeService service;
  // The 0xff byte is invalid UTF-8.
  service.on("GET", "/k", json_answer(200, "ke\xffy"));
  auto backend = backend_for(service.base_url());
  auto response = send_raw_request({.backend = *backend, .method = "GET", .path = "/k"});
  ASSERT_TRUE(response.ok());
  // The invalid byte comes back as U+FFFD (EF BF BD), and the bytes around it are unchanged.
  EXPECT_EQ(response->body, "ke\xef\xbf\xbdy");
}

TEST(SendRawRequest, UnreachableAndUnsendable) {
  auto backend = backend_for(test::unreachable_base_url());
  auto response = send_raw_request({.backend = *backend, .method = "GET", .path = "/k"});
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().message.starts_with("could not reach Tessary: "));

  FakeService service;
  auto reachable = backend_for(service.base_url());
  // A NUL inside an extra header value is refused locally. The error uses the network-failure
  // prefix and nothing reaches the service.
  response = send_raw_request({.backend = *reachable,
                               .method = "GET",
                               .path = "/k",
                               .headers = {{"X-Claim-Secret", std::string("a\0b", 3)}}});
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().message.starts_with("could not reach Tessary: "));
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace nv::tessary
