#include "halvorn/halvorn_request.h"

#include <string>

#include "common/text.h"

namespace nv::halvorn {

namespace {

constexpr const char* kNoKey =
    "No API key is set. Sign in to your account and create one, then set it for the connector.";
constexpr const char* kKeyRejected =
    "The API key was not accepted. Check it, or create a new one in your account.";

// The client's failures name their kind first when the request went out; the
// agent is told that kind and the URL it was for. Anything else is a request
// that could not be built (no usable URL, a key that is not a valid header
// value), which nothing reached the network with.
std::string send_failure_text(const Error& error, const std::string& url) {
  std::string text = error.one_line();
  for (const char* kind : {"error sending request", "error following redirect"}) {
    if (std::string_view(text).starts_with(kind))
      return std::string(kind) + " for url (" + url + ")";
  }
  return "builder error";
}

}  // namespace

mcp::ToolResult halvorn_request(const HalvornTools& tools, std::string_view method,
                                std::string_view path) {
  const std::optional<std::string>& key = tools.api_key.get();
  if (!key) return mcp::error_result(kNoKey);
  if (!tools.client) return mcp::error_result("Halvorn could not be reached: no HTTP client");

  HttpRequest request;
  request.method = std::string(method);
  request.url = tools.base_url + "/mcp/v1/halvorn" + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + *key);

  auto sent = tools.client->send(request);
  if (!sent.ok()) {
    return mcp::error_result("Halvorn could not be reached: " +
                             send_failure_text(sent.error(), request.url));
  }
  const HttpResponse& response = sent.value();
  int status = response.status;
  if (status == 204) {
    Json none = Json::object();
    none["none"] = true;
    return mcp::json_result(none);
  }
  std::string text = utf8_lossy(response.body);
  if (status >= 200 && status <= 299) {
    auto parsed = parse_json(text);
    if (parsed.ok()) return mcp::json_result(parsed.value());
    return mcp::json_result(Json(std::move(text)));
  }
  if (status == 401) return mcp::error_result(kKeyRejected);
  return mcp::error_result("Halvorn answered " + std::to_string(status) + ": " + text);
}

}  // namespace nv::halvorn
