// The request core shared by the families, against a real HTTP server on
// 127.0.0.1: a request that gets no whole answer fails with the family's text
// and the client's kind, so a family can word each kind without reading text.
#include "common/service_request.h"

#include <gtest/gtest.h>

#include "tests/support/fake_service.h"

namespace nv {
namespace {

std::string family_text(const Error& error, const std::string& url) {
  return "unreached " + url + " (" + error.message + ")";
}

TEST(ServiceRequest, NoWholeAnswerKeepsTheClientsKind) {
  test::FakeService service;
  service.on("GET", "/cut", test::broken_answer(200, "12", "short"));
  CancelToken cancelled;
  cancelled.cancel();
  auto client = HttpClient::create().value();
  struct Case {
    const char* name;
    HttpRequest request;
    ErrorKind kind;
    std::string text;
  };
  const std::string cut = service.base_url() + "/cut";
  const Case cases[] = {
      {"not sendable",
       {"GET", cut, {{"Authorization", "Bearer a\nb"}}, {}},
       ErrorKind::kOther,
       "unreached " + cut + " (the value of header `Authorization` holds control characters)"},
      {"broke off",
       {"GET", cut, {}, {}},
       ErrorKind::kSendFailed,
       "unreached " + cut + " (error sending request: the answer broke off after 2 bytes)"},
      {"cancelled",
       {"GET", cut, {}, {}, &cancelled},
       ErrorKind::kCancelled,
       "unreached " + cut + " (error sending request: the request was cancelled)"},
  };
  for (const auto& c : cases) {
    auto answer = send_service_request(*client, c.request, family_text);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name;
    EXPECT_EQ(answer.error().message, c.text) << c.name;
    EXPECT_TRUE(answer.error().causes.empty()) << c.name;
  }

  auto whole =
      send_service_request(*client, {"GET", service.base_url() + "/x", {}, {}}, family_text);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->status, 404);
}

}  // namespace
}  // namespace nv
