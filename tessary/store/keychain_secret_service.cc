// The Keychain on the freedesktop Secret Service, through libsecret.
// Only its types and constants come from the headers: libsecret and GLib are
// loaded by the first keychain call, so a server that never remembers a
// passphrase never pays for them at start.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <mutex>

#include "common/shared_library.h"
#include "common/text.h"
#include "tessary/store/keychain.h"

namespace nv::tessary {

namespace {

const SecretSchema* passphrase_schema() {
  static const SecretSchema schema = {"tessary-mcp",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// libsecret would otherwise try to start a bus of its own (autolaunch), which
// must never happen from inside the server: only an existing session counts.
bool session_bus_reachable() {
  if (auto address = env_var("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
  auto runtime = env_var("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return false;
  struct stat info {};
  return ::stat((*runtime + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The server writes nothing but protocol to its streams: the libraries'
// own warnings (an unreachable service, a refused prompt) are dropped; the
// failures themselves come back as errors.
void drop_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// The library functions the keychain calls (GLib's found through libsecret,
// which depends on it). Plain pointers only, so it needs no destructor.
struct SecretApi {
  decltype(&::secret_password_lookup_sync) lookup = nullptr;
  decltype(&::secret_password_store_sync) store = nullptr;
  decltype(&::secret_password_clear_sync) clear = nullptr;
  decltype(&::secret_password_free) free_password = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_log_set_handler) log_set_handler = nullptr;
};

Status bind_secret(const SharedLibrary& library, SecretApi& api) {
  Status status;
  auto bind = [&](auto& target, const char* symbol) { library.bind(target, symbol, status); };
  bind(api.lookup, "secret_password_lookup_sync");
  bind(api.store, "secret_password_store_sync");
  bind(api.clear, "secret_password_clear_sync");
  bind(api.free_password, "secret_password_free");
  bind(api.error_free, "g_error_free");
  bind(api.log_set_handler, "g_log_set_handler");
  return status;
}

// Loads libsecret once, whoever comes first, and silences its logs before
// any call can make one. None when it cannot be loaded: the keychain then
// behaves as without a reachable Secret Service.
const SecretApi* secret_api() {
  static std::once_flag once;
  static SecretApi api;
  static bool loaded = false;
  std::call_once(once, [] {
    auto library = SharedLibrary::open("libsecret-1.so.0");
    if (!library.ok()) return;
    SecretApi bound;
    if (!bind_secret(*library, bound).ok()) return;
    for (const char* domain : {"libsecret", "GLib-GIO", "GLib-GObject", "GLib"}) {
      bound.log_set_handler(
          domain,
          static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
          drop_message, nullptr);
    }
    api = bound;
    loaded = true;
    // The handle is closed but the library stays loaded for good.
  });
  return loaded ? &api : nullptr;
}

struct ErrorDeleter {
  const SecretApi* api = nullptr;
  void operator()(GError* error) const { api->error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

class SecretServiceKeychain final : public Keychain {
 public:
  std::optional<std::string> keychain_get(const std::string& user) override {
    if (!session_bus_reachable()) return std::nullopt;
    const SecretApi* api = secret_api();
    if (api == nullptr) return std::nullopt;
    GError* raw_error = nullptr;
    gchar* secret = api->lookup(passphrase_schema(), nullptr, &raw_error, "service",
                                kKeychainService, "username", user.c_str(), nullptr);
    ErrorPtr error(raw_error, ErrorDeleter{api});
    if (secret == nullptr) return std::nullopt;
    std::string out(secret);
    api->free_password(secret);
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
  }

  Status keychain_set(const std::string& user, const std::string& secret) override {
    if (!session_bus_reachable()) {
      return make_error(
          "the keychain refused it: no Secret Service is reachable (no D-Bus session)");
    }
    const SecretApi* api = secret_api();
    if (api == nullptr) {
      return make_error(
          "the keychain refused it: no Secret Service is reachable (libsecret "
          "cannot be loaded)");
    }
    std::string label = user + "." + kKeychainService;
    GError* raw_error = nullptr;
    gboolean stored = api->store(passphrase_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 secret.c_str(), nullptr, &raw_error, "service", kKeychainService,
                                 "username", user.c_str(), nullptr);
    ErrorPtr error(raw_error, ErrorDeleter{api});
    if (!stored) {
      return make_error(std::string("the keychain refused it: ") +
                        (error && error->message ? error->message : "unknown failure"));
    }
    return {};
  }

  void keychain_delete(const std::string& user) override {
    if (!session_bus_reachable()) return;
    const SecretApi* api = secret_api();
    if (api == nullptr) return;
    GError* raw_error = nullptr;
    api->clear(passphrase_schema(), nullptr, &raw_error, "service", kKeychainService, "username",
               user.c_str(), nullptr);
    ErrorPtr error(raw_error, ErrorDeleter{api});
  }
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
  return std::make_shared<SecretServiceKeychain>();
}

}  // namespace nv::tessary
