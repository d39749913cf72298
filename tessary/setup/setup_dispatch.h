// `tessary_setup`: picks one of its six account actions by name and holds the
// rules those actions share (required arguments, reading an answer body,
// adding a key to an answer). Sends nothing to the agent itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "common/json.h"
#include "common/result.h"
#include "tessary/setup/setup_params.h"

namespace nv::tessary {

class TessaryBackend;
class SessionState;
class CredentialStore;

// What an action works with, all shared by the tool server, and the call it
// runs for.
struct SetupServices {
  TessaryBackend& backend;
  SessionState& session;
  CredentialStore& credentials;
  const CancelToken* cancel = nullptr;  // the call's; its requests stop on it
};

// Runs the action `params.action` names (ASCII letters compared without
// case, nothing trimmed). The value is the action's answer for the agent; the
// error's message is the failure text the agent sees.
Result<Json> run_setup_action(const SetupServices& services, SetupParams params);

// "Unknown action `{action}`. Use ..." for an action that names none of the six.
std::string unknown_action_text(std::string_view lowered_action);

// A required text argument, trimmed; absent or blank gives
// "`{name}` is required for this action. Ask the user for it."
Result<std::string> required_text(const std::optional<std::string>& value, std::string_view name);

// Sets `key` on an answer: an object keeps an existing key in its place, a new
// key goes last; null becomes an object holding only the key. Any other value
// cannot hold a key and is left as it is.
void add_to_answer(Json& answer, std::string_view key, Json value);

}  // namespace nv::tessary
