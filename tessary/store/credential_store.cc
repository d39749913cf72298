#include "tessary/store/credential_store.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "tessary/service/settings.h"
#include "tessary/store/state_file_change.h"
#include "tessary/store/state_folder.h"

namespace nv::tessary {

namespace {

constexpr const char* kEncryptedName = "credentials.enc";
constexpr const char* kPlainName = "credentials.json";

}  // namespace

Status write_credentials_file(const std::filesystem::path& target, std::string_view bytes) {
  // The file holds secrets: owner-only from its first byte. The temporary
  // name is this call's own, so servers sharing the folder never share one.
  if (auto written = write_file_atomically(target, bytes, {.mode = 0600}); !written) {
    return make_error("could not write " + path_text(target) + ": " + written.failure().text());
  }
  return {};
}

CredentialStore::CredentialStore(std::string base_url,
                                 std::optional<std::filesystem::path> config_dir,
                                 std::optional<std::string> vault_password)
    : base_url_(std::move(base_url)),
      config_dir_(std::move(config_dir)),
      vault_password_(std::move(vault_password)) {}

Result<Contents> CredentialStore::load_credentials() const {
  if (!config_dir_) return make_error(kNoConfigDirText);
  std::filesystem::path encrypted = *config_dir_ / kEncryptedName;
  struct stat info {};
  if (::stat(encrypted.c_str(), &info) == 0) {
    if (!vault_password_) {
      return make_error("The stored Tessary credentials in " + path_text(encrypted) +
                        " are encrypted. Set TESSARY_VAULT_PASSWORD in this server's environment "
                        "to unlock them.");
    }
    auto bytes = read_file(encrypted);
    if (!bytes.ok()) {
      return make_error("could not read " + path_text(encrypted) + ": " + bytes.error().message);
    }
    return decrypt_credentials(*bytes, *vault_password_);
  }
  std::filesystem::path plain = *config_dir_ / kPlainName;
  auto text = read_file_if_present(plain);
  if (!text.ok()) {
    return make_error("could not read " + path_text(plain) + ": " + text.error().message);
  }
  if (!text->has_value()) return Contents{};
  auto contents = parse_credentials(**text);
  if (!contents.ok())
    return make_error("The stored credentials in " + path_text(plain) + " could not be read.");
  return contents;
}

Result<SavedCredentials> CredentialStore::save_credentials(const Contents& contents) const {
  if (!config_dir_) return make_error(kNoConfigDirText);
  if (auto made = create_private_folder(*config_dir_); !made.ok()) {
    return make_error("could not create " + path_text(*config_dir_) + ": " + made.error().message);
  }
  std::string text = encode_credentials(contents);
  if (vault_password_) {
    auto sealed = encrypt_credentials(text, *vault_password_);
    if (!sealed.ok()) return sealed.error();
    std::filesystem::path target = *config_dir_ / kEncryptedName;
    if (auto written = write_credentials_file(target, *sealed); !written.ok())
      return written.error();
    // The key now lives only in the sealed file.
    ::unlink((*config_dir_ / kPlainName).c_str());
    return SavedCredentials{target, true};
  }
  std::filesystem::path target = *config_dir_ / kPlainName;
  if (auto written = write_credentials_file(target, text); !written.ok()) return written.error();
  return SavedCredentials{target, false};
}

template <class Change>
Result<SavedCredentials> CredentialStore::change_account(Change change) {
  if (!config_dir_) return make_error(kNoConfigDirText);
  if (auto made = create_private_folder(*config_dir_); !made.ok()) {
    return make_error("could not create " + path_text(*config_dir_) + ": " + made.error().message);
  }
  // Every server on this state folder, and every thread of this one, changes
  // the files one at a time: each change loads what the files hold under the
  // lock and alters only this base URL's account.
  auto lock = lock_state_folder(*config_dir_);
  if (!lock) return lock.take_error();
  // Every write of the credential files is made under this lock, so a
  // temporary sibling present now was left by a writer that died mid-write;
  // it may hold a key in the clear.
  remove_stale_temporaries(*config_dir_ / kPlainName);
  remove_stale_temporaries(*config_dir_ / kEncryptedName);
  auto contents = load_credentials();
  if (!contents.ok()) return contents.error();
  change(contents->accounts[base_url_]);
  contents->version = 1;
  return save_credentials(*contents);
}

bool CredentialStore::load_derives_a_key() const {
  struct stat info {};
  return config_dir_ && vault_password_ &&
         ::stat((*config_dir_ / kEncryptedName).c_str(), &info) == 0;
}

Result<std::optional<Account>> CredentialStore::take_stored_account() const {
  auto contents = load_credentials();
  if (!contents.ok()) return contents.error();
  auto found = contents->accounts.find(base_url_);
  if (found == contents->accounts.end()) return std::optional<Account>();
  return std::optional<Account>(found->second);
}

Result<SavedCredentials> CredentialStore::store_signup(PendingSignup signup) {
  return change_account([&](Account& account) { account.signup = std::move(signup); });
}

Result<SavedCredentials> CredentialStore::store_api_key(std::string api_key) {
  return change_account([&](Account& account) { account.api_key = std::move(api_key); });
}

std::shared_ptr<CredentialStore> open_credential_store(std::string_view api_url) {
  std::optional<std::string> password = env_var("TESSARY_VAULT_PASSWORD");
  if (password && (password->empty() || !is_valid_utf8(*password))) password.reset();
  return std::make_shared<CredentialStore>(base_url_of(api_url), state_folder(),
                                           std::move(password));
}

Result<std::optional<Account>> take_stored_account(const CredentialStore& store) {
  return store.take_stored_account();
}

Settled<StoredAccount> read_stored_account(std::shared_ptr<const CredentialStore> store) {
  if (!store->load_derives_a_key()) return store->take_stored_account();
  // The derivation's memory is mapped for it alone and unmapped when it ends,
  // so none of it stays with the process.
  return Settled<StoredAccount>::in_background([store] { return store->take_stored_account(); });
}

Result<SavedCredentials> store_signup(CredentialStore& store, PendingSignup signup) {
  return store.store_signup(std::move(signup));
}

Result<SavedCredentials> store_api_key(CredentialStore& store, std::string api_key) {
  return store.store_api_key(std::move(api_key));
}

}  // namespace nv::tessary
