#include "src/serve.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/atomic_file.h"
#include "common/text.h"
#include "mcp/server.h"
#include "src/ending_signals.h"
#include "src/host.h"
#include "tessary/service/backend.h"
#include "tessary/service/settings.h"
#include "tessary/store/context_choices.h"
#include "tessary/store/credential_store.h"
#include "tessary/tessary_tools.h"

namespace nv {

namespace {

// The services' default endpoints; the Tessary one sits with its settings.
constexpr const char* kDefaultPlatformApiUrl = "https://api.norvane.com/apps/platform/api";
constexpr const char* kDefaultHalvornApiUrl = "https://api.norvane.com/apps/halvorn/api";

// A key variable counts when it is set, valid UTF-8 and not blank; its value
// is used untrimmed.
std::optional<std::string> usable_key_variable(const char* name) {
  auto value = env_var(name);
  if (!value || !is_valid_utf8(*value) || is_blank(*value)) return std::nullopt;
  return value;
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Builds an HTTP client for a family or ends the process: without one the
// family cannot work at all.
std::shared_ptr<HttpClient> family_client_or_die() {
  auto client = HttpClient::create();
  if (!client) {
    std::string text = "fatal: cannot create the HTTP client: " + client.error().one_line() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(client).value();
}

}  // namespace

std::optional<std::string> read_key_file() {
  std::filesystem::path path;
  if (auto file = env_var("TESSARY_API_KEY_FILE")) {
    path = *file;
  } else if (auto home = env_var("HOME")) {
    path = std::filesystem::path(*home) / ".config/tessary/api-key";
  } else {
    return std::nullopt;
  }
  auto contents = read_file(path);
  if (!contents || !is_valid_utf8(*contents)) return std::nullopt;
  std::string key(trim(*contents));
  if (key.empty()) return std::nullopt;
  return key;
}

// The key of the platform and Halvorn families. Settled at once unless it is
// the stored account's, which may still be being read.
Settled<std::optional<std::string>> resolve_api_key(const tessary::TessarySettings& settings,
                                                    const Settled<tessary::StoredAccount>& stored) {
  if (auto key = usable_key_variable("PLATFORM_API_KEY")) return key;
  if (auto key = usable_key_variable("TESSARY_API_KEY")) return key;
  if (settings.api_key) return settings.api_key;
  // A load error is dropped here: the Tessary tools report it.
  return stored.then([](const tessary::StoredAccount& account) -> std::optional<std::string> {
    if (!account || !account->has_value()) return std::nullopt;
    return (*account)->api_key;
  });
}

std::string service_base_url(const char* variable, const char* default_url) {
  auto value = env_var(variable);
  if (value && is_valid_utf8(*value)) return *value;
  return default_url;
}

Status serve_stdio() {
  // First, while this is the only thread: every thread started from here on
  // has the ending signals blocked and leaves them to the one that takes them.
  take_ending_signals();
  tessary::TessarySettings settings = tessary::load_tessary_settings();
  if (!settings.api_key) settings.api_key = read_key_file();
  auto credentials = tessary::open_credential_store(settings.api_url);
  // Read once for every family that may adopt it, and only when no key was
  // configured (with one, neither family looks at the store). With
  // credentials.enc the read runs beside the handshake: initialize, ping and
  // tools/list need nothing from it, and the calls that do wait for it.
  Settled<tessary::StoredAccount> stored = settings.api_key
                                               ? tessary::StoredAccount(std::nullopt)
                                               : tessary::read_stored_account(credentials);
  Settled<std::optional<std::string>> family_key = resolve_api_key(settings, stored);
  std::string platform_url = service_base_url("PLATFORM_API_URL", kDefaultPlatformApiUrl);
  std::string halvorn_url = service_base_url("HALVORN_API_URL", kDefaultHalvornApiUrl);
  auto contexts = tessary::load_context_choices();

  // Request threads still running when the input ends are abandoned, so the
  // host must outlive this function: the process ends right after it.
  auto server = std::make_unique<ConnectorServer>();
  server->platform.client = family_client_or_die();
  server->platform.base_url = strip_trailing_slashes(platform_url);
  server->platform.api_key = family_key;
  server->platform.contexts = contexts;
  server->halvorn.client = family_client_or_die();
  server->halvorn.base_url = strip_trailing_slashes(halvorn_url);
  server->halvorn.api_key = family_key;

  auto backend = tessary::build_tessary_backend(std::move(settings));
  if (!backend) return backend.take_error();
  server->tessary = tessary::new_tessary_tools(std::move(backend).value(), std::move(credentials),
                                               contexts, stored);
  return mcp::serve(*server.release());
}

}  // namespace nv
