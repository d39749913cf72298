/*
 * Builds and sends the service's API requests under "/mcp/v1" and turns each answer into a JSON
 * value or a BackendError. send_api_request reads the key once, stamps a fresh request identifier
 * (and an idempotency key when asked), adds the optional passphrase, If-Match value and body, and
 * hands the request to send_service_request. A non-2xx answer goes through api_error_from_answer,
 * which gives the two passphrase codes their own kinds and folds every other failure into one line
 * of text. project_api_path keeps a project ID inside a single path segment.
 */
#include "tessary/service/api_request.h"

#include "common/text.h"
#include "common/uuid.h"

namespace nv::tessary {

// The URL argument is ignored, so the text never carries the endpoint; the function is passed as
// the failure-text callback of send_service_request.
std::string could_not_reach_tessary(const Error& error, const std::string&) {
  return "could not reach Tessary: " + error.one_line();
}

BackendError api_error_from_answer(int status, const Json& value) {
  std::string code;
  std::string message = "request failed";
  if (value.is_object()) {
    if (const std::string* found = string_member(value, "code")) code = *found;
    if (const std::string* found = string_member(value, "message")) message = *found;
    // Any status with one of these codes becomes the bare passphrase kind, so its message, retry
    // hint and details are dropped.
    if (code == "PASSPHRASE_REQUIRED") return BackendError::passphrase_required();
    if (code == "PASSPHRASE_INCORRECT") return BackendError::passphrase_incorrect();
  }
  // Example: status 503 with no body gives "Tessary returned 503 {phrase} : request failed",
  // because the empty code leaves one blank before the colon.
  std::string phrase = reason_phrase(status);
  std::string text = "Tessary returned " + std::to_string(status) + " " +
                     (phrase.empty() ? "<unknown status code>" : phrase) + " " + code + ": " +
                     message;
  if (value.is_object()) {
    if (auto retry = value.find("retryAfterSeconds"); retry != value.end()) {
      // Only a whole non-negative number of seconds: 5.0, -1 and "5" add nothing.
      if (retry->is_number_unsigned()) {
        text += " (retry after " + std::to_string(retry->get<uint64_t>()) + "s)";
      } else if (retry->is_number_integer() && retry->get<int64_t>() >= 0) {
        text += " (retry after " + std::to_string(retry->get<int64_t>()) + "s)";
      }
    }
    if (auto details = value.find("details");
        details != value.end() && details->is_object() && !details->empty()) {
      text += " details: " + to_compact(*details);
    }
  }
  return BackendError::text(std::move(text));
}

ApiOutcome send_api_request(const ApiRequest& request) {
  try {
    std::string url = request.backend.base_url() + "/mcp/v1" + request.path;
    auto key = request.backend.current_api_key();  // read once
    // Without a key nothing is sent, and the caller gets the setup hint as its error.
    if (!key) return BackendError::text(kNoApiKeyText);

    // A request is never sent without its identifier.
    auto request_id = new_uuid_v4();
    if (!request_id.ok()) {
      return BackendError::text("could not create a request identifier: " +
                                request_id.error().message);
    }
    HttpRequest http{request.method, std::move(url), {}, std::nullopt, request.cancel};
    http.headers.emplace_back("Authorization", "Bearer " + *key);
    http.headers.emplace_back("X-Tessary-Client", tessary_client_id());
    http.headers.emplace_back("X-Request-Id", std::move(*request_id));
    if (request.passphrase)
      http.headers.emplace_back("X-Architecture-Passphrase", *request.passphrase);
    // The idempotency key is a second, independent UUID; failing to make it aborts the request
    // just as the request identifier's failure does.
    if (request.idempotent) {
      auto idempotency_key = new_uuid_v4();
      if (!idempotency_key.ok()) {
        return BackendError::text("could not create a request identifier: " +
                                  idempotency_key.error().message);
      }
      http.headers.emplace_back("Idempotency-Key", std::move(*idempotency_key));
    }
    if (request.if_match) http.headers.emplace_back("If-Match", std::to_string(*request.if_match));
    if (request.method != "GET" && request.body) set_json_body(http, *request.body);

    auto answer = send_service_request(request.backend.http(), http, could_not_reach_tessary);
    if (!answer.ok()) return BackendError::text(answer.error().message);
    // Parsed before the status check, so a 2xx answer with an empty or non-JSON body succeeds with
    // a null value instead of failing.
    Json value = json_or_null(answer->body);
    if (answer->is_success()) return value;
    return api_error_from_answer(answer->status, value);
  } catch (const std::exception& e) {
    // Running out of memory mid-request still ends as a value, not a crash.
    return BackendError::text(std::string("could not reach Tessary: ") + e.what());
  }
}

std::string project_api_path(std::string_view project_id, std::string_view rest) {
  return "/projects/" + percent_encode_segment(project_id) + std::string(rest);
}

}  // namespace nv::tessary
