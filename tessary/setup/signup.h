// The pay-first road of `tessary_setup`: a sign-up paid in Bitcoin, following
// it until it is paid, and claiming, adopting and storing the new account's
// API key with the sign-up's ID and claim secret.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "tessary/setup/setup_dispatch.h"
#include "tessary/setup/setup_params.h"

namespace nv::tessary {

// The "inUse" text of every answer that carries a newly issued key.
extern const char* const kKeyInUseText;

// Action `signup_with_bitcoin`: starts a sign-up, remembers it for the session
// and stores it; the answer is the service's, with the claim secret removed
// once it is stored safely.
Result<Json> signup_with_bitcoin(const SetupServices& services, const SetupParams& params);

// Action `signup_status`: the sign-up's state; once paid, the issued key.
Result<Json> signup_status(const SetupServices& services, const SetupParams& params);

// The branch of `request_api_key` that claims the key of a pending sign-up.
Result<Json> request_signup_api_key(const SetupServices& services, const SetupParams& params);

// Which sign-up a call means: the `signup` and `claim_secret` arguments, each
// falling back to the session's pending sign-up. The ID must read as a UUID.
struct SignupRef {
  std::string id;
  std::string claim_secret;
};
Result<SignupRef> resolve_signup(SessionState& session, const SetupParams& params);

// True for a UUID in one of its textual forms: 32 hex digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, or "urn:uuid:" (any case) before it.
bool is_uuid_text(std::string_view text);

// Fetches the key of a paid sign-up, makes it the current key, forgets the
// session's pending sign-up and stores the key.
struct IssuedKey {
  std::string key;
  Json storage_report;  // {"stored", "encrypted"} or {"storageWarning"}
};
Result<IssuedKey> issue_signup_api_key(const SetupServices& services, const SignupRef& signup);

// Stores `key` as this base URL's API key; never fails: the report says
// where it went ({"stored": path, "encrypted": bool}) or why it did not
// ({"storageWarning": text}).
Json store_issued_key(CredentialStore& credentials, const std::string& key);

// Appends the members of `report` to `answer`, in their order.
void append_report(Json& answer, const Json& report);

}  // namespace nv::tessary
