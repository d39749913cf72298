// The rules the `tessary_setup` actions share, and the action names.
#include <gtest/gtest.h>

#include "common/service_request.h"
#include "tessary/setup/setup_dispatch.h"
#include "tessary/setup/signup.h"

namespace nv::tessary {
namespace {

// Calls the shared helpers of the `tessary_setup` actions directly, with no service or store
// behind them. It checks the unknown-action text, the trimming of required text, how a service
// answer body becomes one JSON value or null, how keys are added to an answer, and which UUID
// spellings pass the ID check.
TEST(SetupDispatch, UnknownActionTextShowsTheLoweredAction) {
  EXPECT_EQ(unknown_action_text("login"),
            "Unknown action `login`. Use `signup_with_bitcoin`, `signup_status`, "
            "`create_account`, `request_api_key`, `buy_credits` or `purchase_status`.");
  // An empty action is not refused earlier: it still gets the full text, with empty backticks.
  EXPECT_EQ(unknown_action_text(""),
            "Unknown action ``. Use `signup_with_bitcoin`, `signup_status`, `create_account`, "
            "`request_api_key`, `buy_credits` or `purchase_status`.");
}

TEST(SetupDispatch, RequiredTextIsTrimmedAndBlankIsMissing) {
  // Trimming covers Unicode whitespace such as the leading no-break space, not only ASCII spaces
  // and tabs.
  auto ok = required_text(std::string("\u00a0 mail@example.org\t"), "email");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "mail@example.org");
  // An absent value, an empty one and one that is only whitespace (an ideographic space and a
  // newline) all give the same missing-field text, which names the field.
  for (std::optional<std::string> missing :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \u3000\n")}) {
    auto failed = required_text(missing, "password");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message,
              "`password` is required for this action. Ask the user for it.");
  }
}

TEST(SetupDispatch, AnAnswerBodyIsNullForAnythingButOneJsonValue) {
  // Whitespace after the single value is accepted, but any other trailing text makes the whole
  // body null rather than a partial parse.
  EXPECT_EQ(json_or_null(R"({"a":1} )"), Json::parse(R"({"a":1})"));
  EXPECT_TRUE(json_or_null("").is_null());
  EXPECT_TRUE(json_or_null("not json").is_null());
  EXPECT_TRUE(json_or_null(R"({"a":1} x)").is_null());
  // A bare JSON string is still one value, so it is returned and not nulled.
  EXPECT_EQ(json_or_null(R"("k")"), Json("k"));
}

TEST(SetupDispatch, AddingAKeyKeepsAnExistingKeyInPlace) {
  Json answer = Json::parse(R"({"next":"old","status":"OPEN"})");
  // Overwriting a key leaves it at its original position in the key order, which to_compact shows,
  // while a new key goes to the end.
  add_to_answer(answer, "next", "new");
  EXPECT_EQ(to_compact(answer), R"({"next":"new","status":"OPEN"})");
  add_to_answer(answer, "extra", 1);
  EXPECT_EQ(to_compact(answer), R"({"next":"new","status":"OPEN","extra":1})");

  // A default Json is null, and adding a key turns it into an object.
  Json null_answer;
  add_to_answer(null_answer, "next", "text");
  EXPECT_EQ(to_compact(null_answer), R"({"next":"text"})");

  // A value that is neither an object nor null cannot carry a key.
  Json list = Json::array({1});
  add_to_answer(list, "next", "text");
  EXPECT_EQ(to_compact(list), "[1]");
}

// Accepted spellings are hyphenated 8-4-4-4-12 hex in either case, 32 hex digits with no hyphens,
// the hyphenated form in braces, and a urn:uuid: prefix in any case.
TEST(SetupDispatch, UuidForms) {
  const char* accepted[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const char* text : accepted) EXPECT_TRUE(is_uuid_text(text)) << text;
  // Refused are surrounding whitespace, one digit too few or too many, misplaced hyphens, a
  // non-hex digit, an unclosed brace, braces or the urn prefix around the unhyphenated form, a
  // bare uuid: prefix, and path-like text; the ID later goes into a request path.
  const char* refused[] = {
      "",
      " 0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950e ",
      "0f8fad5b-d9cb-469f-a165-70867728950",
      "0f8fad5b-d9cb-469f-a165-70867728950ef",
      "0f8fad5bd9cb-469f-a165-70867728950e-",
      "0f8fad5b-d9cb-469f-a165-70867728950g",
      "{0f8fad5b-d9cb-469f-a165-70867728950e",
      "{0f8fad5bd9cb469fa16570867728950e}",
      "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
      "uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "../../account",
  };
  for (const char* text : refused) EXPECT_FALSE(is_uuid_text(text)) << text;
}

}  // namespace
}  // namespace nv::tessary
