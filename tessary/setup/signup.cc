/*
 * Runs the pay-first sign-up. `signup_with_bitcoin` asks the service for a payment request and
 * records the sign-up's ID and claim secret, both in session memory and in the credential store.
 * `signup_status` and `request_signup_api_key` work out which sign-up is meant, and once it is
 * paid, `issue_signup_api_key` claims its key. Claiming makes the key current on the backend,
 * clears the session's pending sign-up and stores the key; the answer reports where the key went
 * or why it was not saved. Each request carries the call's cancel token, and the claim secret
 * travels in the X-Claim-Secret header.
 */
#include "tessary/setup/signup.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/service_request.h"
#include "common/text.h"
#include "tessary/service/backend.h"
#include "tessary/service/raw_request.h"
#include "tessary/store/credential_store.h"
#include "tessary/store/session_state.h"

namespace nv::tessary {

const char* const kKeyInUseText =
    "This server is now using the key; the other Tessary tools work for the rest of this session.";

namespace {

constexpr const char* kSignupNext =
    "Show the user the address, the amount in sats (or the bitcoinUri) and when it expires. They "
    "pay from their own wallet; this tool cannot send Bitcoin. The amount is the minimum, not a "
    "fixed price: if they send more, they get more credits (usdPerCredit each, rounded down), so "
    "ask whether they want to send more. Sending less than the minimum buys nothing. The account "
    "does not exist for use until the payment confirms. The sign-up is saved locally (see "
    "`stored`), so it survives this server restarting. Then call `tessary_setup` with action "
    "`request_api_key` or `signup_status` until it reports the API key.";
constexpr const char* kNotPaidNext =
    "Not paid yet. If `payment.status` is PENDING or RECEIVED the payment has been seen and is "
    "waiting for confirmations; otherwise wait for the user to pay. Check again, or call "
    "`request_api_key`, which answers 402 until the payment is confirmed. If the payment request "
    "has expired, start a new sign-up.";
constexpr const char* kSignupKeyNext =
    "The key is saved locally (see `stored`), so future sessions pick it up without "
    "TESSARY_API_KEY. It is shown here once, for the web app: this account has no email or "
    "password yet, so to sign in there the user opens its 'Claim your account' page and enters "
    "the key. Do not paste it anywhere else or write it into the repository.";

bool is_2xx(uint16_t status) {
  return status >= 200 && status <= 299;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Positions 8, 13, 18 and 23 are the hyphens between the 8-4-4-4-12 groups. Each of the other
    // 32 characters must be a hex digit, in either case.
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

uint64_t seconds_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count. It is clamped to 0 instead of wrapping to
  // a huge unsigned value.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// The request path of one sign-up; the ID is one path segment whatever it holds.
std::string signup_path(const std::string& id) {
  return "/mcp/v1/signup/" + percent_encode_segment(id);
}

// The answer that hands over a newly issued key: the key, its guidance and
// where it was stored.
Json issued_key_answer(const IssuedKey& issued) {
  // Members go in the order apiKey, inUse, next, followed by the storage report's keys.
  Json answer = Json::object();
  answer["apiKey"] = issued.key;
  answer["inUse"] = kKeyInUseText;
  answer["next"] = kSignupKeyNext;
  append_report(answer, issued.storage_report);
  return answer;
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  // The form is chosen by length alone: 32 is bare hex, 36 hyphenated, 38 braced, and 45 is the
  // 9-character "urn:uuid:" prefix plus 36.
  switch (text.size()) {
    case 32:
      for (char c : text) {
        if (!is_hex(c)) return false;
      }
      return true;
    case 36:
      return is_hyphenated_uuid(text);
    case 38:
      return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
    case 45:
      // Only the prefix is case-folded; `is_hex` already accepts hex digits in either case.
      return ascii_lower(text.substr(0, 9)) == "urn:uuid:" && is_hyphenated_uuid(text.substr(9));
    default:
      return false;
  }
}

void append_report(Json& answer, const Json& report) {
  // `set_key` keeps an existing key in its place, so a report key the answer already has is
  // overwritten where it stands rather than moved to the end.
  for (const auto& [key, value] : report.items()) set_key(answer, key, value);
}

Json store_issued_key(CredentialStore& credentials, const std::string& key) {
  // A failed save becomes a warning in the report, not an error. By this point the key has been
  // issued and adopted, so it must still reach the user.
  auto saved = credentials.store_api_key(key);
  Json report = Json::object();
  if (saved) {
    report["stored"] = saved->path.string();
    report["encrypted"] = saved->encrypted;
  } else {
    report["storageWarning"] = "The API key was NOT saved: " + saved.error().one_line() +
                               ". Tell the user to keep it, or it is lost when this server stops.";
  }
  return report;
}

Result<SignupRef> resolve_signup(SessionState& session, const SetupParams& params) {
  // The ID and the claim secret each fall back to the pending sign-up on their own. An explicit
  // `signup` can therefore pair with the session's remembered claim secret.
  std::optional<SignupClaim> pending = session.pending_signup();
  SignupRef ref;
  if (params.signup) {
    ref.id = *params.signup;
  } else if (pending) {
    ref.id = pending->id;
  } else {
    return make_error(
        "No sign-up in progress. Call `signup_with_bitcoin` first, or pass `signup` and "
        "`claim_secret`.");
  }
  if (params.claim_secret) {
    ref.claim_secret = *params.claim_secret;
  } else if (pending) {
    ref.claim_secret = pending->claim_secret;
  } else {
    return make_error("`claim_secret` is required: it was returned by `signup_with_bitcoin`.");
  }
  // The UUID check runs only after both values are found, so a missing claim secret is reported
  // before a malformed ID. The check applies to remembered IDs as well as explicit ones.
  if (!is_uuid_text(ref.id)) {
    return make_error("`signup` must be the signupId that `signup_with_bitcoin` returned.");
  }
  return ref;
}

Result<Json> signup_with_bitcoin(const SetupServices& services, const SetupParams& params) {
  Json body = Json::object();
  // Without `credits` the body is an empty object, and the amount is left to the service.
  if (params.credits) body["credits"] = *params.credits;
  auto response = send_raw_request({services.backend,
                                    "POST",
                                    "/mcp/v1/signup",
                                    std::nullopt,
                                    {},
                                    std::move(body),
                                    services.cancel});
  // A failed send returns its error unchanged. A reply outside 2xx becomes a message built from
  // the response.
  if (!response) return response.take_error();
  if (!is_2xx(response->status)) {
    return make_error(http_error_text("Sign-up was not started", *response));
  }
  Json answer = json_or_null(response->body);
  const std::string* id = answer.is_object() ? string_member(answer, "signupId") : nullptr;
  const std::string* secret = answer.is_object() ? string_member(answer, "claimSecret") : nullptr;
  // Both members must be strings. A body that is not a JSON object gives this same error.
  if (!id || !secret) return make_error("Tessary returned no sign-up.");

  // The sign-up is remembered in the session before the disk write. Later calls in this session
  // can then find it even if storing fails.
  services.session.set_pending_signup(*id, *secret);
  PendingSignup signup;
  signup.id = *id;
  signup.claim_secret = *secret;
  if (const std::string* address = string_member(answer, "address")) signup.address = *address;
  signup.created_at = seconds_now();

  auto saved = services.credentials.store_signup(signup);
  if (saved) {
    // Stored safely, the claim secret need not travel through the conversation.
    remove_key(answer, "claimSecret");
    set_key(answer, "stored", saved->path.string());
    set_key(answer, "encrypted", saved->encrypted);
  } else {
    set_key(answer, "storageWarning",
            "The sign-up was NOT saved locally: " + saved.error().one_line() +
                ". The claimSecret in this result is the only way back into it if this server "
                "stops; tell the user to keep it.");
  }
  set_key(answer, "next", kSignupNext);
  return answer;
}

Result<IssuedKey> issue_signup_api_key(const SetupServices& services, const SignupRef& signup) {
  auto response = send_raw_request({services.backend,
                                    "POST",
                                    signup_path(signup.id) + "/api-key",
                                    std::nullopt,
                                    {{"X-Claim-Secret", signup.claim_secret}},
                                    std::nullopt,
                                    services.cancel});
  if (!response) return response.take_error();
  // 402 gets its own wording, so an unpaid sign-up reads differently from other refusals.
  if (response->status == 402) return make_error(http_error_text("Payment required", *response));
  if (!is_2xx(response->status)) {
    return make_error(http_error_text("API key was not issued", *response));
  }
  Json answer = json_or_null(response->body);
  const std::string* key = answer.is_object() ? string_member(answer, "apiKey") : nullptr;
  if (!key) return make_error("Tessary returned no API key.");
  // An empty key is no key: adopting it would replace a working key with nothing.
  if (key->empty()) return make_error(http_error_text("API key was not issued", *response));

  // The key becomes current before the pending sign-up is cleared and before storage is tried. A
  // storage failure therefore still leaves the server using the key.
  services.backend.set_current_api_key(*key);
  services.session.clear_pending_signup();
  IssuedKey issued{*key, store_issued_key(services.credentials, *key)};
  return issued;
}

Result<Json> signup_status(const SetupServices& services, const SetupParams& params) {
  auto signup = resolve_signup(services.session, params);
  if (!signup) return signup.take_error();
  auto response = send_raw_request({services.backend,
                                    "GET",
                                    signup_path(signup->id),
                                    std::nullopt,
                                    {{"X-Claim-Secret", signup->claim_secret}},
                                    std::nullopt,
                                    services.cancel});
  if (!response) return response.take_error();
  if (!is_2xx(response->status)) return make_error(http_error_text("Sign-up status", *response));
  Json answer = json_or_null(response->body);

  const std::string* status = answer.is_object() ? string_member(answer, "status") : nullptr;
  // A missing status, or any status other than "PAID", returns the service's own answer with the
  // not-paid guidance added.
  if (status && *status == "PAID") {
    // A paid sign-up claims its key at once. If the claim fails, the whole status call fails
    // instead of reporting PAID.
    auto issued = issue_signup_api_key(services, *signup);
    if (!issued) return issued.take_error();
    Json paid = Json::object();
    paid["status"] = "PAID";
    auto credits = answer.find("credits");
    // `credits` is copied from the status answer when present and is null otherwise, so the paid
    // answer always has the member.
    paid["credits"] = credits != answer.end() ? *credits : Json(nullptr);
    Json rest = issued_key_answer(*issued);
    // The answer is built fresh, so members of the status answer other than status and credits are
    // not passed on.
    for (const auto& [key, value] : rest.items()) paid[key] = value;
    return paid;
  }
  // `add_to_answer` leaves a non-object body, such as an array, without the guidance.
  add_to_answer(answer, "next", kNotPaidNext);
  return answer;
}

// This runs the same resolve and claim as `signup_status` but skips the status request. An unpaid
// sign-up therefore surfaces as the 402 "Payment required" error.
Result<Json> request_signup_api_key(const SetupServices& services, const SetupParams& params) {
  auto signup = resolve_signup(services.session, params);
  if (!signup) return signup.take_error();
  auto issued = issue_signup_api_key(services, *signup);
  if (!issued) return issued.take_error();
  return issued_key_answer(*issued);
}

}  // namespace nv::tessary
