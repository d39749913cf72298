/*
 * Holds the one shared service client: the build-stamped client identifier, the settings, the HTTP
 * client, and the API key slot that requests read and the setup actions replace. The key sits
 * behind a mutex so a reader and a writer on different threads never race, and readers always get
 * a copy.
 */
#include "tessary/service/backend.h"

#include "common/build_platform.h"

namespace nv::tessary {

const std::string& tessary_client_id() {
  // Built once, on the first call, by thread-safe static initialisation, and returned by reference
  // after that.
  static const std::string id =
      std::string("tessary-mcp/0.11.2 (") + kBuildOs + "/" + kBuildArch + ")";
  return id;
}

TessaryBackend::TessaryBackend(TessarySettings settings, std::shared_ptr<HttpClient> http)
    : settings_(std::move(settings)), http_(std::move(http)), current_key_(settings_.api_key) {}

std::optional<std::string> TessaryBackend::current_api_key() const {
  std::lock_guard lock(key_mutex_);
  return current_key_;
}

void TessaryBackend::set_current_api_key(std::string key) const {
  std::lock_guard lock(key_mutex_);
  current_key_ = std::move(key);
}

Result<std::shared_ptr<TessaryBackend>> build_tessary_backend(TessarySettings settings) {
  auto http = HttpClient::create(tessary_client_id());
  if (!http.ok()) return Error("building HTTP client", {http.error().one_line()});
  return std::make_shared<TessaryBackend>(std::move(settings), std::move(http.value()));
}

std::optional<std::string> current_api_key(const TessaryBackend& backend) {
  return backend.current_api_key();
}

void set_current_api_key(const TessaryBackend& backend, std::string key) {
  backend.set_current_api_key(std::move(key));
}

}  // namespace nv::tessary
