/*
 * Sends one authenticated call to the platform's API and reduces the answer to JSON or a failure
 * text, then turns either into a tool result. The key and client checks come first, so a missing
 * key never reaches the network. Transport failures are phrased by unreachable, and answers the
 * platform gave are judged with the pass-through texts.
 */
#include "platform/platform_request.h"

#include "common/service_request.h"

namespace nv::platform {

namespace {

constexpr const char* kNoKey =
    "No API key is set. Create one in your account and set it for the connector.";
constexpr PassThroughTexts kTexts{
    .key_rejected = "The API key was not accepted. Check it, or create a new one in your account.",
    .answered = "The platform answered ",
};

// The second argument is ignored; only the error's one-line form reaches the user.
std::string unreachable(const Error& error, const std::string&) {
  return "The platform could not be reached: " + error.one_line();
}

}  // namespace

PlatformOutcome platform_request(const PlatformTools& tools, std::string_view method,
                                 std::string_view path, const std::optional<Json>& body,
                                 const CancelToken& cancel) {
  const std::optional<std::string>& key = tools.api_key.get();
  if (!key) return PlatformFailure{kNoKey};
  if (!tools.client) return PlatformFailure{"The platform could not be reached: no HTTP client"};

  HttpRequest request;
  request.method = std::string(method);
  // Every path is placed under /mcp/v1: a base URL B and "/account" give B + "/mcp/v1/account".
  request.url = tools.base_url + "/mcp/v1" + std::string(path);
  // A key the client cannot send as a header value is refused by the send
  // itself, before anything reaches the network.
  request.headers.emplace_back("authorization", "Bearer " + *key);
  if (body) set_json_body(request, *body, "content-type");
  // The request holds only a pointer to the token, which stays valid because the send completes
  // before this function returns.
  request.cancel = &cancel;

  auto answer = send_service_request(*tools.client, request, unreachable);
  if (!answer.ok()) return PlatformFailure{answer.error().message};
  auto value = pass_through_value(answer.value(), kTexts);
  if (!value.ok()) return PlatformFailure{value.error().message};
  return std::move(value).value();
}

mcp::ToolResult into_tool_result(const PlatformOutcome& outcome) {
  // Failures become error results carrying their text unchanged; answers become compact JSON text
  // with the error flag cleared.
  if (const auto* failure = std::get_if<PlatformFailure>(&outcome)) {
    return mcp::error_result(failure->message);
  }
  return mcp::json_result(std::get<Json>(outcome));
}

}  // namespace nv::platform
