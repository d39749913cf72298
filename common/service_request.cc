/*
 * Sends a family's request once and reads the answer's body as JSON. A body that is not exactly
 * one JSON value becomes null or the body text as a JSON string.
 */
#include "common/service_request.h"

#include <utility>

#include "common/text.h"

namespace nv {

namespace {

Json json_or_text(std::string text) {
  auto parsed = parse_json(text);
  if (parsed.ok()) return std::move(parsed.value());
  // Plain text or an empty body fails to parse and is kept as a JSON string holding the text.
  return Json(std::move(text));
}

}  // namespace

std::string ServiceAnswer::text() const {
  return utf8_lossy(body);
}

Result<ServiceAnswer> send_service_request(const HttpClient& client, const HttpRequest& request,
                                           UnreachableText unreachable) {
  auto sent = client.send(request);
  // The client's error kind is kept, so callers can still tell a cancellation from a failed send;
  // only the message becomes the family's text.
  if (!sent.ok()) return Error(sent.error().kind, unreachable(sent.error(), request.url));
  return ServiceAnswer{sent->status, std::move(sent->body)};
}

void set_json_body(HttpRequest& request, const Json& body, std::string_view header_name) {
  request.headers.emplace_back(std::string(header_name), "application/json");
  request.body = to_compact(body);
}

Json json_or_null(std::string_view body) {
  auto parsed = parse_json(body);
  return parsed.ok() ? std::move(parsed.value()) : Json();
}

Result<Json> pass_through_value(const ServiceAnswer& answer, const PassThroughTexts& texts) {
  std::string text = answer.text();
  if (answer.is_success()) return json_or_text(std::move(text));
  if (answer.status == 401) return make_error(std::string(texts.key_rejected));
  return make_error(std::string(texts.answered) + std::to_string(answer.status) + ": " + text);
}

}  // namespace nv
