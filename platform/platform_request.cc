#include "platform/platform_request.h"

#include "common/text.h"

namespace nv::platform {

namespace {

constexpr const char* kNoKey =
    "No API key is set. Create one in your account and set it for the connector.";
constexpr const char* kKeyRejected =
    "The API key was not accepted. Check it, or create a new one in your account.";

}  // namespace

PlatformOutcome platform_request(const PlatformTools& tools, std::string_view method,
                                 std::string_view path, const std::optional<Json>& body) {
  const std::optional<std::string>& key = tools.api_key.get();
  if (!key) return PlatformFailure{kNoKey};
  if (!tools.client) return PlatformFailure{"The platform could not be reached: no HTTP client"};

  HttpRequest request;
  request.method = std::string(method);
  request.url = tools.base_url + "/mcp/v1" + std::string(path);
  // A key the client cannot send as a header value is refused by the send
  // itself, before anything reaches the network.
  request.headers.emplace_back("authorization", "Bearer " + *key);
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = to_compact(*body);
  }

  auto sent = tools.client->send(request);
  if (!sent.ok()) {
    return PlatformFailure{"The platform could not be reached: " + sent.error().one_line()};
  }
  const HttpResponse& response = sent.value();
  std::string text = utf8_lossy(response.body);

  if (response.status >= 200 && response.status <= 299) {
    auto parsed = parse_json(text);
    if (parsed.ok()) return std::move(parsed.value());
    return Json(std::move(text));
  }
  if (response.status == 401) return PlatformFailure{kKeyRejected};
  return PlatformFailure{"The platform answered " + std::to_string(response.status) + ": " + text};
}

mcp::ToolResult into_tool_result(const PlatformOutcome& outcome) {
  if (const auto* failure = std::get_if<PlatformFailure>(&outcome)) {
    return mcp::error_result(failure->message);
  }
  return mcp::json_result(std::get<Json>(outcome));
}

}  // namespace nv::platform
