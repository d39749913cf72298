/*
 * Exercises CredentialStore, which keeps one account per base URL in a single file inside a state
 * folder: credentials.json when no password is set, credentials.enc when one is. Reads take no
 * lock and create nothing. Each change takes state.lock in that folder, loads the whole file,
 * edits one account's key or signup, and writes the whole file back through a temporary file, so
 * concurrent threads and processes lose no update. The tests also check owner-only modes, that
 * failures leave the old file whole with no temporary behind, and that a password moves the plain
 * file into the encrypted one.
 */
#include "tessary/store/credential_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "tests/support/forked.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace nv::tessary {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// Gives "ok" for success, so a comparison against error text fails with a readable value.
std::string message_of(const Result<SavedCredentials>& result) {
  return result.ok() ? "ok" : result.error().message;
}

// The stat result is ignored, and the zeroed struct makes a missing path read as mode 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(OpenCredentialStore, BaseUrlStateFolderAndPassword) {
  TempDir dir;
  {
    // An empty TESSARY_MCP_HOME falls back to APPDATA, whose trailing slash does not show in
    // config_dir. A password of one space still counts as set, so the encrypted file is written.
    ScopedEnv env{{"TESSARY_MCP_HOME", ""},
                  {"APPDATA", dir.path().string() + "/"},
                  {"TESSARY_VAULT_PASSWORD", " "}};
    // Trailing slashes are trimmed from the base URL.
    auto store = open_credential_store("https://t.example/api///");
    EXPECT_EQ(store->base_url(), "https://t.example/api");
    EXPECT_EQ(store->config_dir(), dir.path() / "tessary-mcp");
    ASSERT_TRUE(store->store_api_key("k").ok());
    EXPECT_TRUE(std::filesystem::exists(dir / "tessary-mcp" / "credentials.enc"));
  }
  {
    // A non-empty TESSARY_MCP_HOME is the state folder itself, and an empty password means the
    // plain file.
    ScopedEnv env{{"TESSARY_MCP_HOME", (dir / "plain").string()}, {"TESSARY_VAULT_PASSWORD", ""}};
    auto store = open_credential_store("https://t.example/api");
    ASSERT_TRUE(store->store_api_key("k").ok());
    EXPECT_TRUE(std::filesystem::exists(dir / "plain" / "credentials.json"));
  }
}

TEST(CredentialStore, WithoutStateFolderEverythingFails) {
  // With no state folder, every read and write fails with the same text rather than falling back
  // to another location.
  CredentialStore store("https://t.example", std::nullopt, std::nullopt);
  EXPECT_EQ(store.load_credentials().error().message, kNoConfigDirText);
  EXPECT_EQ(store.take_stored_account().error().message, kNoConfigDirText);
  EXPECT_EQ(message_of(store.store_api_key("k")), kNoConfigDirText);
  EXPECT_EQ(message_of(store.store_signup(PendingSignup{"i", "s", std::nullopt, 1})),
            kNoConfigDirText);
}

TEST(CredentialStore, FirstKeyWritesThePlainFileOwnerOnly) {
  TempDir dir;
  auto folder = dir / "state" / "deeper";
  CredentialStore store("https://t.example/api", folder, std::nullopt);
  // With no file, the account is absent rather than an error.
  auto none = store.take_stored_account();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder));  // reading creates nothing

  // The key is stored as given, spaces included. Missing parent folders are created, and the
  // store's own folder gets mode 0700.
  auto saved = store.store_api_key(" key ");
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->path, folder / "credentials.json");
  EXPECT_FALSE(saved->encrypted);
  EXPECT_EQ(read_text(folder / "credentials.json"),
            R"({"version":1,"accounts":{"https://t.example/api":{"api_key":" key "}}})");
  EXPECT_EQ(mode_of(folder / "credentials.json"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // Beside it only the state folder's lock, owner-only too.
  EXPECT_EQ(mode_of(folder / "state.lock"), 0600u);
  // Two entries, the file and the lock, so no temporary file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
}

TEST(CredentialStore, KeyAndSignupChangeIndependentlyAndOtherAccountsStay) {
  TempDir dir;
  // The existing file has version 7, an unknown member in another account, and a signup without
  // address.
  write_text(
      dir / "credentials.json",
      R"({"version":7,"accounts":{"https://other":{"api_key":"o","x":1},"https://t":{"signup":)"
      R"({"id":"i","claim_secret":"s","created_at":5}}}})");
  CredentialStore store("https://t", dir.path(), std::nullopt);
  ASSERT_TRUE(store.store_api_key("k").ok());
  // Saving a key rewrites the whole file at version 1. It keeps the other account but drops its
  // unknown member, and keeps this account's signup, now with address null.
  EXPECT_EQ(
      read_text(dir / "credentials.json"),
      R"({"version":1,"accounts":{"https://other":{"api_key":"o"},"https://t":{"api_key":"k",)"
      R"("signup":{"id":"i","claim_secret":"s","address":null,"created_at":5}}}})");
  // Storing a signup keeps the key just saved.
  ASSERT_TRUE(store.store_signup(PendingSignup{"j", "t", "addr", 6}).ok());
  auto account = store.take_stored_account();
  ASSERT_TRUE(account.ok());
  EXPECT_EQ(**account, (Account{"k", PendingSignup{"j", "t", "addr", 6}}));
}

TEST(CredentialStore, UnreadablePlainFileFailsAndStaysUntouched) {
  TempDir dir;
  const std::string damaged = R"({"version":1,"accounts":{"https://t":{"api_key":5}}})";
  write_text(dir / "credentials.json", damaged);
  CredentialStore store("https://t", dir.path(), std::nullopt);
  std::string expected =
      "The stored credentials in " + (dir / "credentials.json").string() + " could not be read.";
  // A damaged file blocks writes too, so a save never replaces credentials it could not read.
  EXPECT_EQ(store.take_stored_account().error().message, expected);
  EXPECT_EQ(message_of(store.store_api_key("k")), expected);
  EXPECT_EQ(message_of(store.store_signup(PendingSignup{})), expected);
  EXPECT_EQ(read_text(dir / "credentials.json"), damaged);

  // A folder in the file's place fails as a read error rather than a format error.
  std::filesystem::remove(dir / "credentials.json");
  std::filesystem::create_directory(dir / "credentials.json");
  EXPECT_EQ(store.take_stored_account().error().message,
            "could not read " + (dir / "credentials.json").string() + ": Is a directory");
}

TEST(CredentialStore, APasswordMovesThePlainFileIntoTheEncryptedOne) {
  TempDir dir;
  write_text(dir / "credentials.json", R"({"accounts":{"https://t":{"api_key":"old"}}})");
  // With a password, the plain file is still read while no encrypted file exists.
  CredentialStore store("https://t", dir.path(), std::string("pw"));
  EXPECT_EQ((*store.take_stored_account())->api_key, "old");
  // The first change writes credentials.enc and deletes credentials.json.
  auto saved = store.store_signup(PendingSignup{"i", "s", std::nullopt, 9});
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->path, dir / "credentials.enc");
  EXPECT_TRUE(saved->encrypted);
  EXPECT_FALSE(std::filesystem::exists(dir / "credentials.json"));
  EXPECT_EQ(mode_of(dir / "credentials.enc"), 0600u);
  EXPECT_EQ(**store.take_stored_account(),
            (Account{"old", PendingSignup{"i", "s", std::nullopt, 9}}));
  auto decrypted = decrypt_credentials(read_text(dir / "credentials.enc"), "pw");
  ASSERT_TRUE(decrypted.ok());
  EXPECT_EQ(decrypted->version, 1u);
}

TEST(CredentialStore, AnEncryptedFileNeedsThePasswordAndHidesThePlainOne) {
  TempDir dir;
  CredentialStore with_password("https://t", dir.path(), std::string("pw"));
  ASSERT_TRUE(with_password.store_api_key("secret").ok());
  // A plain file written once the encrypted one exists is ignored from then on, as the final read
  // shows.
  write_text(dir / "credentials.json", R"({"accounts":{"https://t":{"api_key":"plain"}}})");

  // Without the password every operation fails with the same pointer to the environment variable,
  // so the plain file is never used instead.
  CredentialStore without("https://t", dir.path(), std::nullopt);
  std::string expected = "The stored Tessary credentials in " + (dir / "credentials.enc").string() +
                         " are encrypted. Set TESSARY_VAULT_PASSWORD in this server's environment "
                         "to unlock them.";
  EXPECT_EQ(without.take_stored_account().error().message, expected);
  EXPECT_EQ(message_of(without.store_api_key("k")), expected);
  EXPECT_EQ(message_of(without.store_signup(PendingSignup{})), expected);

  // A wrong password gets its own message, distinct from a missing one.
  CredentialStore wrong("https://t", dir.path(), std::string("other"));
  EXPECT_EQ(wrong.take_stored_account().error().message,
            "TESSARY_VAULT_PASSWORD does not unlock the stored credentials.");
  EXPECT_EQ((*with_password.take_stored_account())->api_key, "secret");
}

TEST(CredentialStore, AFailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  // A folder with a child in it cannot be replaced by a file, so the save fails at its last step.
  std::filesystem::create_directories(dir / "credentials.json" / "inside");
  CredentialStore store("https://t", dir.path(), std::nullopt);
  // A folder in the file's place reads as unreadable, so save directly.
  auto saved = store.save_credentials(Contents{});
  EXPECT_EQ(message_of(saved),
            "could not write " + (dir / "credentials.json").string() + ": Is a directory");
  EXPECT_TRUE(std::filesystem::exists(dir / "credentials.json" / "inside"));
  // Only the blocking folder remains, so the temporary file was removed after the failure.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(CredentialStore, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  CredentialStore store("https://t", dir.path(), std::nullopt);
  ASSERT_TRUE(store.store_api_key("k").ok());
  const std::string before = read_text(dir / "credentials.json");

  // Files may grow only a little: the new, longer content cannot be written.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
  // process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Ten bytes over the current file leaves room to start writing but too little for a
  // 500-character key.
  small.rlim_cur = before.size() + 10;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto saved = store.store_api_key(std::string(500, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  // The error comes from writing, and the old file is byte for byte unchanged, so the new content
  // never replaced it part-way.
  EXPECT_EQ(message_of(saved),
            "could not write " + (dir / "credentials.json").string() + ": File too large");
  EXPECT_EQ(read_text(dir / "credentials.json"), before);
  // Beside it only the state folder's lock: no temporary file stays behind.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"credentials.json", "state.lock"}));
}

TEST(CredentialStore, ConcurrentChangesLoseNothing) {
  TempDir dir;
  // Four stores on one folder, each for its own URL, with two threads per store changing different
  // fields of the same account.
  constexpr int kStores = 4;
  constexpr int kRounds = 15;
  std::vector<std::unique_ptr<CredentialStore>> stores;
  for (int s = 0; s < kStores; ++s) {
    stores.push_back(std::make_unique<CredentialStore>("https://t" + std::to_string(s), dir.path(),
                                                       std::nullopt));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int s = 0; s < kStores; ++s) {
    // Two threads per account: one changes its key, one its sign-up.
    threads.emplace_back([&, s] {
      for (int r = 0; r < kRounds; ++r) {
        if (!stores[s]->store_api_key("key-" + std::to_string(r)).ok()) ++failures;
      }
    });
    threads.emplace_back([&, s] {
      for (int r = 0; r < kRounds; ++r) {
        if (!stores[s]
                 ->store_signup(PendingSignup{"id-" + std::to_string(r), "c", std::nullopt,
                                              static_cast<uint64_t>(r)})
                 .ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Every account must end with round 14 in both fields. If two saves could interleave their reads
  // and writes, one would put back the other's older value or drop an account.
  auto contents = stores[0]->load_credentials();
  ASSERT_TRUE(contents.ok());
  ASSERT_EQ(contents->accounts.size(), static_cast<size_t>(kStores));
  for (const auto& [url, account] : contents->accounts) {
    EXPECT_EQ(account.api_key, "key-" + std::to_string(kRounds - 1)) << url;
    ASSERT_TRUE(account.signup.has_value()) << url;
    EXPECT_EQ(account.signup->id, "id-" + std::to_string(kRounds - 1)) << url;
  }
}

TEST(CredentialStore, ServersOnOneStateFolderLoseNoAccount) {
  TempDir dir;
  const auto state = dir / "state";
  constexpr int kProcesses = 3, kRounds = 12;
  // Each server changes its own account, key and sign-up in turn; with a
  // lock that covered one process only, one server's save would drop what
  // another had just saved.
  bool ok = test::run_forked(kProcesses, [&](int p) {
    // Each child opens its own store, so only the lock file in the state folder orders the saves.
    CredentialStore store("https://t" + std::to_string(p), state, std::nullopt);
    for (int r = 0; r < kRounds; ++r) {
      // The first failed save makes the child report failure.
      if (!store.store_api_key("key-" + std::to_string(r)).ok()) return false;
      if (!store.store_signup(PendingSignup{"id-" + std::to_string(r), "c", std::nullopt, 1}).ok())
        return false;
    }
    return true;
  });
  EXPECT_TRUE(ok);
  CredentialStore reader("https://t0", state, std::nullopt);
  auto contents = reader.load_credentials();
  ASSERT_TRUE(contents.ok()) << contents.error().message;
  // Three accounts, each with round 11 in both fields.
  ASSERT_EQ(contents->accounts.size(), static_cast<size_t>(kProcesses));
  for (const auto& [url, account] : contents->accounts) {
    EXPECT_EQ(account.api_key, "key-" + std::to_string(kRounds - 1)) << url;
    ASSERT_TRUE(account.signup.has_value()) << url;
    EXPECT_EQ(account.signup->id, "id-" + std::to_string(kRounds - 1)) << url;
  }
  // The state folder made by the children is owner-only, and so is its lock.
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "state.lock"), 0600u);
}

TEST(CredentialStore, ALockThatCannotBeTakenChangesNothing) {
  TempDir dir;
  write_text(dir / "credentials.json", R"({"version":1,"accounts":{}})");
  // state.lock is a dangling symbolic link. The lock is not taken through it, so the target is
  // never created and the save stops before touching the file.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "state.lock");
  CredentialStore store("https://t", dir.path(), std::nullopt);
  EXPECT_EQ(
      message_of(store.store_api_key("k")),
      "could not lock " + (dir / "state.lock").string() + ": Too many levels of symbolic links");
  EXPECT_EQ(read_text(dir / "credentials.json"), R"({"version":1,"accounts":{}})");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(CredentialStore, AChangeRemovesTheTemporariesOfAWriterKilledMidWrite) {
  TempDir dir;
  const std::string secret =
      R"({"version":1,"accounts":{"https://t":{"api_key":"tk_left_in_the_clear"}}})";
  // Leftover temporaries follow the pattern of a file name, two numbers and .tmp. The first holds
  // a key in plain text.
  write_text(dir / "credentials.json.4242.1.tmp", secret);
  write_text(dir / "credentials.enc.4242.2.tmp", "sealed bytes");
  write_text(dir / "contexts.json.4242.3.tmp", "another file's");
  write_text(dir / "credentials.json.saved", "the user's");
  CredentialStore store("https://t", dir.path(), std::nullopt);
  // Reading alone takes no lock, so it removes nothing.
  ASSERT_TRUE(store.take_stored_account().ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "credentials.json.4242.1.tmp"));

  // A change takes the lock and removes the temporaries of both credential files. It leaves
  // another file's temporary and a name that does not end in .tmp.
  ASSERT_TRUE(store.store_api_key("k").ok());
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"contexts.json.4242.3.tmp", "credentials.json",
                                          "credentials.json.saved", "state.lock"}));
}

}  // namespace
}  // namespace nv::tessary
