// Building the Tessary tool server: which stored account it adopts (a key, or
// else a pending sign-up), only when no key was configured, and the storage
// warning of credentials that cannot be loaded; with credentials.enc, once the
// store has been read in the background.
#include "tessary/tessary_tools.h"

#include <gtest/gtest.h>

#include "tessary/service/backend.h"
#include "tessary/store/context_choices.h"
#include "tessary/store/credential_store.h"
#include "tessary/store/session_state.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace nv::tessary {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_text;

constexpr const char* kUrl = "https://t.example/api";

struct Built {
  std::optional<std::string> key;
  std::optional<SignupClaim> pending;
  std::optional<std::string> warning;
};

Built build(const std::filesystem::path& state, std::optional<std::string> configured_key,
            std::optional<std::string> vault_password = std::nullopt) {
  ScopedEnv env{{"TESSARY_MCP_HOME", state.string()},
                {"TESSARY_REMEMBER_PASSPHRASE", "off"},
                {"TESSARY_REVIEW_SYNC", "off"}};
  auto backend = build_tessary_backend(TessarySettings{std::string(kUrl) + "/", configured_key});
  EXPECT_TRUE(backend.ok());
  auto store = std::make_shared<CredentialStore>(kUrl, state, std::move(vault_password));
  auto tools =
      new_tessary_tools(std::move(backend).value(), store,
                        std::make_shared<ContextChoices>(std::nullopt), read_stored_account(store));
  wait_for_stored_account(*tools);
  return {current_api_key(*tools->backend), tools->session->pending_signup(),
          tools->storage_warning.get()};
}

constexpr const char* kKeyAndSignup =
    R"({"accounts":{"https://t.example/api":{"api_key":"stored-key","signup":)"
    R"({"id":"s-1","claim_secret":"cs","address":null,"created_at":1}}}})";
constexpr const char* kSignupOnly =
    R"({"accounts":{"https://t.example/api":{"signup":)"
    R"({"id":"s-1","claim_secret":"cs","address":"bc1","created_at":1}}}})";

TEST(NewTessaryTools, AdoptsTheStoredAccountOnlyWithoutAConfiguredKey) {
  struct Case {
    const char* file;  // credentials.json, or null for none
    std::optional<std::string> configured;
    std::optional<std::string> key;
    bool pending;
  } cases[] = {
      {kKeyAndSignup, std::nullopt, "stored-key", false},  // the key wins over the sign-up
      {kSignupOnly, std::nullopt, std::nullopt, true},
      {kSignupOnly, "env-key", "env-key", false},  // nothing is read with a key configured
      {"damaged", "env-key", "env-key", false},
      {nullptr, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_text(dir / "credentials.json", c.file);
    Built built = build(dir.path(), c.configured);
    SCOPED_TRACE(c.file ? c.file : "no file");
    EXPECT_EQ(built.key, c.key);
    EXPECT_EQ(built.pending, c.pending ? std::optional(SignupClaim{"s-1", "cs"}) : std::nullopt);
    EXPECT_EQ(built.warning, std::nullopt);
  }
}

TEST(NewTessaryTools, CredentialsThatCannotBeLoadedBecomeTheStorageWarning) {
  TempDir dir;
  write_text(dir / "credentials.enc", "TMCP1 sealed");
  write_text(dir / "credentials.json", kKeyAndSignup);
  Built built = build(dir.path(), std::nullopt);
  EXPECT_EQ(built.warning, "The stored Tessary credentials in " +
                               (dir / "credentials.enc").string() +
                               " are encrypted. Set TESSARY_VAULT_PASSWORD in this server's "
                               "environment to unlock them.");
  EXPECT_EQ(built.key, std::nullopt);
  EXPECT_EQ(built.pending, std::nullopt);

  TempDir damaged;
  write_text(damaged / "credentials.json", "{");
  EXPECT_EQ(build(damaged.path(), std::nullopt).warning,
            "The stored credentials in " + (damaged / "credentials.json").string() +
                " could not be read.");
}

// The sealed store is read on a thread of its own; what is adopted once it
// has been read is what the plain store gives.
TEST(NewTessaryTools, AdoptsFromTheEncryptedStoreOnceItIsRead) {
  TempDir dir;
  {
    CredentialStore sealing(kUrl, dir.path(), "pw");
    ASSERT_TRUE(sealing.store_signup(PendingSignup{"s-1", "cs", std::nullopt, 1}).ok());
  }
  Built pending = build(dir.path(), std::nullopt, "pw");
  EXPECT_EQ(pending.key, std::nullopt);
  EXPECT_EQ(pending.pending, std::optional(SignupClaim{"s-1", "cs"}));
  EXPECT_EQ(pending.warning, std::nullopt);

  {
    CredentialStore sealing(kUrl, dir.path(), "pw");
    ASSERT_TRUE(sealing.store_api_key("stored-key").ok());
  }
  Built keyed = build(dir.path(), std::nullopt, "pw");
  EXPECT_EQ(keyed.key, "stored-key");
  EXPECT_EQ(keyed.pending, std::nullopt);

  Built wrong = build(dir.path(), std::nullopt, "not it");
  EXPECT_EQ(wrong.warning, "TESSARY_VAULT_PASSWORD does not unlock the stored credentials.");
  EXPECT_EQ(wrong.key, std::nullopt);
}

}  // namespace
}  // namespace nv::tessary
