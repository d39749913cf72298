#include "halvorn/halvorn_request.h"

#include <string>
#include <string_view>

#include "common/service_request.h"

namespace nv::halvorn {

namespace {

constexpr const char* kNoKey =
    "No API key is set. Sign in to your account and create one, then set it for the connector.";
constexpr PassThroughTexts kTexts{
    .key_rejected = "The API key was not accepted. Check it, or create a new one in your account.",
    .answered = "Halvorn answered ",
};

// The agent is told the kind of failure and the URL it was for, nothing of the
// transport's own words. A cancelled call counts as a failed send. Anything
// else is a request that could not be built (no usable URL, a key that is not
// a valid header value), which nothing reached the network with.
std::string unreachable(const Error& error, const std::string& url) {
  std::string_view kind;
  switch (error.kind) {
    case ErrorKind::kSendFailed:
    case ErrorKind::kCancelled:
      kind = "error sending request";
      break;
    case ErrorKind::kRedirectFailed:
      kind = "error following redirect";
      break;
    case ErrorKind::kOther:
      break;
  }
  if (kind.empty()) return "Halvorn could not be reached: builder error";
  return "Halvorn could not be reached: " + std::string(kind) + " for url (" + url + ")";
}

}  // namespace

mcp::ToolResult halvorn_request(const HalvornTools& tools, std::string_view method,
                                std::string_view path, const CancelToken& cancel) {
  const std::optional<std::string>& key = tools.api_key.get();
  if (!key) return mcp::error_result(kNoKey);
  if (!tools.client) return mcp::error_result("Halvorn could not be reached: no HTTP client");

  HttpRequest request;
  request.method = std::string(method);
  request.url = tools.base_url + "/mcp/v1/halvorn" + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + *key);
  request.cancel = &cancel;

  auto answer = send_service_request(*tools.client, request, unreachable);
  if (!answer.ok()) return mcp::error_result(answer.error().message);
  if (answer->status == 204) {
    Json none = Json::object();
    none["none"] = true;
    return mcp::json_result(none);
  }
  auto value = pass_through_value(answer.value(), kTexts);
  if (!value.ok()) return mcp::error_result(value.error().message);
  return mcp::json_result(value.value());
}

}  // namespace nv::halvorn
