/*
 * Routes a `tessary_setup` call to an action function by its ASCII-lowered name, and holds the
 * small rules the actions share: the unknown-action message, reading a required text argument and
 * adding a key to an answer.
 */
#include "tessary/setup/setup_dispatch.h"

#include <utility>

#include "common/text.h"
#include "tessary/setup/account_actions.h"
#include "tessary/setup/signup.h"

namespace nv::tessary {

std::string unknown_action_text(std::string_view lowered_action) {
  return "Unknown action `" + std::string(lowered_action) +
         "`. Use `signup_with_bitcoin`, `signup_status`, `create_account`, `request_api_key`, "
         "`buy_credits` or `purchase_status`.";
}

Result<Json> run_setup_action(const SetupServices& services, SetupParams params) {
  // Only ASCII letters fold: a blank or a non-ASCII look-alike must not
  // select an action by accident.
  std::string action = ascii_lower(params.action);
  // Comparisons are exact after folding, so " create_account" with a leading blank matches nothing
  // and reaches the unknown-action error.
  if (action == "signup_with_bitcoin") return signup_with_bitcoin(services, params);
  if (action == "signup_status") return signup_status(services, params);
  if (action == "create_account") return create_account(services, params);
  if (action == "request_api_key") return request_api_key(services, params);
  if (action == "buy_credits") return buy_credits(services, params);
  if (action == "purchase_status") return purchase_status(services, params);
  // The message echoes the lowered name, so "Buy_Credit" is reported as `buy_credit`.
  return make_error(unknown_action_text(action));
}

Result<std::string> required_text(const std::optional<std::string>& value, std::string_view name) {
  if (value) {
    std::string_view trimmed = trim(*value);
    // A value that trims to nothing counts as absent and gives the same error as a missing one.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return make_error("`" + std::string(name) +
                    "` is required for this action. Ask the user for it.");
}

void add_to_answer(Json& answer, std::string_view key, Json value) {
  if (answer.is_null()) answer = Json::object();
  // For an array, string or number the key is dropped, and the caller gets no sign that it was not
  // added.
  if (answer.is_object()) set_key(answer, key, std::move(value));
}

}  // namespace nv::tessary
