/*
 * Tests how a project passphrase is kept: in the session state for the run and, when remembering
 * is enabled, in a keychain entry named from the vault's base URL and the project ID. FakeKeychain
 * stands in for the system keychain; it counts gets, sets and deletes and can refuse writes or
 * throw. With it, the tests check that remember_passphrase writes only when the stored entry
 * differs. They also check that keychain failures never reach the caller, while the session still
 * keeps the passphrase. Each case sets environment variables through ScopedEnv.
 */
#include "tessary/store/passphrase_vault.h"
#include "tessary/store/session_state.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "tests/support/scoped_env.h"

namespace nv::tessary {
namespace {

using test::ScopedEnv;

// An in-memory credential manager that counts what it is asked.
class FakeKeychain : public Keychain {
 public:
  // Entries keyed by user name, which the vault forms as base URL, "|", project ID.
  std::map<std::string, std::string> entries;
  // Call counters the tests read to see how often the vault touched the keychain.
  int gets = 0, sets = 0, deletes = 0;
  // When set, keychain_set fails with a message that has the same prefix the system keychain test
  // expects for a refusal.
  bool refuse = false;
  // When set, keychain_get throws, so the tests can check that exceptions from the keychain stay
  // contained.
  bool explode = false;

  std::optional<std::string> keychain_get(const std::string& user) override {
    ++gets;
    // The count rises before the throw, so a throwing call still shows in gets.
    if (explode) throw std::runtime_error("boom");
    auto found = entries.find(user);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
  Status keychain_set(const std::string& user, const std::string& secret) override {
    ++sets;
    if (refuse) return make_error("the keychain refused it: too long");
    entries[user] = secret;
    return {};
  }
  void keychain_delete(const std::string& user) override {
    ++deletes;
    entries.erase(user);
  }
};

TEST(RememberPassphraseEnabled, Words) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // Only off, false, 0 and no turn remembering off, matched regardless of case and after trimming
  // surrounding white space, as in " OFF " and the multi-byte case. An unset or empty value, any
  // other word and invalid UTF-8 leave remembering on.
  const Case cases[] = {
      {std::nullopt, true}, {" OFF ", false}, {"False", false},
      {"0", false},         {"no", false},    {"\xe2\x80\x83off\n", false},
      {"disabled", true},   {"yes", true},    {"", true},
      {"\xff", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"TESSARY_REMEMBER_PASSPHRASE", c.value}};
    EXPECT_EQ(remember_passphrase_enabled(), c.enabled) << c.value.value_or("(unset)");
  }
}

TEST(OpenPassphraseVault, KeychainOnlyWhenRemembering) {
  auto keychain = std::make_shared<FakeKeychain>();
  {
    ScopedEnv env{{"TESSARY_REMEMBER_PASSPHRASE", std::nullopt}};
    // Trailing slashes are dropped from the base URL, and the keychain user name joins that URL to
    // the project ID with "|".
    auto vault = open_passphrase_vault("https://t.example/api//", keychain);
    EXPECT_EQ(vault.base_url(), "https://t.example/api");
    EXPECT_EQ(vault.keychain(), keychain);
    EXPECT_EQ(vault.user_name("p1"), "https://t.example/api|p1");
  }
  {
    ScopedEnv env{{"TESSARY_REMEMBER_PASSPHRASE", "off"}};
    // With remembering off the vault holds no keychain, whether or not one is passed in.
    EXPECT_EQ(open_passphrase_vault("https://t", keychain).keychain(), nullptr);
    EXPECT_EQ(open_passphrase_vault("https://t").keychain(), nullptr);
  }
}

TEST(SessionState, MergePassphrase) {
  // merge_passphrase returns the last non-empty passphrase given: an empty string or none gives
  // back the remembered one, white space alone counts as a passphrase, and
  // forget_session_passphrase clears it.
  SessionState session;
  EXPECT_EQ(session.merge_passphrase(std::nullopt), std::nullopt);
  EXPECT_EQ(session.merge_passphrase(std::string("")), std::nullopt);
  EXPECT_EQ(session.merge_passphrase(std::string("one")), "one");
  EXPECT_EQ(session.merge_passphrase(std::string("")), "one");
  EXPECT_EQ(session.merge_passphrase(std::nullopt), "one");
  EXPECT_EQ(session.merge_passphrase(std::string("  ")), "  ");
  session.forget_session_passphrase();
  EXPECT_EQ(session.merge_passphrase(std::nullopt), std::nullopt);
}

TEST(CheckPassphrase, RefusesWhatCannotGoIntoAHeaderWithoutShowingIt) {
  // Spaces, tabs and non-ASCII text are allowed, and so are empty and absent passphrases.
  for (const char* sendable : {"", "plain", "with space", "tab\tinside", "caf\xc3\xa9", "  "}) {
    EXPECT_TRUE(check_passphrase(std::string(sendable)).ok()) << sendable;
  }
  EXPECT_TRUE(check_passphrase(std::nullopt).ok());
  using namespace std::string_literals;
  // Line breaks, NUL, other control characters and DEL are refused with one fixed message that
  // never quotes the passphrase.
  for (const std::string& unsendable :
       {"line\nbreak"s, "secret\r\n"s, "nul\0inside"s, "bell\a"s, "del\x7f"s, "\x1b[0m"s}) {
    auto status = check_passphrase(unsendable);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message,
              "`passphrase` holds a line break or another control character, which cannot be "
              "sent. Ask the user for the passphrase again and pass it without them.");
  }
}

TEST(SessionState, PendingSignupAndProjectPassphrases) {
  SessionState session;
  EXPECT_EQ(session.pending_signup(), std::nullopt);
  session.set_pending_signup("id", "secret");
  EXPECT_EQ(session.pending_signup(), (SignupClaim{"id", "secret"}));
  session.clear_pending_signup();
  EXPECT_EQ(session.pending_signup(), std::nullopt);

  // A second passphrase for the same project replaces the first, and forgetting the same project
  // twice is harmless.
  session.remember_project_passphrase("p", "a");
  session.remember_project_passphrase("p", "b");
  EXPECT_EQ(session.project_passphrase("p"), "b");
  EXPECT_EQ(session.project_passphrase("q"), std::nullopt);
  session.forget_project_passphrase("p");
  session.forget_project_passphrase("p");
  EXPECT_EQ(session.project_passphrase("p"), std::nullopt);
}

TEST(RememberPassphrase, WritesTheKeychainOnlyWhenTheEntryDiffers) {
  auto keychain = std::make_shared<FakeKeychain>();
  PassphraseVault vault("https://t", keychain);
  SessionState session;
  // The identical second call must not write, so sets stays 1; after the change, both the session
  // and the keychain hold the newer value.
  remember_passphrase(session, vault, "p", "pw");
  remember_passphrase(session, vault, "p", "pw");
  EXPECT_EQ(keychain->sets, 1);
  EXPECT_EQ(keychain->entries.at("https://t|p"), "pw");
  remember_passphrase(session, vault, "p", "new");
  EXPECT_EQ(keychain->sets, 2);
  EXPECT_EQ(keychain->entries.at("https://t|p"), "new");
  EXPECT_EQ(session.project_passphrase("p"), "new");

  // stored_passphrase reads the keychain entry back; after forget_stored_passphrase it is gone.
  EXPECT_EQ(stored_passphrase(vault, "p"), "new");
  forget_stored_passphrase(vault, "p");
  EXPECT_EQ(stored_passphrase(vault, "p"), std::nullopt);
}

TEST(RememberPassphrase, WithoutKeychainOnlyTheSessionRemembers) {
  // With no keychain, only the session keeps the passphrase; stored_passphrase returns nothing,
  // and forgetting just returns.
  PassphraseVault vault("https://t", nullptr);
  SessionState session;
  remember_passphrase(session, vault, "p", "pw");
  EXPECT_EQ(session.project_passphrase("p"), "pw");
  EXPECT_EQ(stored_passphrase(vault, "p"), std::nullopt);
  forget_stored_passphrase(vault, "p");
}

TEST(RememberPassphrase, KeychainFailuresDoNotReachTheCaller) {
  auto keychain = std::make_shared<FakeKeychain>();
  PassphraseVault vault("https://t", keychain);
  SessionState session;
  // A refused write is tried once and its error is swallowed. A throwing keychain also leaves the
  // session holding the passphrase, and stored_passphrase then returns nothing instead of
  // throwing.
  keychain->refuse = true;
  remember_passphrase(session, vault, "p", "pw");
  EXPECT_EQ(keychain->sets, 1);
  keychain->explode = true;
  remember_passphrase(session, vault, "q", "pw");
  EXPECT_EQ(stored_passphrase(vault, "q"), std::nullopt);
  EXPECT_EQ(session.project_passphrase("q"), "pw");
}

TEST(SystemKeychain, WithoutASessionBusItHasNoEntriesAndRefusesWrites) {
  // Without the session bus and runtime folder variables, the system keychain answers reads with
  // nothing and refuses writes with a message that does not contain the secret; delete must simply
  // return.
  ScopedEnv env{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}};
  auto keychain = system_keychain();
  EXPECT_EQ(keychain->keychain_get("https://t|p"), std::nullopt);
  auto set = keychain->keychain_set("https://t|p", "pw");
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().message.starts_with("the keychain refused it: "));
  EXPECT_EQ(set.error().message.find("pw"), std::string::npos);
  keychain->keychain_delete("https://t|p");
}

}  // namespace
}  // namespace nv::tessary
