// The arguments of `tessary_setup`: strict decoding of a call's arguments
// and the input schema the tool lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace nv::tessary {

// Arguments of `tessary_setup`. Nothing is trimmed or checked here; each
// action checks what it uses.
struct SetupParams {
  std::string action;  // required
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> phone;
  std::optional<std::string> turnstile_token;
  std::optional<bool> replace_existing;
  std::optional<uint32_t> credits;
  std::optional<std::string> purchase;
  std::optional<std::string> signup;
  std::optional<std::string> claim_secret;
};

// Keys are taken in order; unknown keys are skipped unread; the first failure
// is the message.
Result<SetupParams> decode_setup_params(const Json& args);

// The input schema as listed, built on first use, then shared.
const std::shared_ptr<const Json>& setup_params_schema();

}  // namespace nv::tessary
