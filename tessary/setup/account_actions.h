// The `tessary_setup` actions for an e-mail account: creating it, fetching its
// API key by signing in (and always signing out again), and buying credits
// with a Bitcoin payment and following the purchase.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "tessary/setup/setup_dispatch.h"
#include "tessary/setup/setup_params.h"

namespace nv::tessary {

// Action `create_account`: registers the account; the service e-mails a
// verification link.
Result<Json> create_account(const SetupServices& services, const SetupParams& params);

// Action `request_api_key`: signs in and fetches the account's key, or, without
// login details and with a sign-up at hand, claims the sign-up's key.
Result<Json> request_api_key(const SetupServices& services, const SetupParams& params);

// Action `buy_credits`: starts a purchase of `credits` credits.
Result<Json> buy_credits(const SetupServices& services, const SetupParams& params);

// Action `purchase_status`: the state of a purchase, as the service gives it.
Result<Json> purchase_status(const SetupServices& services, const SetupParams& params);

}  // namespace nv::tessary
