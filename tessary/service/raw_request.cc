/*
 * Sends account requests to any path under the base URL and turns a failed answer into one line of
 * text. send_raw_request adds only the client and request-identifier headers itself; the bearer,
 * extra headers and body come from the caller. Any whole answer comes back with its status for the
 * caller to judge. http_error_text reads code, message and details from a JSON body.
 */
#include "tessary/service/raw_request.h"

#include "common/service_request.h"
#include "common/text.h"
#include "common/uuid.h"
#include "tessary/service/api_request.h"

namespace nv::tessary {

Result<RawResponse> send_raw_request(const RawRequest& request) {
  try {
    auto request_id = new_uuid_v4();
    if (!request_id.ok()) {
      return make_error("could not create a request identifier: " + request_id.error().message);
    }
    HttpRequest http{request.method,
                     request.backend.base_url() + request.path,
                     {},
                     std::nullopt,
                     request.cancel};
    // Caller headers are appended after these two and never replace them here.
    http.headers.emplace_back("X-Tessary-Client", tessary_client_id());
    http.headers.emplace_back("X-Request-Id", std::move(*request_id));
    if (request.bearer) http.headers.emplace_back("Authorization", "Bearer " + *request.bearer);
    for (const auto& header : request.headers) http.headers.push_back(header);
    if (request.body) set_json_body(http, *request.body);
    auto answer = send_service_request(request.backend.http(), http, could_not_reach_tessary);
    if (!answer.ok()) return answer.take_error();
    // The status is narrowed to 16 bits, and the body is taken through text().
    return RawResponse{static_cast<uint16_t>(answer->status), answer->text()};
  } catch (const std::exception& e) {
    return make_error(std::string("could not reach Tessary: ") + e.what());
  }
}

std::string http_error_text(std::string_view title, const RawResponse& response) {
  Json value = json_or_null(response.body);
  std::string message = "request failed";
  std::string code;
  if (value.is_object()) {
    if (const std::string* found = string_member(value, "message")) message = *found;
    if (const std::string* found = string_member(value, "code")) code = *found;
  }
  std::string text =
      std::string(title) + ": " + std::to_string(response.status) + " " + code + " " + message;
  // Example: with no code, "Sign-in failed: 401  bad password" becomes "Sign-in failed: 401 bad
  // password"; doubled blanks inside the message are folded too.
  text = replace_all(text, "  ", " ");
  if (value.is_object()) {
    if (auto details = value.find("details");
        details != value.end() && details->is_object() && !details->empty()) {
      text += " details: " + to_compact(*details);
    }
  }
  return text;
}

}  // namespace nv::tessary
