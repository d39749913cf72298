/*
 * Ties the session's project passphrases to an optional credential manager. Opening a vault reads
 * TESSARY_REMEMBER_PASSPHRASE once to decide whether it holds a keychain. The three free functions
 * reach that keychain only under vault.user_name and swallow any exception it throws.
 */
#include "tessary/store/passphrase_vault.h"

#include "common/text.h"
#include "tessary/service/settings.h"

namespace nv::tessary {

std::string PassphraseVault::user_name(std::string_view project) const {
  return base_url_ + "|" + std::string(project);
}

bool remember_passphrase_enabled() {
  auto value = env_var("TESSARY_REMEMBER_PASSPHRASE");
  if (!value || !is_valid_utf8(*value)) return true;
  std::string word = unicode_lower(trim(*value));
  // Trimming comes before lowering and comparing, so a value such as " Off " also turns
  // remembering off.
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

PassphraseVault open_passphrase_vault(std::string_view api_url,
                                      std::shared_ptr<Keychain> keychain) {
  return PassphraseVault(base_url_of(api_url),
                         remember_passphrase_enabled() ? std::move(keychain) : nullptr);
}

PassphraseVault open_passphrase_vault(std::string_view api_url) {
  // The setting is checked here and again in the overload called, so system_keychain is never
  // created when remembering is off.
  return open_passphrase_vault(api_url,
                               remember_passphrase_enabled() ? system_keychain() : nullptr);
}

// Credential-manager calls block; each request has a thread of its own, so
// they run right here. Whatever they do, the caller's result stays the same.
void remember_passphrase(SessionState& session, const PassphraseVault& vault,
                         const std::string& project, const std::string& passphrase) {
  // The session copy is stored before any keychain work, so it holds even when the keychain throws
  // or refuses the write.
  session.remember_project_passphrase(project, passphrase);
  if (!vault.keychain()) return;
  try {
    std::string user = vault.user_name(project);
    // Reading first skips the write when the entry already holds this exact passphrase.
    if (vault.keychain()->keychain_get(user) == passphrase) return;
    (void)vault.keychain()->keychain_set(user, passphrase);
  } catch (...) {
  }
}

std::optional<std::string> stored_passphrase(const PassphraseVault& vault,
                                             const std::string& project) {
  if (!vault.keychain()) return std::nullopt;
  try {
    return vault.keychain()->keychain_get(vault.user_name(project));
  } catch (...) {
    return std::nullopt;
  }
}

void forget_stored_passphrase(const PassphraseVault& vault, const std::string& project) {
  if (!vault.keychain()) return;
  try {
    vault.keychain()->keychain_delete(vault.user_name(project));
  } catch (...) {
  }
}

}  // namespace nv::tessary
