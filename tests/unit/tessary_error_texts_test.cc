/*
 * Pins the exact error texts built from HTTP answers. api_error_from_answer turns a status and a
 * parsed body into a BackendError, and json_or_null supplies that body. http_error_text builds a
 * prefixed message from a raw response. Each case gives a status and a body and expects one exact
 * string.
 */
#include <gtest/gtest.h>

#include "tessary/service/api_request.h"
#include "tessary/service/raw_request.h"

namespace nv::tessary {
namespace {

// The two passphrase codes map to their own errors whatever the status, even 200. The lower-case
// spelling is not matched and falls through to the general text.
TEST(ApiErrorFromAnswer, PassphraseCodesAreExactAndCaseSensitive) {
  EXPECT_EQ(
      api_error_from_answer(409, Json::parse(R"({"code":"PASSPHRASE_INCORRECT","message":"x"})")),
      BackendError::passphrase_incorrect());
  EXPECT_EQ(api_error_from_answer(200, Json::parse(R"({"code":"PASSPHRASE_REQUIRED"})")),
            BackendError::passphrase_required());
  EXPECT_EQ(
      api_error_from_answer(400, Json::parse(R"({"code":"passphrase_required"})")),
      BackendError::text("Tessary returned 400 Bad Request passphrase_required: request failed"));
}

TEST(ApiErrorFromAnswer, MessageTexts) {
  struct Case {
    int status;
    const char* body;
    const char* text;
  };
  // The text is "returned <status> <reason> <code>: <message>". A missing or non-string code
  // leaves an empty slot before the colon, and a missing or non-string message becomes "request
  // failed". Retry-after is added only for a non-negative integer that fits 64 bits: 0 and
  // 18446744073709551615 are shown, while one more, 5.0, -1 and "5" are dropped. Details are added
  // only when they are a non-empty object.
  const Case cases[] = {
      {404, "", "Tessary returned 404 Not Found : request failed"},
      {502, "[1]", "Tessary returned 502 Bad Gateway : request failed"},
      {500, R"({"code":5,"message":"boom"})", "Tessary returned 500 Internal Server Error : boom"},
      {599, R"({"code":"X","message":7})",
       "Tessary returned 599 <unknown status code> X: request failed"},
      {429,
       R"({"code":"RATE","message":"slow","retryAfterSeconds":0,"details":{"a":1,"b":[true]}})",
       R"(Tessary returned 429 Too Many Requests RATE: slow (retry after 0s) details: {"a":1,"b":[true]})"},
      {429, R"({"code":"R","message":"m","retryAfterSeconds":18446744073709551615})",
       "Tessary returned 429 Too Many Requests R: m (retry after 18446744073709551615s)"},
      {429, R"({"code":"R","message":"m","retryAfterSeconds":18446744073709551616})",
       "Tessary returned 429 Too Many Requests R: m"},
      {429, R"({"code":"R","message":"m","retryAfterSeconds":5.0,"details":{}})",
       "Tessary returned 429 Too Many Requests R: m"},
      {429, R"({"code":"R","message":"m","retryAfterSeconds":-1,"details":[1]})",
       "Tessary returned 429 Too Many Requests R: m"},
      {429, R"({"code":"R","message":"m","retryAfterSeconds":"5","details":"d"})",
       "Tessary returned 429 Too Many Requests R: m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_error_from_answer(c.status, json_or_null(c.body)), BackendError::text(c.text))
        << c.body;
  }
}

// Whitespace around a single value is accepted. Trailing text, invalid JSON or an empty body all
// give null.
TEST(JsonOrNull, OnlyExactlyOneValue) {
  EXPECT_TRUE(json_or_null("").is_null());
  EXPECT_TRUE(json_or_null("{\"a\":1} x").is_null());
  EXPECT_TRUE(json_or_null("not json").is_null());
  EXPECT_EQ(json_or_null(" [1] \r\n\t"), Json::parse("[1]"));
}

TEST(HttpErrorText, FoldsDoubledBlanksOnceAndAddsDetails) {
  struct Case {
    uint16_t status;
    const char* body;
    const char* text;
  };
  // Here the format is "<prefix>: <status> [code ]<message>", and a non-string code is left out
  // with no extra space. Four blanks in the message fold to two, while blanks inside the details
  // JSON are kept. No retry-after is appended, and a body that is a bare JSON string still gives
  // "request failed".
  const Case cases[] = {
      {401, "", "Sign-in failed: 401 request failed"},
      {401, "{\"message\":\"a    b\"}", "Sign-in failed: 401 a  b"},
      {400, R"({"code":"BAD","message":"no"})", "Sign-in failed: 400 BAD no"},
      {409, R"({"code":7,"message":"x","details":{"k":"a  b"},"retryAfterSeconds":3})",
       R"(Sign-in failed: 409 x details: {"k":"a  b"})"},
      {500, R"({"message":"x","details":{}})", "Sign-in failed: 500 x"},
      {500, "\"just text\"", "Sign-in failed: 500 request failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_error_text("Sign-in failed", RawResponse{c.status, c.body}), c.text) << c.body;
  }
}

}  // namespace
}  // namespace nv::tessary
