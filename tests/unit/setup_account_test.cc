// The e-mail account actions of `tessary_setup`: account creation, the API key
// by sign-in (always signing out again), and buying credits.
#include <gtest/gtest.h>

#include "tessary/service/api_request.h"
#include "tessary/setup/signup.h"
#include "tests/unit/setup_test_fixture.h"

namespace nv::tessary {
namespace {

using test::json_answer;

// A fixed id of UUID form, used here as a pending sign-up id and as a purchase id.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kTurnstile =
    ". If the server requires a Turnstile check, this call cannot pass it: ask the user to sign "
    "up in the Tessary web app, verify their email, and then call `request_api_key`.";

class SetupAccount : public SetupFixture {
 protected:
  // Prefixes kApi to a service path, giving the path the fake service expects.
  static std::string api(const std::string& path) { return std::string(kApi) + path; }

  // A service whose sign-in gives session "s1" and whose key request answers `key_answer`.
  void script_sign_in(test::Answer key_answer) {
    // Sign-in is answered with session "s1", the key request with `key_answer`, and sign-out with
    // an empty 200.
    fake_.on("POST", api("/security/login"), json_answer(200, R"({"sessionId":"s1"})"));
    fake_.on("GET", api("/user/apiKey"), std::move(key_answer));
    fake_.on("GET", api("/security/logout"), json_answer(200, ""));
  }
  // Each request as "METHOD target", in the order received, query string included.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(SetupAccount, CreateAccountBody) {
  fake_.on("POST", api("/user/create"), json_answer(201, "not read"));
  // The email and password are trimmed before sending. The blank username falls back to the email,
  // the empty phone is sent as "", and the absent token is sent as null.
  Json answer = success({{"action", "create_account"},
                         {"email", " me@example.org "},
                         {"password", " pw!12345 "},
                         {"username", "  "},
                         {"phone", ""}});
  EXPECT_EQ(to_compact(answer),
            R"({"created":true,"username":"me@example.org","next":"Tessary emailed a verification )"
            R"(link to the address given. Ask the user to open it, then call `tessary_setup` with )"
            R"(action `request_api_key`. The account cannot sign in until it is verified."})");
  // A given username is trimmed, the absent phone becomes null, and the token is sent as given,
  // untrimmed.
  success({{"action", "create_account"},
           {"email", "me@example.org"},
           {"password", "pw"},
           {"username", " Ann "},
           {"turnstile_token", " t "}});
  auto sent = fake_.requests_to("POST", api("/user/create"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body,
            R"({"username":"me@example.org","password":"pw!12345","email":"me@example.org",)"
            R"("phone":"","turnstileToken":null})");
  EXPECT_EQ(sent[1].body,
            R"({"username":"Ann","password":"pw","email":"me@example.org","phone":null,)"
            R"("turnstileToken":" t "})");
  // Account creation is sent without an Authorization header.
  EXPECT_FALSE(sent[0].header("Authorization"));
}

TEST_F(SetupAccount, RefusedAccountAndTheTurnstileSentence) {
  struct Case {
    int status;
    std::optional<std::string> token;
    bool sentence;
  } cases[] = {
      {400, std::nullopt, true}, {400, "", true}, {400, "  ", false}, {403, std::nullopt, false}};
  for (const auto& c : cases) {
    fake_.on("POST", api("/user/create"),
             json_answer(c.status, R"({"code":"CAPTCHA","message":"Check failed"})"));
    Json args = {{"action", "create_account"}, {"email", "e@x"}, {"password", "p"}};
    if (c.token) args["turnstile_token"] = *c.token;
    // For example, status 400 with no token gives "Account was not created: 400 CAPTCHA Check
    // failed" followed by kTurnstile.
    std::string expected = "Account was not created: " + std::to_string(c.status) +
                           " CAPTCHA Check failed" + (c.sentence ? kTurnstile : "");
    EXPECT_EQ(failure(args), expected);
  }
}

TEST_F(SetupAccount, ArgumentTextsAndNothingSent) {
  const std::string required = " is required for this action. Ask the user for it.";
  // Arguments are checked before anything is sent, and a value that is blank after trimming counts
  // as missing.
  EXPECT_EQ(failure({{"action", "create_account"}}), "`email`" + required);
  EXPECT_EQ(failure({{"action", "create_account"}, {"email", "e"}, {"password", " "}}),
            "`password`" + required);
  EXPECT_EQ(failure({{"action", "request_api_key"}}), "`password`" + required);
  session_.set_pending_signup(kUuid, "cs");  // login details win over a pending sign-up
  EXPECT_EQ(failure({{"action", "request_api_key"}, {"password", "p"}}),
            "`username` or `email` is required for this action. Ask the user for it.");
  EXPECT_EQ(failure({{"action", "request_api_key"}, {"username", "u"}}), "`password`" + required);
  EXPECT_EQ(failure({{"action", "buy_credits"}, {"credits", nullptr}}),
            "`credits` is required for this action. Ask the user how many to buy.");
  EXPECT_EQ(failure({{"action", "purchase_status"}, {"purchase", "  "}}), "`purchase`" + required);
  // A purchase id that does not have the form returned by buy_credits is refused before any
  // request.
  EXPECT_EQ(failure({{"action", "purchase_status"}, {"purchase", "p-1"}}),
            "`purchase` must be the purchaseId that `buy_credits` returned.");
  // None of the failures above reached the service.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SetupAccount, SignInFetchesStoresAndSignsOut) {
  script_sign_in(json_answer(200, " \"tk_acc\"\n"));
  // When both are given, only the trimmed username is sent, and the password is trimmed as well.
  // The key answer is a JSON string padded with white space, and it comes back as tk_acc.
  Json answer = success({{"action", "request_api_key"},
                         {"username", " ann "},
                         {"email", "a@x"},
                         {"password", " secret "}});
  EXPECT_EQ(keys_of(answer), "apiKey,inUse,next,stored,encrypted");
  EXPECT_EQ(answer["apiKey"], "tk_acc");
  EXPECT_EQ(answer["next"],
            "The key is saved locally (see `stored`), so future sessions pick it up without "
            "TESSARY_API_KEY. It is shown here once; do not paste it anywhere else or write it "
            "into the repository.");
  // Sign-in, then the key request with stomp=false, then sign-out, in that order.
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST " + api("/security/login"),
                                                 "GET " + api("/user/apiKey?stomp=false"),
                                                 "GET " + api("/security/logout")}));
  auto sent = fake_.requests();
  EXPECT_EQ(sent[0].body, R"({"username":"ann","password":"secret"})");
  EXPECT_FALSE(sent[0].header("Authorization"));
  // Both the key request and sign-out carry the session id, prefixed "t_session_", as a bearer
  // token.
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer t_session_s1");
  EXPECT_EQ(sent[2].header("Authorization"), "Bearer t_session_s1");
  // The new key becomes the backend's current key and is also stored with the account.
  EXPECT_EQ(backend_->current_api_key(), "tk_acc");
  EXPECT_EQ(stored_account()->api_key, "tk_acc");
}

TEST_F(SetupAccount, SignInWithEmailAndReplacingTheKey) {
  session_.set_pending_signup(kUuid, "cs");
  // A body that is not JSON is taken as the key, unchanged.
  script_sign_in(json_answer(200, "tk \"inner\" x"));
  Json answer = success({{"action", "request_api_key"},
                         {"username", " "},
                         {"email", "a@x"},
                         {"password", "p"},
                         {"replace_existing", true}});
  EXPECT_EQ(answer["apiKey"], "tk \"inner\" x");
  auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 3u);
  // A blank username falls back to the email field in the sign-in body.
  EXPECT_EQ(sent[0].body, R"({"email":"a@x","password":"p"})");
  // replace_existing true turns into stomp=true.
  EXPECT_EQ(sent[1].target, api("/user/apiKey?stomp=true"));
  EXPECT_TRUE(session_.pending_signup());  // the sign-in branch leaves it alone
}

TEST_F(SetupAccount, FailedKeyRequestStillSignsOut) {
  backend_->set_current_api_key("working");
  struct Case {
    test::Answer answer;
    std::string text;
  } cases[] = {
      {json_answer(409, R"({"code":"KEY_EXISTS"})"),
       "This account already has an active API key, and Tessary shows a key only once. If the "
       "user no longer has it, ask whether to replace it (that revokes the old key), then call "
       "again with `replace_existing` true."},
      {json_answer(500, R"({"code":"","message":"broken  down"})"),
       "API key was not issued: 500 broken down"},
      // Empty answers are no key: the working key must stay.
      {json_answer(200, ""), "API key was not issued: 200 request failed"},
      {json_answer(200, "\"\""), "API key was not issued: 200 request failed"},
      {json_answer(200, " \n"), "API key was not issued: 200 request failed"},
  };
  for (auto& c : cases) {
    fake_.clear_requests();
    script_sign_in(c.answer);
    EXPECT_EQ(failure({{"action", "request_api_key"}, {"username", "u"}, {"password", "p"}}),
              c.text);
    // Each failed key request is still followed by exactly one sign-out.
    EXPECT_EQ(fake_.requests_to("GET", api("/security/logout")).size(), 1u) << c.text;
  }
  // No failure replaced the working key or stored an account.
  EXPECT_EQ(backend_->current_api_key(), "working");
  EXPECT_FALSE(stored_account());
}

TEST_F(SetupAccount, RefusedOrEmptySignIn) {
  struct Case {
    test::Answer answer;
    std::string text;
  } cases[] = {
      {json_answer(403, R"({"code":"EMAIL_VERIFICATION_REQUIRED","message":"x"})"),
       "The account's email is not verified yet. Ask the user to open the verification link "
       "Tessary emailed them, then try again."},
      {json_answer(401, "EMAIL_VERIFICATION_REQUIRED"), "Sign-in failed: 401 request failed"},
      {json_answer(401, ""), "Sign-in failed: 401 request failed"},
      {json_answer(200, R"({"sessionId":42})"),
       "Sign-in succeeded but Tessary returned no session."},
      {json_answer(200, ""), "Sign-in succeeded but Tessary returned no session."},
  };
  for (auto& c : cases) {
    fake_.on("POST", api("/security/login"), c.answer);
    EXPECT_EQ(failure({{"action", "request_api_key"}, {"email", "e"}, {"password", "p"}}), c.text);
  }
  // A failed sign-in sends neither the key request nor a sign-out, since there is no session to
  // end.
  EXPECT_TRUE(fake_.requests_to("GET", api("/user/apiKey")).empty());
  EXPECT_TRUE(fake_.requests_to("GET", api("/security/logout")).empty());
}

TEST_F(SetupAccount, BuyCredits) {
  // Without an API key, the action fails before sending anything.
  EXPECT_EQ(failure({{"action", "buy_credits"}, {"credits", 5}}), kNoApiKeyText);
  EXPECT_TRUE(fake_.requests().empty());

  backend_->set_current_api_key("tk");
  // The four answers are returned in turn to the four purchase calls below.
  fake_.on_sequence("POST", api("/mcp/v1/credits/purchases"),
                    {json_answer(201, R"({"purchaseId":"p","address":"bc1"})"),
                     json_answer(201, ""), json_answer(409, R"({"code":"PASSPHRASE_REQUIRED"})"),
                     json_answer(402, R"({"code":"LOW","message":"no","retryAfterSeconds":3})")});
  // The action name is matched regardless of case, and zero credits is sent as given.
  Json answer = success({{"action", "BUY_CREDITS"}, {"credits", 0}});
  EXPECT_EQ(keys_of(answer), "purchaseId,address,next");
  EXPECT_TRUE(answer["next"].get<std::string>().starts_with("Show the user the address"));
  // A 201 with an empty body gives an answer that holds only "next".
  EXPECT_EQ(keys_of(success({{"action", "buy_credits"}, {"credits", 10}})), "next");
  EXPECT_EQ(failure({{"action", "buy_credits"}, {"credits", 10}}),
            "Tessary asked for a passphrase, which this action does not use.");
  EXPECT_EQ(failure({{"action", "buy_credits"}, {"credits", 10}}),
            "Tessary returned 402 Payment Required LOW: no (retry after 3s)");

  auto sent = fake_.requests_to("POST", api("/mcp/v1/credits/purchases"));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].body, R"({"credits":0})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tk");
  // Purchases are sent with neither an Idempotency-Key header nor a passphrase header.
  EXPECT_FALSE(sent[0].header("Idempotency-Key"));
  EXPECT_FALSE(sent[0].header("X-Architecture-Passphrase"));
}

TEST_F(SetupAccount, PurchaseStatus) {
  backend_->set_current_api_key("tk");
  fake_.on("GET", api(std::string("/mcp/v1/credits/purchases/") + kUuid),
           json_answer(200, R"(["as","is"])"));
  // The purchase id is trimmed of the space and the tab, and the service's answer is returned as
  // is, even when it is an array.
  Json answer =
      success({{"action", "purchase_status"}, {"purchase", std::string(" ") + kUuid + "\t"}});
  EXPECT_EQ(to_compact(answer), R"(["as","is"])");

  std::string urn = std::string("urn:uuid:") + kUuid;
  // The urn form is accepted and sent as one segment, its colons encoded as %3A.
  fake_.on("GET", api("/mcp/v1/credits/purchases/urn%3Auuid%3A" + std::string(kUuid)),
           json_answer(200, R"({"status":"PAID"})"));
  EXPECT_EQ(to_compact(success({{"action", "purchase_status"}, {"purchase", urn}})),
            R"({"status":"PAID"})");
  // Every status check is a GET with an empty body.
  for (const auto& sent : fake_.requests()) {
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.body, "");
  }
}

}  // namespace
}  // namespace nv::tessary
