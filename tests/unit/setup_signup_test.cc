// The pay-first road of `tessary_setup`: sign-up, its status, and claiming,
// adopting and storing the key, against a fake service.
#include <gtest/gtest.h>

#include "tessary/setup/signup.h"
#include "tests/unit/setup_test_fixture.h"

namespace nv::tessary {
namespace {

using test::json_answer;

// Runs the pay-first sign-up actions through SetupFixture. Each test scripts answers on the fake
// service for the sign-up paths and runs an action with success or failure. It then checks the
// answer's key order, the requests sent, the session's pending sign-up, the backend's current key
// and the stored account. The session's pending sign-up links the calls: signup_with_bitcoin sets
// it, signup_status and request_api_key read its ID and claim secret, and a successful key claim
// clears it. kId is in the hyphenated form that the ID check accepts.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class SetupSignup : public SetupFixture {
 protected:
  // The path sits under the fixture's kApi prefix, and rest carries "/<id>" or "/<id>/api-key".
  std::string signup_path(const std::string& rest = "") const {
    return std::string(kApi) + "/mcp/v1/signup" + rest;
  }
};

TEST_F(SetupSignup, StartedSignupIsRememberedStoredAndLosesItsClaimSecret) {
  // Sign-up requests carry no Authorization header even when a key is set, as checked below.
  backend_->set_current_api_key("old-key");  // must not be sent
  fake_.on("POST", signup_path(),
           json_answer(201, R"({"signupId":")" + std::string(kId) +
                                R"(","claimSecret":"cs-1","address":"bc1qxyz",)"
                                R"("amountSats":21000,"expiresAt":"later"})"));
  // credits is passed on as the only field of the request body.
  Json answer = success({{"action", "signup_with_bitcoin"}, {"credits", 50}});

  // The last key takes the claim secret's place; then the storage report and guidance.
  EXPECT_EQ(keys_of(answer), "signupId,expiresAt,address,amountSats,stored,encrypted,next");
  // stored reports the credentials file in the state folder, and encrypted is false because the
  // fixture's store has no password.
  EXPECT_EQ(answer["stored"], (state_.path() / "credentials.json").string());
  EXPECT_EQ(answer["encrypted"], false);
  EXPECT_TRUE(answer["next"].get<std::string>().starts_with("Show the user the address"));

  auto sent = fake_.requests_to("POST", signup_path());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"credits":50})");
  EXPECT_FALSE(sent[0].header("Authorization"));

  // The claim secret is dropped only from the answer: the session and the store both keep it.
  EXPECT_EQ(session_.pending_signup(), (SignupClaim{kId, "cs-1"}));
  auto account = stored_account();
  ASSERT_TRUE(account && account->signup);
  EXPECT_EQ(account->signup->id, kId);
  EXPECT_EQ(account->signup->claim_secret, "cs-1");
  EXPECT_EQ(account->signup->address, "bc1qxyz");
  // created_at is set when the sign-up is stored, so only a lower bound is checked.
  EXPECT_GT(account->signup->created_at, 1600000000u);
  EXPECT_FALSE(account->api_key);
}

TEST_F(SetupSignup, SignupWithoutCreditsSendsAnEmptyObject) {
  fake_.on("POST", signup_path(),
           json_answer(200, R"({"signupId":"x","claimSecret":"y","address":7})"));
  // Action names are matched without regard to case.
  Json answer = success({{"action", "Signup_With_Bitcoin"}});
  EXPECT_EQ(fake_.requests_to("POST", signup_path()).at(0).body, "{}");
  auto account = stored_account();
  ASSERT_TRUE(account && account->signup);
  // A non-text address, here the number 7, is stored as absent instead of failing the sign-up.
  EXPECT_FALSE(account->signup->address);  // not a text: no address
}

TEST_F(SetupSignup, UnstoredSignupKeepsTheClaimSecretAndWarns) {
  // With no state folder nothing can be saved, so the claim secret stays in the answer and
  // storageWarning comes before next.
  use_store(std::nullopt, std::nullopt);  // no state folder
  fake_.on("POST", signup_path(),
           json_answer(200, R"({"signupId":"s","claimSecret":"keep-me","address":"a"})"));
  Json answer = success({{"action", "signup_with_bitcoin"}});
  EXPECT_EQ(keys_of(answer), "signupId,claimSecret,address,storageWarning,next");
  EXPECT_EQ(answer["claimSecret"], "keep-me");
  EXPECT_EQ(answer["storageWarning"],
            std::string("The sign-up was NOT saved locally: ") + kNoConfigDirText +
                ". The claimSecret in this result is the only way back into it if this server "
                "stops; tell the user to keep it.");
  // The session still remembers the sign-up even though nothing was stored.
  EXPECT_EQ(session_.pending_signup(), (SignupClaim{"s", "keep-me"}));
}

TEST_F(SetupSignup, AnswerWithoutSignupChangesNothing) {
  // An empty body, a non-object, a non-text signupId, a missing claimSecret and unparseable text
  // all count as no sign-up.
  for (const char* body :
       {"", "[]", R"({"signupId":5,"claimSecret":"c"})", R"({"signupId":"s"})", "not json"}) {
    fake_.on("POST", signup_path(), json_answer(200, body));
    EXPECT_EQ(failure({{"action", "signup_with_bitcoin"}}), "Tessary returned no sign-up.") << body;
  }
  fake_.on("POST", signup_path(),
           json_answer(503, R"({"code":"DOWN","message":"try  later","details":{"a":"b c"}})"));
  EXPECT_EQ(failure({{"action", "signup_with_bitcoin"}}),
            R"(Sign-up was not started: 503 DOWN try later details: {"a":"b c"})");
  // A failed start leaves no pending sign-up and creates no credentials file.
  EXPECT_FALSE(session_.pending_signup());
  EXPECT_FALSE(std::filesystem::exists(state_.path() / "credentials.json"));
}

TEST_F(SetupSignup, StatusNotPaidAddsGuidance) {
  session_.set_pending_signup(kId, "cs-1");
  // The three scripted answers are served in order, one for each status call below.
  fake_.on_sequence("GET", signup_path(std::string("/") + kId),
                    {json_answer(200, ""),
                     json_answer(200, R"({"status":"paid","payment":{"status":"PENDING"}})"),
                     json_answer(200, R"({"status":"OPEN","next":"service text"})")});
  // An empty body gives null, so the answer holds only the added next.
  Json empty = success({{"action", "signup_status"}});
  EXPECT_EQ(keys_of(empty), "next");
  EXPECT_TRUE(empty["next"].get<std::string>().starts_with("Not paid yet."));
  // Status "paid" here, with the payment PENDING, starts no key claim: the service's fields are
  // kept and next is appended.
  Json lower_case = success({{"action", "SIGNUP_STATUS"}});
  EXPECT_EQ(keys_of(lower_case), "status,payment,next");
  // A next sent by the service is overwritten in place, so it stays second but holds the local
  // guidance.
  Json replaced = success({{"action", "signup_status"}});
  EXPECT_EQ(keys_of(replaced), "status,next");
  EXPECT_NE(replaced["next"], "service text");

  // Every status poll sends the claim secret as a header, with no API key and no body.
  for (const auto& sent : fake_.requests()) {
    EXPECT_EQ(sent.header("X-Claim-Secret"), "cs-1");
    EXPECT_FALSE(sent.header("Authorization"));
    EXPECT_EQ(sent.body, "");
  }
  // No claim was tried for an unpaid status, so no key was adopted.
  EXPECT_TRUE(fake_.requests_to("POST", signup_path(std::string("/") + kId + "/api-key")).empty());
  EXPECT_FALSE(backend_->current_api_key());
}

TEST_F(SetupSignup, PaidStatusClaimsAdoptsAndStoresTheKey) {
  session_.set_pending_signup(kId, "cs-1");
  ASSERT_TRUE(store_->store_signup({kId, "cs-1", "bc1q", 5}).ok());
  // From a PAID answer only status and credits are kept; extra is dropped.
  fake_.on("GET", signup_path(std::string("/") + kId),
           json_answer(200, R"({"status":"PAID","credits":40,"extra":"dropped"})"));
  fake_.on("POST", signup_path(std::string("/") + kId + "/api-key"),
           json_answer(200, R"({"apiKey":"tk_new"})"));

  // A PAID status chains the api-key POST, makes the key the backend's current key, clears the
  // pending sign-up and stores the key, so the answer gains apiKey, inUse and next, then the
  // storage report.
  Json answer = success({{"action", "signup_status"}});
  EXPECT_EQ(keys_of(answer), "status,credits,apiKey,inUse,next,stored,encrypted");
  EXPECT_EQ(answer["credits"], 40);
  EXPECT_EQ(answer["apiKey"], "tk_new");
  EXPECT_EQ(answer["inUse"], kKeyInUseText);
  EXPECT_NE(answer["next"].get<std::string>().find("'Claim your account'"), std::string::npos);

  auto claim = fake_.requests_to("POST", signup_path(std::string("/") + kId + "/api-key"));
  ASSERT_EQ(claim.size(), 1u);
  EXPECT_EQ(claim[0].header("X-Claim-Secret"), "cs-1");
  EXPECT_FALSE(claim[0].header("Authorization"));

  EXPECT_EQ(backend_->current_api_key(), "tk_new");
  EXPECT_FALSE(session_.pending_signup());
  auto account = stored_account();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->api_key, "tk_new");
  // Storing the key keeps the earlier sign-up record in the account.
  ASSERT_TRUE(account->signup);  // the stored sign-up stays beside the key
  EXPECT_EQ(account->signup->id, kId);
}

TEST_F(SetupSignup, PaidWithoutCreditsGivesNullCredits) {
  fake_.on("GET", signup_path(std::string("/") + kId), json_answer(200, R"({"status":"PAID"})"));
  fake_.on("POST", signup_path(std::string("/") + kId + "/api-key"),
           json_answer(200, R"({"apiKey":"k"})"));
  // With no pending sign-up, the signup and claim_secret arguments supply both values.
  Json answer = success({{"action", "signup_status"}, {"signup", kId}, {"claim_secret", "c"}});
  // The credits key is still present, as null, when the service gives none.
  EXPECT_TRUE(answer["credits"].is_null());
}

TEST_F(SetupSignup, UnpaidKeyRequestKeepsThePendingSignup) {
  session_.set_pending_signup(kId, "cs-1");
  fake_.on("POST", signup_path(std::string("/") + kId + "/api-key"),
           json_answer(402, R"({"code":"PAYMENT_REQUIRED","message":"Not paid yet"})"));
  // A 402 gets its own "Payment required" prefix; other failures start with "API key was not
  // issued".
  EXPECT_EQ(failure({{"action", "request_api_key"}}),
            "Payment required: 402 PAYMENT_REQUIRED Not paid yet");
  fake_.on("POST", signup_path(std::string("/") + kId + "/api-key"), json_answer(500, "oops"));
  // A body that is not JSON has no code or message, so the text falls back to "request failed".
  EXPECT_EQ(failure({{"action", "request_api_key"}}), "API key was not issued: 500 request failed");
  // Neither failure clears the pending sign-up, so the claim can be retried after payment.
  EXPECT_EQ(session_.pending_signup(), (SignupClaim{kId, "cs-1"}));
  EXPECT_FALSE(backend_->current_api_key());
}

// An empty key must never replace a working one, in the slot or on disk.
TEST_F(SetupSignup, EmptyIssuedKeyIsNoKey) {
  backend_->set_current_api_key("working");
  ASSERT_TRUE(store_->store_api_key("working").ok());
  session_.set_pending_signup(kId, "cs-1");
  // A body with no key (empty, a bare string or a null apiKey) reports no key, while an empty
  // apiKey is a failed issue even with status 200.
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {"", "Tessary returned no API key."},
      {R"("")", "Tessary returned no API key."},
      {R"({"apiKey":null})", "Tessary returned no API key."},
      {R"({"apiKey":""})", "API key was not issued: 200 request failed"},
  };
  for (const auto& c : cases) {
    fake_.on("POST", signup_path(std::string("/") + kId + "/api-key"), json_answer(200, c.body));
    EXPECT_EQ(failure({{"action", "request_api_key"}}), c.text) << c.body;
  }
  // After all four cases the working key is unchanged in the backend and on disk, and the sign-up
  // is still pending.
  EXPECT_EQ(backend_->current_api_key(), "working");
  EXPECT_EQ(stored_account()->api_key, "working");
  EXPECT_TRUE(session_.pending_signup());
}

TEST_F(SetupSignup, KeyThroughRequestApiKeyThenSignInBranch) {
  session_.set_pending_signup(kId, "cs-1");
  fake_.on("POST", signup_path(std::string("/") + kId + "/api-key"),
           json_answer(200, R"({"apiKey":"tk_2"})"));
  Json answer = success({{"action", "request_api_key"}});
  // Reached through request_api_key, the answer has no status or credits keys.
  EXPECT_EQ(keys_of(answer), "apiKey,inUse,next,stored,encrypted");
  EXPECT_EQ(answer["apiKey"], "tk_2");
  // The sign-up is used up: without login details the call now needs a password.
  EXPECT_EQ(failure({{"action", "request_api_key"}}),
            "`password` is required for this action. Ask the user for it.");
}

TEST_F(SetupSignup, ResolvingTheSignup) {
  // With no session sign-up and no arguments, there is nothing to poll.
  EXPECT_EQ(failure({{"action", "signup_status"}}),
            "No sign-up in progress. Call `signup_with_bitcoin` first, or pass `signup` and "
            "`claim_secret`.");
  // An ID alone is not enough when there is no pending claim secret to pair with it.
  EXPECT_EQ(failure({{"action", "signup_status"}, {"signup", kId}}),
            "`claim_secret` is required: it was returned by `signup_with_bitcoin`.");
  // The ID is not trimmed, so a leading space fails the UUID check.
  EXPECT_EQ(
      failure(
          {{"action", "signup_status"}, {"signup", std::string(" ") + kId}, {"claim_secret", "c"}}),
      "`signup` must be the signupId that `signup_with_bitcoin` returned.");
  // A given empty signup is used as given, and fails the check.
  session_.set_pending_signup(kId, "cs-1");
  // An empty signup that is given is not replaced by the pending one.
  EXPECT_EQ(failure({{"action", "request_api_key"}, {"signup", ""}}),
            "`signup` must be the signupId that `signup_with_bitcoin` returned.");
  // Every failure above happens before any request is sent.
  EXPECT_TRUE(fake_.requests().empty());

  // A given ID takes the pending claim secret; braces go into the path encoded.
  std::string braced = std::string("{") + kId + "}";
  // The braced form passes the check, and its braces are percent-encoded into the path.
  fake_.on("GET", signup_path("/%7B" + std::string(kId) + "%7D"), json_answer(200, "{}"));
  success({{"action", "signup_status"}, {"signup", braced}});
  auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, signup_path("/%7B" + std::string(kId) + "%7D"));
  // The given ID is paired with the session's claim secret.
  EXPECT_EQ(sent[0].header("X-Claim-Secret"), "cs-1");
}

TEST_F(SetupSignup, ClaimSecretWithLineBreakIsNeverSent) {
  std::string text =
      failure({{"action", "signup_status"}, {"signup", kId}, {"claim_secret", "a\r\nX-Evil: 1"}});
  // A CR LF in the claim secret is refused before sending, so the text cannot add a header line,
  // and the error carries the unreachable prefix.
  EXPECT_TRUE(text.starts_with("could not reach Tessary: ")) << text;
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SetupSignup, UnreachableService) {
  // The backend is rebuilt against an address with nothing listening, so the connection failure
  // gets the could-not-reach prefix.
  backend_ =
      build_tessary_backend(TessarySettings{test::unreachable_base_url() + kApi, std::nullopt})
          .value();
  EXPECT_TRUE(
      failure({{"action", "signup_with_bitcoin"}}).starts_with("could not reach Tessary: "));
}

TEST_F(SetupSignup, UnstoredKeyIsStillAdoptedAndShown) {
  // The store's folder path runs through a regular file, so saving fails while the request itself
  // succeeds.
  use_store(state_.path() / "credentials.json" / "not-a-folder", std::nullopt);
  test::write_text(state_.path() / "credentials.json", "x");
  fake_.on("POST", signup_path(std::string("/") + kId + "/api-key"),
           json_answer(200, R"({"apiKey":"tk_3"})"));
  Json answer = success({{"action", "request_api_key"}, {"signup", kId}, {"claim_secret", "c"}});
  // storageWarning takes the place of stored and encrypted, after next.
  EXPECT_EQ(keys_of(answer), "apiKey,inUse,next,storageWarning");
  std::string warning = answer["storageWarning"];
  EXPECT_TRUE(warning.starts_with("The API key was NOT saved: ")) << warning;
  EXPECT_TRUE(
      warning.ends_with(". Tell the user to keep it, or it is lost when this server stops."));
  // The key is adopted in the backend even though it could not be saved.
  EXPECT_EQ(backend_->current_api_key(), "tk_3");
}

}  // namespace
}  // namespace nv::tessary
