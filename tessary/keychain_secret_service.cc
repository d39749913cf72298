// The Keychain on the freedesktop Secret Service, through libsecret.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <mutex>

#include "common/text.h"
#include "tessary/keychain.h"

namespace nv::tessary {

namespace {

// Items match on the service and username attributes alone, not on the schema name; the null entry
// ends the attribute list, and the static storage keeps the returned pointer valid for every later
// call.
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
  // A non-empty session address is taken as reachable without probing it; otherwise the default
  // socket at $XDG_RUNTIME_DIR/bus must exist and be a socket.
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

void silence_library_logs() {
  // The handlers go in once per process, however many keychains are created.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* domain : {"libsecret", "GLib-GIO", "GLib-GObject", "GLib"}) {
      // The flags cover every level plus the fatal and recursion bits, so even a fatal-flagged
      // message is dropped instead of printed.
      g_log_set_handler(
          domain,
          static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
          drop_message, nullptr);
    }
  });
}

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};

// Each call checks for a session bus first, then runs one synchronous libsecret call keyed by
// kKeychainService and the user.
class SecretServiceKeychain final : public Keychain {
 public:
  std::optional<std::string> keychain_get(const std::string& user) override {
    if (!session_bus_reachable()) return std::nullopt;
    GError* raw_error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(passphrase_schema(), nullptr, &raw_error, "service",
                                    kKeychainService, "username", user.c_str(), nullptr);
    // Owning the error frees it on every return; a failed lookup and a missing item both end as
    // nullopt.
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (secret == nullptr) return std::nullopt;
    std::string out(secret);
    // The library's buffer is copied out before it is freed.
    secret_password_free(secret);
    // A stored secret that is not valid UTF-8 counts as absent.
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
  }

  Status keychain_set(const std::string& user, const std::string& secret) override {
    if (!session_bus_reachable()) {
      return make_error(
          "the keychain refused it: no Secret Service is reachable (no D-Bus session)");
    }
    // For user "alice" the item's label is "alice." followed by the service name.
    std::string label = user + "." + kKeychainService;
    GError* raw_error = nullptr;
    gboolean stored = secret_password_store_sync(
        passphrase_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
        &raw_error, "service", kKeychainService, "username", user.c_str(), nullptr);
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (!stored) {
      return make_error(std::string("the keychain refused it: ") +
                        (error && error->message ? error->message : "unknown failure"));
    }
    return {};
  }

  // Best effort: a missing bus, a missing item or an error all return silently.
  void keychain_delete(const std::string& user) override {
    if (!session_bus_reachable()) return;
    GError* raw_error = nullptr;
    secret_password_clear_sync(passphrase_schema(), nullptr, &raw_error, "service",
                               kKeychainService, "username", user.c_str(), nullptr);
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  }
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
  // The log handlers are set before any keychain exists, so no library call can print first.
  silence_library_logs();
  return std::make_shared<SecretServiceKeychain>();
}

}  // namespace nv::tessary
