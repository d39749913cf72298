// The arguments of `tessary_evaluate`: strict decoding of a call's arguments
// (exact messages, the `project` alias, null as absent) and the input schema
// the tool lists. Texts stay exactly as sent; the handler normalises.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace nv::tessary {

struct EvaluateParams {
  std::optional<std::string> context;  // also accepted as "project"
  std::string service;                 // required
  std::optional<std::string> design_folder;
  std::optional<std::string> base;
  std::optional<std::string> change_summary;
  std::optional<bool> sync_evidence;
  std::optional<bool> include_source;
  std::optional<std::string> save_to;
  std::optional<std::string> repo_path;
  std::optional<std::string> version;
  std::optional<bool> quote_only;  // none counts as false
  std::optional<std::string> passphrase;
};

// Keys are taken in order; unknown keys are skipped unread; the first
// failure is the message.
Result<EvaluateParams> decode_evaluate_params(const Json& args);

// The input schema as listed, built on first use, then shared.
const std::shared_ptr<const Json>& evaluate_params_schema();

}  // namespace nv::tessary
