// The one way the Tessary tools call the Tessary API under "{base}/mcp/v1":
// the bearer key and client headers go with every request, and the answer
// becomes a JSON value or a BackendError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/cancellation.h"
#include "common/json.h"
#include "common/service_request.h"
#include "tessary/service/backend.h"

namespace nv::tessary {

struct ApiRequest {
  const TessaryBackend& backend;
  std::string method;  // "GET", "POST"
  std::string path;    // begins with "/", appended to "/mcp/v1" unchanged (query included)
  std::optional<Json> body = std::nullopt;  // never sent with GET
  std::optional<std::string> passphrase =
      std::nullopt;                                 // X-Architecture-Passphrase, even when empty
  std::optional<uint64_t> if_match = std::nullopt;  // If-Match, in decimal
  bool idempotent = false;                          // adds an Idempotency-Key
  const CancelToken* cancel = nullptr;              // the call's; aborts the transfer
};

struct BackendError {
  enum class Kind { kPassphraseRequired, kPassphraseIncorrect, kMessage };
  Kind kind = Kind::kMessage;
  std::string message;  // only for kMessage

  static BackendError passphrase_required() { return {Kind::kPassphraseRequired, {}}; }
  static BackendError passphrase_incorrect() { return {Kind::kPassphraseIncorrect, {}}; }
  static BackendError text(std::string message) { return {Kind::kMessage, std::move(message)}; }
  bool operator==(const BackendError&) const = default;
};

// The answer's JSON value (null for an empty or non-JSON body), or the error.
class ApiOutcome {
 public:
  ApiOutcome(Json value) : v_(std::move(value)) {}
  ApiOutcome(BackendError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  const Json& value() const& { return std::get<0>(v_); }
  Json& value() & { return std::get<0>(v_); }
  Json&& value() && { return std::get<0>(std::move(v_)); }
  const BackendError& error() const { return std::get<1>(v_); }

 private:
  std::variant<Json, BackendError> v_;
};

inline constexpr const char* kNoApiKeyText =
    "No Tessary API key is set. Call `tessary_setup` to create an account and get one, or set "
    "TESSARY_API_KEY.";

// "/projects/{id}{rest}" with the ID written as one percent-encoded path
// segment, so no ID can reach another endpoint.
std::string project_api_path(std::string_view project_id, std::string_view rest);

// Sends one request (no retry, no time limit) with the current API key.
// Never throws; every failure is a BackendError, an answer that broke off and
// a cancelled call included ("could not reach Tessary: ...").
ApiOutcome send_api_request(const ApiRequest& request);

// "could not reach Tessary: {error}", the text of both Tessary requests when
// no whole answer arrives.
std::string could_not_reach_tessary(const Error& error, const std::string& url);

// The error of a non-2xx answer with this status and body value.
BackendError api_error_from_answer(int status, const Json& value);

}  // namespace nv::tessary
