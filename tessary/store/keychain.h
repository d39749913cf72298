// The OS credential manager, as the passphrase vault uses it: entries of the
// service "tessary-mcp" told apart by a user name. Every call blocks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace nv::tessary {

inline constexpr const char* kKeychainService = "tessary-mcp";

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored secret, or none for every failure (no entry, refused access,
  // a secret that is not valid text).
  virtual std::optional<std::string> keychain_get(const std::string& user) = 0;
  // Creates or overwrites the entry. Error: "the keychain refused it: {e}".
  virtual Status keychain_set(const std::string& user, const std::string& secret) = 0;
  // Removes the entry; every failure, a missing entry included, is ignored.
  virtual void keychain_delete(const std::string& user) = 0;
};

// This system's credential manager: the Secret Service (libsecret) over the
// user's D-Bus session. Without a reachable session it has no entries and
// refuses writes; it never falls back to a file.
std::shared_ptr<Keychain> system_keychain();

}  // namespace nv::tessary
