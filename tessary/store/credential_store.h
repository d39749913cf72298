// The stored Tessary accounts of this process's base URL (API key and pending
// sign-up), in credentials.json or, with TESSARY_VAULT_PASSWORD, the encrypted
// credentials.enc of the state folder. Nothing is cached: every operation
// reads the files anew, and each change is one locked load-change-save.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/settled.h"
#include "tessary/store/credential_files.h"

namespace nv::tessary {

inline constexpr const char* kNoConfigDirText =
    "No config directory found for the credential store. Set TESSARY_MCP_HOME to a folder to use.";

// The account stored under the store's base URL, or none, or why the stored
// credentials could not be loaded.
using StoredAccount = Result<std::optional<Account>>;

// Where a save went, as the setup actions report it.
struct SavedCredentials {
  std::filesystem::path path;  // credentials.enc or credentials.json
  bool encrypted = false;
};

class CredentialStore {
 public:
  CredentialStore(std::string base_url, std::optional<std::filesystem::path> config_dir,
                  std::optional<std::string> vault_password);
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::filesystem::path>& config_dir() const { return config_dir_; }

  // The account stored under the base URL, or none; nothing is written and no
  // lock is taken (start-up only).
  Result<std::optional<Account>> take_stored_account() const;
  // Whether loading reads credentials.enc with a password, which costs a key
  // derivation (about 19 MiB and tens of milliseconds).
  bool load_derives_a_key() const;
  // Replace the account's sign-up (its key stays) / its key (its sign-up
  // stays); version becomes 1. Each is one load-change-save under the state
  // folder's lock (created first, with the folder), which orders the threads
  // of this process and the other servers on the folder alike. Errors: those
  // of the load and the save, "could not create {folder}: {error}", "could
  // not lock {lock file}: {error}".
  Result<SavedCredentials> store_signup(PendingSignup signup);
  Result<SavedCredentials> store_api_key(std::string api_key);

  // The file in use: credentials.enc when it exists, else credentials.json
  // (a missing one reads as empty). Error texts are the ones users see.
  Result<Contents> load_credentials() const;
  // credentials.enc with a password (then credentials.json is deleted), else
  // credentials.json; replaced whole through a temporary sibling.
  Result<SavedCredentials> save_credentials(const Contents& contents) const;

 private:
  template <class Change>
  Result<SavedCredentials> change_account(Change change);

  std::string base_url_;
  std::optional<std::filesystem::path> config_dir_;
  std::optional<std::string> vault_password_;
};

// The store of this API URL (trailing slashes dropped), the state folder and
// TESSARY_VAULT_PASSWORD (when set, valid UTF-8 and not empty; untrimmed).
// Never fails.
std::shared_ptr<CredentialStore> open_credential_store(std::string_view api_url);

Result<std::optional<Account>> take_stored_account(const CredentialStore& store);

// The stored account, read once at start-up for everything that adopts it.
// When that costs a key derivation it is read on a thread of its own, so that
// start-up goes on meanwhile; otherwise it is read at once. Nothing is written.
Settled<StoredAccount> read_stored_account(std::shared_ptr<const CredentialStore> store);

Result<SavedCredentials> store_signup(CredentialStore& store, PendingSignup signup);
Result<SavedCredentials> store_api_key(CredentialStore& store, std::string api_key);

// Replaces `target` whole through the one file writer (mode 0600, a temporary
// sibling of this call's own). On failure the sibling is removed and the
// target left as it was; the error is "could not write {path}: {error}".
Status write_credentials_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace nv::tessary
