/*
 * Carries out the setup actions that talk to the service: creating an account, getting an API key,
 * and buying credits and checking a purchase. The account and key actions go through
 * send_raw_request and judge each status themselves, turning refusals into text the agent can act
 * on with a next step. The credit actions go through send_api_request with the current key.
 * Getting a key either continues a pending signup or signs in with a password, fetches the key
 * with the short-lived session, logs that session out, then puts the key in use and stores it
 * through the credentials service.
 */
#include "tessary/setup/account_actions.h"

#include <optional>
#include <string>
#include <utility>

#include "common/service_request.h"
#include "common/text.h"
#include "tessary/service/api_request.h"
#include "tessary/service/backend.h"
#include "tessary/service/raw_request.h"
#include "tessary/setup/signup.h"
#include "tessary/store/session_state.h"

namespace nv::tessary {

namespace {

constexpr const char* kTurnstileSentence =
    ". If the server requires a Turnstile check, this call cannot pass it: ask the user to sign "
    "up in the Tessary web app, verify their email, and then call `request_api_key`.";
constexpr const char* kCreatedNext =
    "Tessary emailed a verification link to the address given. Ask the user to open it, then "
    "call `tessary_setup` with action `request_api_key`. The account cannot sign in until it is "
    "verified.";
constexpr const char* kNotVerifiedText =
    "The account's email is not verified yet. Ask the user to open the verification link Tessary "
    "emailed them, then try again.";
constexpr const char* kKeyActiveText =
    "This account already has an active API key, and Tessary shows a key only once. If the user "
    "no longer has it, ask whether to replace it (that revokes the old key), then call again with "
    "`replace_existing` true.";
constexpr const char* kSignInKeyNext =
    "The key is saved locally (see `stored`), so future sessions pick it up without "
    "TESSARY_API_KEY. It is shown here once; do not paste it anywhere else or write it into the "
    "repository.";
constexpr const char* kPurchaseNext =
    "Show the user the address, the amount in sats (or the bitcoinUri) and when the request "
    "expires. They pay from their own wallet; this tool cannot send Bitcoin. After they pay, call "
    "`tessary_setup` with action `purchase_status` and this purchaseId until status is PAID (it "
    "waits for confirmations).";
constexpr const char* kPassphraseAskedText =
    "Tessary asked for a passphrase, which this action does not use.";

bool is_2xx(uint16_t status) {
  return status >= 200 && status <= 299;
}

// A value of only whitespace counts as not given.
bool given_and_not_blank(const std::optional<std::string>& value) {
  return value && !is_blank(*value);
}

// Absent gives empty, so callers test one case for "nothing given".
std::string trimmed_or_empty(const std::optional<std::string>& value) {
  return value ? std::string(trim(*value)) : std::string();
}

// A credit request's failure as the agent reads it: these actions never send
// a passphrase, so a passphrase demand gets its own sentence.
Error credit_failure(const BackendError& error) {
  if (error.kind == BackendError::Kind::kMessage) return make_error(error.message);
  // Both passphrase kinds end here; neither carries a message worth showing.
  return make_error(kPassphraseAskedText);
}

// The key of a 2xx key answer, read as plain text: trimmed, then without the
// double quotes of a JSON string at either end.
std::string key_from_body(std::string_view body) {
  // Example: a body of " \"abc\"\n" gives abc, while a body of only quotes gives empty, which the
  // caller refuses.
  std::string_view key = trim(body);
  while (!key.empty() && key.front() == '"') key.remove_prefix(1);
  while (!key.empty() && key.back() == '"') key.remove_suffix(1);
  return std::string(key);
}

Result<Json> sign_in_api_key(const SetupServices& services, const SetupParams& params) {
  // The password is checked first, so a missing password is reported even when the login name is
  // also missing.
  auto password = required_text(params.password, "password");
  if (!password) return password.take_error();
  Json login = Json::object();
  // A username wins over an email when both are given; each one is trimmed, and a blank one counts
  // as absent.
  if (std::string username = trimmed_or_empty(params.username); !username.empty()) {
    login["username"] = std::move(username);
  } else if (std::string email = trimmed_or_empty(params.email); !email.empty()) {
    login["email"] = std::move(email);
  } else {
    return make_error("`username` or `email` is required for this action. Ask the user for it.");
  }
  login["password"] = std::move(*password);

  auto signed_in = send_raw_request({services.backend,
                                     "POST",
                                     "/security/login",
                                     std::nullopt,
                                     {},
                                     std::move(login),
                                     services.cancel});
  // A transport failure is returned as it is; a whole answer of any status reaches the checks
  // below.
  if (!signed_in) return signed_in.take_error();
  if (!is_2xx(signed_in->status)) {
    Json refusal = json_or_null(signed_in->body);
    const std::string* code = refusal.is_object() ? string_member(refusal, "code") : nullptr;
    // An unverified account gets its own next step instead of the raw status line.
    if (code && *code == "EMAIL_VERIFICATION_REQUIRED") return make_error(kNotVerifiedText);
    return make_error(http_error_text("Sign-in failed", *signed_in));
  }
  Json session = json_or_null(signed_in->body);
  const std::string* session_id =
      session.is_object() ? string_member(session, "sessionId") : nullptr;
  if (!session_id) return make_error("Sign-in succeeded but Tessary returned no session.");
  // The session ID becomes a bearer token with the "t_session_" prefix, used by both the key
  // request and the logout.
  const std::string token = "t_session_" + *session_id;

  // stomp=true asks for an active key to be replaced; without it, a 409 answer below is read as "a
  // key is already active".
  const bool stomp = params.replace_existing.value_or(false);
  auto key_answer =
      send_raw_request({services.backend,
                        "GET",
                        std::string("/user/apiKey?stomp=") + (stomp ? "true" : "false"),
                        token,
                        {},
                        std::nullopt,
                        services.cancel});
  // The session is ended whatever came of the key request; its outcome does
  // not change the action's. A cancelled call sends nothing more, this
  // included: the session then ends when the service lets it expire.
  (void)send_raw_request(
      {services.backend, "GET", "/security/logout", token, {}, std::nullopt, services.cancel});

  // Checked only after the logout, so a failed key request still ends the session.
  if (!key_answer) return key_answer.take_error();
  if (key_answer->status == 409) return make_error(kKeyActiveText);
  if (!is_2xx(key_answer->status)) {
    return make_error(http_error_text("API key was not issued", *key_answer));
  }
  std::string key = key_from_body(key_answer->body);
  // An empty answer is no key: adopting it would replace a working key with
  // nothing.
  if (key.empty()) return make_error(http_error_text("API key was not issued", *key_answer));

  // The key is put in use in memory before it is stored, so this process uses it even when storing
  // fails; the store's report goes into the answer.
  services.backend.set_current_api_key(key);
  Json report = store_issued_key(services.credentials, key);
  Json answer = Json::object();
  answer["apiKey"] = key;
  answer["inUse"] = kKeyInUseText;
  answer["next"] = kSignInKeyNext;
  append_report(answer, report);
  return answer;
}

}  // namespace

Result<Json> create_account(const SetupServices& services, const SetupParams& params) {
  auto email = required_text(params.email, "email");
  if (!email) return email.take_error();
  auto password = required_text(params.password, "password");
  if (!password) return password.take_error();
  std::string username = trimmed_or_empty(params.username);
  // Without a username, the email serves as one, and the answer reports whichever was sent.
  if (username.empty()) username = *email;

  Json body = Json::object();
  body["username"] = username;
  body["password"] = std::move(*password);
  body["email"] = std::move(*email);
  // Phone and check token are sent as JSON null when absent, not left out.
  body["phone"] = params.phone ? Json(*params.phone) : Json(nullptr);
  body["turnstileToken"] = params.turnstile_token ? Json(*params.turnstile_token) : Json(nullptr);

  auto response = send_raw_request({services.backend,
                                    "POST",
                                    "/user/create",
                                    std::nullopt,
                                    {},
                                    std::move(body),
                                    services.cancel});
  if (!response) return response.take_error();
  if (!is_2xx(response->status)) {
    std::string text = http_error_text("Account was not created", *response);
    // A 400 sent without a check token may mean one was required, so the text adds the way the
    // user can get past it.
    if (response->status == 400 && (!params.turnstile_token || params.turnstile_token->empty())) {
      text += kTurnstileSentence;
    }
    return make_error(std::move(text));
  }
  Json answer = Json::object();
  answer["created"] = true;
  answer["username"] = username;
  answer["next"] = kCreatedNext;
  return answer;
}

Result<Json> request_api_key(const SetupServices& services, const SetupParams& params) {
  const bool login_given = given_and_not_blank(params.username) ||
                           given_and_not_blank(params.email) ||
                           given_and_not_blank(params.password);
  // Any login detail means sign-in. Otherwise the signup path runs when it is asked for or the
  // session holds a pending signup, and sign-in is the fallback, which then reports the missing
  // fields.
  if (!login_given && (params.signup || services.session.pending_signup())) {
    return request_signup_api_key(services, params);
  }
  return sign_in_api_key(services, params);
}

Result<Json> buy_credits(const SetupServices& services, const SetupParams& params) {
  // Only presence is checked here; the count goes into the body unchanged.
  if (!params.credits) {
    return make_error("`credits` is required for this action. Ask the user how many to buy.");
  }
  Json body = Json::object();
  body["credits"] = *params.credits;
  ApiOutcome outcome = send_api_request({.backend = services.backend,
                                         .method = "POST",
                                         .path = "/credits/purchases",
                                         .body = std::move(body),
                                         .cancel = services.cancel});
  if (!outcome.ok()) return credit_failure(outcome.error());
  Json answer = std::move(outcome).value();
  // The service's answer is returned with a next step added for the agent.
  add_to_answer(answer, "next", kPurchaseNext);
  return answer;
}

Result<Json> purchase_status(const SetupServices& services, const SetupParams& params) {
  auto purchase = required_text(params.purchase, "purchase");
  if (!purchase) return purchase.take_error();
  // Checked as a UUID before it reaches the path, so no other text can become the segment;
  // percent-encoding below still applies.
  if (!is_uuid_text(*purchase)) {
    return make_error("`purchase` must be the purchaseId that `buy_credits` returned.");
  }
  ApiOutcome outcome =
      send_api_request({.backend = services.backend,
                        .method = "GET",
                        .path = "/credits/purchases/" + percent_encode_segment(*purchase),
                        .cancel = services.cancel});
  if (!outcome.ok()) return credit_failure(outcome.error());
  return std::move(outcome).value();
}

}  // namespace nv::tessary
