// Which key and base URL each family uses after start-up, observed on the
// wire: the platform family's account request and the Halvorn alerts request
// go to a fake service that records them. A signed-up user's stored account,
// in credentials.json or in credentials.enc (read beside the handshake), is
// adopted alike.
#include <gtest/gtest.h>

#include "tessary/store/credential_files.h"
#include "tests/support/fake_service.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace nv::test {
namespace {

// SetUp registers the platform account, Halvorn alerts and Tessary account routes, so any family's
// first request gets a 200 answer.
class ServeStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    service.on("GET", "/apps/platform/api/mcp/v1/account", json_answer(200, R"({"name":"n"})"));
    service.on("GET", "/apps/halvorn/api/mcp/v1/halvorn/alerts", json_answer(200, "[]"));
    service.on("GET", "/apps/tessary/api/mcp/v1/account", json_answer(200, R"({"credits":1})"));
  }

  std::map<std::string, std::optional<std::string>> env(
      std::map<std::string, std::optional<std::string>> extra = {}) {
    // Each family's base URL points at the fake service; an entry in extra overrides a default of
    // the same name or adds a new variable, nullopt values included.
    std::map<std::string, std::optional<std::string>> out = {
        {"PLATFORM_API_URL", service.base_url() + "/apps/platform/api"},
        {"HALVORN_API_URL", service.base_url() + "/apps/halvorn/api"},
        {"TESSARY_API_URL", service.base_url() + "/apps/tessary/api"},
    };
    for (auto& [k, v] : extra) out[k] = v;
    return out;
  }

  ProcessOptions options(std::map<std::string, std::optional<std::string>> extra = {}) {
    ProcessOptions out;
    out.env = env(std::move(extra));
    return out;
  }

  // The Authorization header of the platform account request, or nullopt
  // when no request was sent.
  std::optional<std::string> platform_authorization(ServerProcess& server) {
    // Clearing first means the last recorded account request, if any, came from this call.
    service.clear_requests();
    server.call_tool("platform_account", Json::object());
    auto sent = service.requests_to("GET", "/apps/platform/api/mcp/v1/account");
    if (sent.empty()) return std::nullopt;
    return sent.back().header("Authorization");
  }

  FakeService service;
};

// The two forms a signed-up user's account is stored in.
struct StoreForm {
  const char* name;
  // Set: credentials.enc sealed under this password; nullopt: plain credentials.json.
  std::optional<std::string> password;  // credentials.enc under it, else credentials.json
};
const StoreForm kForms[] = {{"credentials.json", std::nullopt},
                            {"credentials.enc", "correct horse"}};

// Adds a temporary state folder in which a stored account is written before the server starts.
class StoredAccountStartup : public ServeStartup {
 protected:
  std::string tessary_url() { return service.base_url() + "/apps/tessary/api"; }

  // The account is keyed by the Tessary base URL in a version-1 store. The ASSERT in this void
  // helper returns from store() alone, so the test goes on after a failed seal.
  void store(const StoreForm& form, const tessary::Account& account) {
    tessary::Contents contents;
    contents.version = 1;
    contents.accounts[tessary_url()] = account;
    std::string text = tessary::encode_credentials(contents);
    if (!form.password) {
      write_text(state_.path() / "credentials.json", text);
      return;
    }
    auto sealed = tessary::encrypt_credentials(text, *form.password);
    ASSERT_TRUE(sealed.ok());
    write_text(state_.path() / "credentials.enc", *sealed);
  }

  ProcessOptions with_store(std::optional<std::string> password) {
    // A nullopt password leaves TESSARY_VAULT_PASSWORD unset, which the plain-file form relies on.
    return options({{"TESSARY_MCP_HOME", state_.path().string()},
                    {"TESSARY_VAULT_PASSWORD", std::move(password)}});
  }

  // The text of an error result of `tessary_setup`.
  static std::string setup_error(ServerProcess& server, Json args) {
    // Starts false so that only an error result from the server passes the check.
    bool is_error = false;
    std::string text = server.call_tool_text("tessary_setup", std::move(args), &is_error);
    EXPECT_TRUE(is_error) << text;
    return text;
  }

  TempDir state_;
};

// The stored key must serve both the Tessary and the platform family. Each form's file is removed
// at the end of its pass, so the next form starts from a folder without it.
TEST_F(StoredAccountStartup, StoredKeyServesEveryFamily) {
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    store(form, tessary::Account{"stored", std::nullopt});
    ServerProcess server(with_store(form.password));
    server.initialize();
    EXPECT_FALSE(server.request("tools/list")["result"]["tools"].empty());

    service.clear_requests();
    server.call_tool("tessary_account", Json::object());
    auto sent = service.requests_to("GET", "/apps/tessary/api/mcp/v1/account");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer stored");
    EXPECT_EQ(platform_authorization(server), "Bearer stored");
    std::filesystem::remove(state_.path() / form.name);
  }
}

TEST_F(StoredAccountStartup, PendingSignupIsRestored) {
  const std::string id = "6a1e2f3c-0b7d-4c55-9e21-2f4b8d9a0c11";
  const std::string status = "/apps/tessary/api/mcp/v1/signup/" + id;
  service.on("GET", status,
             json_answer(200, R"({"status":"OPEN","payment":{"status":"PENDING"}})"));
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    // An account with no key and only a pending sign-up; "cs" is expected back as the
    // X-Claim-Secret header of the status request.
    store(form, tessary::Account{std::nullopt, tessary::PendingSignup{id, "cs", "bc1", 1}});
    ServerProcess server(with_store(form.password));
    server.initialize();
    service.clear_requests();
    bool is_error = true;
    std::string text =
        server.call_tool_text("tessary_setup", Json{{"action", "signup_status"}}, &is_error);
    EXPECT_FALSE(is_error) << text;
    auto sent = service.requests_to("GET", status);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-Claim-Secret"), "cs");
    // A pending sign-up gives the platform family no key, so no account request is sent and
    // nullopt comes back.
    EXPECT_EQ(platform_authorization(server), std::nullopt);  // a sign-up holds no key
    std::filesystem::remove(state_.path() / form.name);
  }
}

// A store that cannot be read starts the server all the same; the first setup
// call carries the reason, and no family has a key.
TEST_F(StoredAccountStartup, UnreadableStoreIsTheStorageWarning) {
  {
    // Sealed under the kForms password but opened with another, so the store cannot be unlocked.
    store(kForms[1], tessary::Account{"stored", std::nullopt});
    ServerProcess server(with_store("wrong password"));
    server.initialize();
    // Only the suffix is checked: the storage warning rides at the end of whatever error the
    // unknown action "nothing" gives.
    EXPECT_TRUE(setup_error(server, {{"action", "nothing"}})
                    .ends_with(" (Credential store: TESSARY_VAULT_PASSWORD does not unlock the "
                               "stored credentials.)"));
    EXPECT_EQ(platform_authorization(server), std::nullopt);
    std::filesystem::remove(state_.path() / "credentials.enc");
  }
  {
    // Not valid JSON, so the plain store cannot be read; the warning names the file's full path.
    write_text(state_.path() / "credentials.json", "{damaged");
    ServerProcess server(with_store(std::nullopt));
    server.initialize();
    EXPECT_TRUE(setup_error(server, {{"action", "nothing"}})
                    .ends_with(" (Credential store: The stored credentials in " +
                               (state_.path() / "credentials.json").string() +
                               " could not be read.)"));
    EXPECT_EQ(platform_authorization(server), std::nullopt);
  }
}

TEST_F(ServeStartup, PlatformKeyWinsAndIsSentUntrimmed) {
  ServerProcess server(options({{"PLATFORM_API_KEY", " pk "}, {"TESSARY_API_KEY", "tk"}}));
  server.initialize();
  // The platform key beats the Tessary key and keeps its spaces: "Bearer", one space, then " pk ".
  EXPECT_EQ(platform_authorization(server), "Bearer  pk ");
}

// A Tessary key of spaces only counts as absent, so the key file under HOME is read, trimmed of
// spaces and newline to "filekey", and serves the platform family.
TEST_F(ServeStartup, BlankTessaryKeyFallsBackToTheKeyFile) {
  TempDir home;
  write_text(home.path() / ".config/tessary/api-key", "  filekey\n");
  ServerProcess server(options({{"TESSARY_API_KEY", "   "}, {"HOME", home.path().string()}}));
  server.initialize();
  EXPECT_EQ(platform_authorization(server), "Bearer filekey");
}

// Setting TESSARY_API_KEY_FILE, even to a missing path or an empty string, stops the fallback to
// the file under HOME, so no key is found and no request is sent.
TEST_F(ServeStartup, KeyFileVariableWinsEvenWhenItsFileIsMissing) {
  TempDir home;
  write_text(home.path() / ".config/tessary/api-key", "homekey");
  for (std::string file : {std::string("/nonexistent/key"), std::string("")}) {
    ServerProcess server(options({{"HOME", home.path().string()}, {"TESSARY_API_KEY_FILE", file}}));
    server.initialize();
    EXPECT_EQ(platform_authorization(server), std::nullopt) << "TESSARY_API_KEY_FILE=" << file;
  }
}

// A key in the plain store serves the platform family; the second run shows PLATFORM_API_KEY
// winning over it.
TEST_F(ServeStartup, StoredAccountKeyServesThePlatformFamily) {
  TempDir state;
  std::string base = service.base_url() + "/apps/tessary/api";
  write_text(state.path() / "credentials.json",
             R"({"version":1,"accounts":{")" + base + R"(":{"api_key":"stored"}}})");
  {
    ServerProcess server(options({{"TESSARY_MCP_HOME", state.path().string()}}));
    server.initialize();
    EXPECT_EQ(platform_authorization(server), "Bearer stored");
  }
  {
    ServerProcess server(
        options({{"TESSARY_MCP_HOME", state.path().string()}, {"PLATFORM_API_KEY", "env"}}));
    server.initialize();
    EXPECT_EQ(platform_authorization(server), "Bearer env");
  }
}

TEST_F(ServeStartup, TrailingSlashesOfBaseUrlsAreRemoved) {
  // The three trailing slashes are removed: the request is still found at the single-slash path
  // that requests_to looks for.
  ServerProcess server(options({{"PLATFORM_API_URL", service.base_url() + "/apps/platform/api///"},
                                {"PLATFORM_API_KEY", "k"}}));
  server.initialize();
  EXPECT_EQ(platform_authorization(server), "Bearer k");
}

TEST_F(ServeStartup, HalvornUsesTheSameKeyAsThePlatform) {
  // With only the Tessary key set, Halvorn's alerts request must carry it, sent exactly once.
  ServerProcess server(options({{"TESSARY_API_KEY", "shared"}}));
  server.initialize();
  server.call_tool("halvorn_alerts", Json::object());
  auto sent = service.requests_to("GET", "/apps/halvorn/api/mcp/v1/halvorn/alerts");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer shared");
}

}  // namespace
}  // namespace nv::test
