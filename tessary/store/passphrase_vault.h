// Where project passphrases persist between runs: the OS credential manager,
// under the user name "{base}|{project}", unless TESSARY_REMEMBER_PASSPHRASE
// switches it off.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessary/store/keychain.h"
#include "tessary/store/session_state.h"

namespace nv::tessary {

class PassphraseVault {
 public:
  PassphraseVault(std::string base_url, std::shared_ptr<Keychain> keychain)
      : base_url_(std::move(base_url)), keychain_(std::move(keychain)) {}

  // The Tessary API URL less its trailing slashes.
  const std::string& base_url() const { return base_url_; }
  // Present exactly when remembering was switched on at start.
  const std::shared_ptr<Keychain>& keychain() const { return keychain_; }
  // "{base}|{project}", the credential-manager user name of a project.
  std::string user_name(std::string_view project) const;

 private:
  std::string base_url_;
  std::shared_ptr<Keychain> keychain_;
};

// TESSARY_REMEMBER_PASSPHRASE: off for "0", "no", "off" or "false" (trimmed,
// any case); on when unset, not valid UTF-8 or anything else.
bool remember_passphrase_enabled();

// The vault of this API URL, with the system's credential manager when
// remembering is on.
PassphraseVault open_passphrase_vault(std::string_view api_url);
// The same with a given credential manager (used when remembering is on).
PassphraseVault open_passphrase_vault(std::string_view api_url, std::shared_ptr<Keychain> keychain);

// After a successful project call with a passphrase: remembers it in the
// session, then, with a keychain, writes it there unless the entry already
// holds exactly it. Returns once the write attempt has ended; its outcome
// never reaches the caller.
void remember_passphrase(SessionState& session, const PassphraseVault& vault,
                         const std::string& project, const std::string& passphrase);

// The project's passphrase from the credential manager, or none (also
// without a keychain and on every failure).
std::optional<std::string> stored_passphrase(const PassphraseVault& vault,
                                             const std::string& project);

// Removes the project's credential-manager entry; failures are ignored.
void forget_stored_passphrase(const PassphraseVault& vault, const std::string& project);

}  // namespace nv::tessary
