// The one shared client of the Tessary service: the settings, the HTTP client
// with the Tessary user agent, and the mutex-guarded slot of the API key in use.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "common/result.h"
#include "tessary/service/settings.h"

namespace nv::tessary {

// "tessary-mcp/0.11.2 ({os}/{arch})" with the build's operating system and
// processor ("linux/x86_64" here); the User-Agent and X-Tessary-Client value.
const std::string& tessary_client_id();

class TessaryBackend {
 public:
  TessaryBackend(TessarySettings settings, std::shared_ptr<HttpClient> http);
  TessaryBackend(const TessaryBackend&) = delete;
  TessaryBackend& operator=(const TessaryBackend&) = delete;

  // As loaded at start; never changed afterwards (the key slot is separate).
  const TessarySettings& settings() const { return settings_; }
  const HttpClient& http() const { return *http_; }
  // The settings' api_url less its trailing slashes.
  std::string base_url() const { return base_url_of(settings_.api_url); }

  // A copy of the key in use, or none.
  std::optional<std::string> current_api_key() const;
  // Replaces the key in use; later requests send the new key.
  void set_current_api_key(std::string key) const;

 private:
  TessarySettings settings_;
  std::shared_ptr<HttpClient> http_;
  mutable std::mutex key_mutex_;
  mutable std::optional<std::string> current_key_;
};

// The backend with a new HTTP client carrying the Tessary user agent, its key
// slot seeded with the settings' key. Error: "building HTTP client" with the
// client's failure as its cause.
Result<std::shared_ptr<TessaryBackend>> build_tessary_backend(TessarySettings settings);

std::optional<std::string> current_api_key(const TessaryBackend& backend);
void set_current_api_key(const TessaryBackend& backend, std::string key);

}  // namespace nv::tessary
