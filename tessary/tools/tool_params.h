// The argument records of the Tessary tools: strict decoding of a call's
// arguments (exact messages, the `project` alias, null as absent) and the
// input schema each tool lists, built once and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "tessary/tools/interview_records.h"

namespace nv::tessary {

// Arguments of `tessary_next`.
struct NextParams {
  std::optional<std::string> context;  // also accepted as "project"
  std::vector<Observation> observations;
  std::vector<Answer> answers;
  std::optional<std::string> passphrase;
  std::optional<std::string> repo_path;
};

// Arguments of `tessary_model`.
struct ModelParams {
  std::optional<std::string> context;  // also accepted as "project"
  std::optional<std::string> passphrase;
  std::optional<std::string> repo_path;
};

// Arguments of `tessary_submit`.
struct SubmitParams {
  std::optional<std::string> context;  // also accepted as "project"
  std::vector<Fact> facts;             // required
  std::optional<uint64_t> if_match;    // the model version
  std::optional<std::string> passphrase;
  std::optional<std::string> repo_path;
};

// Arguments of `tessary_contexts` (not the platform family's record).
struct ContextsParams {
  std::optional<std::string> action;   // the handler treats none as "list"
  std::optional<std::string> context;  // also accepted as "project"
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> passphrase;
  std::optional<bool> chosen_by_user;
  std::optional<std::string> repo_path;
};

// Decoders. `args` is the call's arguments object (absent arguments are
// passed as an empty object). Keys are taken in order; unknown keys are
// skipped unread; the first failure is the message.
Result<NextParams> decode_next_params(const Json& args);
Result<ModelParams> decode_model_params(const Json& args);
Result<SubmitParams> decode_submit_params(const Json& args);
Result<ContextsParams> decode_contexts_params(const Json& args);

// Input schemas as listed: root keys "type", "properties", "required" (when
// any), "$defs" (when any), "$schema". Built on first use, then shared.
const std::shared_ptr<const Json>& next_params_schema();
const std::shared_ptr<const Json>& model_params_schema();
const std::shared_ptr<const Json>& submit_params_schema();
const std::shared_ptr<const Json>& contexts_params_schema();

}  // namespace nv::tessary
