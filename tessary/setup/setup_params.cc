/*
 * Turns a call's argument object into `SetupParams` through a table of field readers, each of
 * which writes straight into one member. It also builds the JSON input schema the tool lists. The
 * schema names the same eleven properties the decoder reads. It is built once, inside a
 * function-local static, and every call hands back the same shared pointer.
 */
#include "tessary/setup/setup_params.h"

#include <array>

#include "mcp/args.h"
#include "mcp/schema.h"

namespace nv::tessary {

Result<SetupParams> decode_setup_params(const Json& args) {
  SetupParams p;
  // Each field's reader writes into `p` by reference, so `p` must outlive the `read_record` call
  // below.
  std::array<mcp::Field, 11> fields = {
      mcp::string_field("action", p.action),
      mcp::optional_string_field("username", p.username),
      mcp::optional_string_field("email", p.email),
      mcp::optional_string_field("password", p.password),
      mcp::optional_string_field("phone", p.phone),
      mcp::optional_string_field("turnstile_token", p.turnstile_token),
      mcp::optional_bool_field("replace_existing", p.replace_existing),
      mcp::Field{"credits", "", false,
                 [&](const Json& v) { return mcp::read_opt_u32(v, p.credits); }},
      mcp::optional_string_field("purchase", p.purchase),
      mcp::optional_string_field("signup", p.signup),
      mcp::optional_string_field("claim_secret", p.claim_secret),
  };
  auto status = mcp::read_record(args, fields, "struct SetupParams", false);
  // On failure the partly filled `p` is discarded and only the error travels back.
  if (!status) return std::move(status).take_error();
  return p;
}

const std::shared_ptr<const Json>& setup_params_schema() {
  // The lambda is invoked immediately on the first call. C++ runs a function-local static's
  // initialisation once, even with concurrent callers, and every later call returns that same
  // pointer.
  static const std::shared_ptr<const Json> schema = [] {
    Json properties = Json::object();
    Json action = Json::object();
    action["type"] = "string";
    action["description"] =
        "What to do. With no account yet and no email: `signup_with_bitcoin`, then "
        "`signup_status`. With an email: \n`create_account`, then `request_api_key`. "
        "`request_api_key` with no login details asks for the pay-first account's key: the key "
        "once paid, 402 until then. With an account: `buy_credits`, then `purchase_status`.";
    // Only `action` is built by hand, as a plain string property. Every other property goes
    // through the optional-property helpers.
    properties["action"] = std::move(action);
    properties["username"] = mcp::optional_string_property(
        "`create_account`, `request_api_key`: the account's username (or its email, if no "
        "username was chosen).");
    properties["email"] = mcp::optional_string_property(
        "`create_account`: the account's email; a verification link is sent to it. "
        "`request_api_key`: may be used\nin place of `username`.");
    properties["password"] = mcp::optional_string_property(
        "`create_account`, `request_api_key`: the account password (8-20 characters, at least one "
        "special\ncharacter). Ask the user to choose it; it is sent once and never stored.");
    properties["phone"] = mcp::optional_string_property("`create_account`: optional phone number.");
    properties["turnstile_token"] = mcp::optional_string_property(
        "`create_account`: the Cloudflare Turnstile token, when the server requires one. Only a "
        "person in a browser\ncan produce it; if sign-up is refused for lack of it, send the user "
        "to the Tessary web app to sign up.");
    properties["replace_existing"] = mcp::optional_bool_property(
        "`request_api_key`: true to revoke the account's current key and issue a new one. Anything "
        "using the old key\nstops working, so only set it when the user has said so.");
    // The "uint32" format matches the decoder's `read_opt_u32`. The 1 to 10000 range for
    // `buy_credits` is only told to the agent here; decoding accepts any uint32.
    properties["credits"] = mcp::optional_uint_property(
        "uint32",
        "`signup_with_bitcoin`: optional. The first payment must be worth at least 20 USD, which "
        "is "
        "what is invoiced when\nthis is left out. It is a minimum, not a price: a Bitcoin payment "
        "of more buys more credits (at the credit rate,\nrounded down to whole credits). "
        "`buy_credits`: how many credits to buy (1 to 10000).");
    properties["purchase"] = mcp::optional_string_property(
        "`purchase_status`: the `purchaseId` that `buy_credits` returned.");
    properties["signup"] = mcp::optional_string_property(
        "`signup_status`: the `signupId` and `claim_secret` that `signup_with_bitcoin` returned. "
        "Both are remembered\nfor this session, so they are only needed after a restart.");
    // Covered by the description of `signup`.
    properties["claim_secret"] = mcp::optional_string_property();
    // `action` is the only entry of the required list, matching the decoder, where it is the only
    // non-optional field.
    return std::make_shared<const Json>(
        mcp::object_schema(std::move(properties), Json::array({"action"})));
  }();
  return schema;
}

}  // namespace nv::tessary
