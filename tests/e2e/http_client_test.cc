// Our HTTP client against a real HTTP server on 127.0.0.1.
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/fake_service.h"

namespace nv {
namespace {

using test::Answer;
using test::FakeService;
using test::json_answer;

// Each call makes a fresh client unless the test keeps one. A nullopt agent means no User-Agent
// header at all, and the default value is what the header tests expect.
std::shared_ptr<HttpClient> client(std::optional<std::string> agent = "agent/1") {
  auto made = HttpClient::create(std::move(agent));
  EXPECT_TRUE(made.ok());
  return made.value();
}

TEST(HttpClient, SendsHeadersInOrderAfterItsOwn) {
  FakeService service;
  service.on("GET", "/x", json_answer(200, R"({"a":1})"));
  // The body is left empty here, and the header list holds an empty value, to show that empty
  // values are sent and not dropped.
  auto response = client()->send({"GET",
                                  service.base_url() + "/x?q=1",
                                  {{"B-First", "1"}, {"A-Second", "two"}, {"Empty", ""}},
                                  {}});
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"a":1})");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/x?q=1");
  // The client's own headers come first, then the caller's in the order given, not sorted.
  EXPECT_EQ(requests[0].header_names(), (std::vector<std::string>{"Host", "User-Agent", "Accept",
                                                                  "B-First", "A-Second", "Empty"}));
  EXPECT_EQ(requests[0].header("User-Agent"), "agent/1");
  EXPECT_EQ(requests[0].header("Empty"), "");
  EXPECT_EQ(requests[0].body, "");
}

TEST(HttpClient, WithoutUserAgentSendsNone) {
  FakeService service;
  // No route matches "/", yet the call succeeds. A status from the service, even a failing one, is
  // an answer and not an error.
  ASSERT_TRUE(client(std::nullopt)->send({"GET", service.base_url() + "/", {}, {}}).ok());
  EXPECT_EQ(service.requests().at(0).header("User-Agent"), std::nullopt);
}

TEST(HttpClient, PostWithoutBodySendsAnEmptyOneWithoutAFormType) {
  FakeService service;
  service.on("POST", "/p", json_answer(201, ""));
  // A nullopt body on POST still sends Content-Length 0, and the client adds no form Content-Type
  // of its own.
  auto response = client()->send({"POST", service.base_url() + "/p", {}, std::nullopt});
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 201);
  auto request = service.requests().at(0);
  EXPECT_EQ(request.header("Content-Length"), "0");
  EXPECT_EQ(request.header("Content-Type"), std::nullopt);
  EXPECT_EQ(request.body, "");
}

TEST(HttpClient, LargeBodiesGoWithoutExpectContinue) {
  FakeService service;
  // A 3 MiB body arrives whole in one request with no Expect header, so the client never waits for
  // a 100 Continue.
  std::string body(3 * 1024 * 1024, 'x');
  auto response =
      client()->send({"POST", service.base_url() + "/big", {{"Content-Type", "text/plain"}}, body});
  ASSERT_TRUE(response.ok()) << response.error().message;
  auto request = service.requests().at(0);
  EXPECT_EQ(request.header("Expect"), std::nullopt);
  EXPECT_EQ(request.header("Content-Type"), "text/plain");
  EXPECT_EQ(request.body.size(), body.size());
}

TEST(HttpClient, GetMayCarryABodyWhenGivenOne) {
  FakeService service;
  // A body given with GET is sent as is; the method does not decide whether a body goes out.
  ASSERT_TRUE(client()->send({"GET", service.base_url() + "/g", {}, std::string("{}")}).ok());
  auto request = service.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.body, "{}");
}

TEST(HttpClient, RefusesControlCharactersInHeaderValues) {
  FakeService service;
  // The cases are CR LF injection, a bare LF, a NUL (the length 3 keeps the literal from ending at
  // the NUL), DEL and another control byte. Each is refused before any connection is made.
  for (const std::string& value : std::vector<std::string>{
           "a\r\nInjected: 1", "a\nb", std::string("a\0b", 3), "a\x7f", "\x01"}) {
    auto response = client()->send({"GET", service.base_url() + "/", {{"X-Secret", value}}, {}});
    ASSERT_FALSE(response.ok());
    // The refused value never appears in the error text, since header values may carry keys.
    EXPECT_EQ(response.error().message.find(value), std::string::npos);
  }
  EXPECT_TRUE(service.requests().empty());
  // A tab is the one control character allowed in a value.
  EXPECT_TRUE(client()->send({"GET", service.base_url() + "/", {{"X-Tab", "a\tb"}}, {}}).ok());
}

TEST(HttpClient, OnlyHttpAndHttpsUrls) {
  for (const char* url :
       {"", "/mcp/v1/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1:1/x"}) {
    EXPECT_FALSE(client()->send({"GET", url, {}, {}}).ok()) << url;
  }
}

TEST(HttpClient, UnreachableServiceIsAnError) {
  auto response = client()->send({"GET", test::unreachable_base_url() + "/x", {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_FALSE(response.error().message.empty());
}

TEST(HttpClient, AnAnswerWhoseBodyBreaksOffIsATransportFailure) {
  FakeService service;
  auto shared = client();
  // Three ways of breaking off, times two statuses, make six cases. A 500 whose body breaks off is
  // also a transport failure, not an answer with that status.
  for (const char* how : {"short", "reset", "chunks"}) {
    for (int status : {200, 500}) {
      SCOPED_TRACE(std::string(how) + " " + std::to_string(status));
      // Each case gets its own path, so its registration never replaces an earlier one.
      std::string path = "/cut/" + std::string(how) + "/" + std::to_string(status);
      service.on("GET", path, test::broken_answer(status, R"({"par)", how));
      auto response = shared->send({"GET", service.base_url() + path, {}, {}});
      ASSERT_FALSE(response.ok()) << response->status << " " << response->body;
      EXPECT_TRUE(response.error().message.starts_with(
          "error sending request: the answer broke off after "))
          << response.error().message;
      // The client keeps working on a fresh connection.
      EXPECT_EQ(shared->send({"GET", service.base_url() + "/whole", {}, {}})->status, 404);
    }
  }
  // The bytes that did arrive are counted where the wire makes them certain.
  service.on("GET", "/short", test::broken_answer(200, "12345", "short"));
  auto response = shared->send({"GET", service.base_url() + "/short", {}, {}});
  ASSERT_FALSE(response.ok());
  // With "short", five bytes of "12345" arrived before the cut, and the message counts exactly
  // those five.
  EXPECT_EQ(response.error().message, "error sending request: the answer broke off after 5 bytes");
}

// An empty body that arrives whole is an answer, unlike a body that breaks off after zero bytes.
TEST(HttpClient, AnEmptyBodyThatArrivedWholeIsAnAnswer) {
  FakeService service;
  service.on("GET", "/empty", json_answer(200, ""));
  auto response = client()->send({"GET", service.base_url() + "/empty", {}, {}});
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
}

TEST(HttpClient, ACancelledCallSendsNothing) {
  FakeService service;
  CancelToken token;
  token.cancel();
  // The token is cancelled before send, so the service never sees a connection.
  auto response = client()->send({"GET", service.base_url() + "/x", {}, {}, &token});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message, "error sending request: the request was cancelled");
  EXPECT_TRUE(service.requests().empty());
}

TEST(HttpClient, CancellingAbortsATransferAndClosesItsConnection) {
  FakeService service;
  Answer never;
  never.never = true;
  service.on("GET", "/silent", never);
  service.on("GET", "/after", json_answer(200, "1"));
  auto shared = client();
  CancelToken token;
  std::thread canceller([&] {
    // Cancelling only after the service has seen the request makes this an abort in mid-transfer
    // and not before sending. The join comes before the checks so the token is not used after the
    // thread ends.
    if (service.wait_for_requests(1)) token.cancel();
  });
  auto response = shared->send({"GET", service.base_url() + "/silent", {}, {}, &token});
  canceller.join();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message, "error sending request: the request was cancelled");
  // The service sees the aborted connection closed from the client's side.
  EXPECT_TRUE(service.wait_for_abandoned(1));
  // The connection of the aborted transfer is not reused for the next request.
  auto after = shared->send({"GET", service.base_url() + "/after", {}, {}});
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(after->body, "1");
}

TEST(HttpClient, FollowsRedirectsOnlyWithinTheOrigin) {
  FakeService service;
  FakeService elsewhere;
  Answer same = json_answer(307, "");
  same.headers = {{"Location", "/new"}};
  service.on("POST", "/old", same);
  service.on("POST", "/new", json_answer(200, R"("moved")"));
  // A redirect to the same origin keeps the method, the body and the Authorization header on the
  // second request.
  auto response = client()->send(
      {"POST", service.base_url() + "/old", {{"Authorization", "Bearer k"}}, std::string("{}")});
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 200);
  auto followed = service.requests_to("POST", "/new");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(followed[0].body, "{}");

  Answer away = json_answer(302, "");
  away.headers = {{"Location", elsewhere.base_url() + "/steal"}};
  service.on("GET", "/away", away);
  // A redirect to another origin is not followed; the 302 itself comes back as the answer, so the
  // token never leaves the origin.
  response =
      client()->send({"GET", service.base_url() + "/away", {{"Authorization", "Bearer k"}}, {}});
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 302);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(HttpClient, SeeOtherTurnsIntoAGetWithoutBody) {
  FakeService service;
  Answer see_other = json_answer(303, "");
  see_other.headers = {{"Location", "/result"}};
  service.on("POST", "/submit", see_other);
  service.on("GET", "/result", json_answer(200, "{}"));
  // After a 303 the client follows with a GET that drops both the body and its Content-Type.
  auto response = client()->send({"POST",
                                  service.base_url() + "/submit",
                                  {{"Content-Type", "application/json"}},
                                  std::string("{\"a\":1}")});
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 200);
  auto result = service.requests_to("GET", "/result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].body, "");
  EXPECT_EQ(result[0].header("Content-Type"), std::nullopt);
}

// Callers tell failures apart by their kind, never by their text: a request
// that may not be sent, a failed send, a redirect that could not be followed,
// a cancelled call.
TEST(HttpClient, FailuresCarryTheirKind) {
  FakeService service;
  service.on("GET", "/cut", test::broken_answer(200, "12", "reset"));
  Answer loop = json_answer(302, "");
  loop.headers = {{"Location", "/loop"}};
  service.on("GET", "/loop", loop);
  CancelToken cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    HttpRequest request;
    ErrorKind kind;
  };
  const std::string base = service.base_url();
  // Invalid input is kOther, a failed connection or a cut body is kSendFailed, a route that
  // redirects to itself is kRedirectFailed, and a pre-cancelled token is kCancelled.
  const Case cases[] = {
      {"bad header value", {"GET", base + "/x", {{"X-Key", "a\nb"}}, {}}, ErrorKind::kOther},
      {"bad method", {"G T", base + "/x", {}, {}}, ErrorKind::kOther},
      {"bad scheme", {"GET", "ftp://127.0.0.1/x", {}, {}}, ErrorKind::kOther},
      {"refused connection",
       {"GET", test::unreachable_base_url() + "/x", {}, {}},
       ErrorKind::kSendFailed},
      {"body broke off", {"GET", base + "/cut", {}, {}}, ErrorKind::kSendFailed},
      {"endless redirect", {"GET", base + "/loop", {}, {}}, ErrorKind::kRedirectFailed},
      {"cancelled before", {"GET", base + "/x", {}, {}, &cancelled}, ErrorKind::kCancelled},
  };
  for (const auto& c : cases) {
    auto response = client()->send(c.request);
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(response.error().kind, c.kind) << c.name << ": " << response.error().message;
  }

  // Cancelled while the service stays silent.
  Answer never;
  never.never = true;
  service.on("GET", "/silent", never);
  CancelToken token;
  std::thread canceller([&] {
    // The earlier cases have already put requests on record, so a plain count would be met at
    // once. This waits for /silent itself.
    if (service.wait_for_requests("GET", "/silent")) token.cancel();
  });
  auto response = client()->send({"GET", base + "/silent", {}, {}, &token});
  canceller.join();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::kCancelled);
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  FakeService service;
  service.on("GET", "/n", json_answer(200, "1"));
  auto shared = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads each make ten calls, so all 80 must succeed on the shared client.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto response = shared->send({"GET", service.base_url() + "/n", {}, {}});
        if (response.ok() && response->body == "1") ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST(ReasonPhrase, KnownAndUnknown) {
  EXPECT_STREQ(reason_phrase(404), "Not Found");
  EXPECT_STREQ(reason_phrase(502), "Bad Gateway");
  // An unknown status gives an empty string, not a null pointer.
  EXPECT_STREQ(reason_phrase(599), "");
}

}  // namespace
}  // namespace nv
