// `tessary_setup` through the real binary against a fake service: the
// pay-first road from sign-up to a stored key that survives restarts (plain
// and encrypted credentials), the e-mail road, the decoding and error texts,
// and the storage warning of a state folder that cannot be used.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/json.h"
#include "tessary/store/credential_files.h"
#include "tests/support/fake_service.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nv::Json;
using nv::test::FakeService;
using nv::test::json_answer;
using nv::test::ProcessOptions;
using nv::test::ServerProcess;
using nv::test::TempDir;

// TESSARY_API_URL points here, so tool routes live under kTessary + "/mcp/v1", while the e-mail
// sign-in routes sit directly under kTessary.
constexpr const char* kTessary = "/apps/tessary/api";
// A fixed sign-up id in UUID form. It is used in the scripted sign-up answer, to build the status
// path, and as a well-formed signup argument in the decoding cases.
constexpr const char* kSignupId = "6a1e2f3c-0b7d-4c55-9e21-2f4b8d9a0c11";
// The error a Tessary tool returns while no key is configured or stored.
constexpr const char* kNoKey =
    "No Tessary API key is set. Call `tessary_setup` to create an account and get one, or set "
    "TESSARY_API_KEY.";

// One fake service and one temp folder are shared by every server a test starts, so stored
// credentials and scripted request logs survive restarts.
class TessarySetup : public ::testing::Test {
 protected:
  TessarySetup() {
    // Account routes for all three API families are scripted up front, so any stored key can be
    // checked against each of them.
    service_.on("GET", std::string(kTessary) + "/mcp/v1/account", json_answer(200, "{}"));
    service_.on("GET", "/apps/platform/api/mcp/v1/account", json_answer(200, "{}"));
    service_.on("GET", "/apps/halvorn/api/mcp/v1/halvorn/oncall", json_answer(200, "[]"));
  }

  // This folder is not created here; the server under test is pointed at it through
  // TESSARY_MCP_HOME.
  fs::path state() const { return dir_ / "state"; }

  // A server with no key configured, on the shared state folder.
  std::unique_ptr<ServerProcess> start(std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions options;
    options.env = {{"TESSARY_API_URL", service_.base_url() + kTessary},
                   {"PLATFORM_API_URL", service_.base_url() + "/apps/platform/api"},
                   {"HALVORN_API_URL", service_.base_url() + "/apps/halvorn/api"},
                   {"TESSARY_MCP_HOME", state().string()}};
    // Entries in env replace defaults of the same name. For example, the storage-warning test
    // swaps in an unusable TESSARY_MCP_HOME.
    for (auto& [k, v] : env) options.env[k] = v;
    auto server = std::make_unique<ServerProcess>(options);
    server->initialize();
    return server;
  }

  static Json call_json(ServerProcess& server, const std::string& tool, Json args) {
    // is_error starts true, so a call that never sets the flag is treated as a failure.
    bool is_error = true;
    std::string text = server.call_tool_text(tool, args, &is_error);
    EXPECT_FALSE(is_error) << text;
    auto parsed = nv::parse_json(text);
    EXPECT_TRUE(parsed.ok()) << text;
    // On unparseable text this returns a null Json, so the caller's field checks fail instead of
    // reading a half-parsed value.
    return parsed.ok() ? *parsed : Json();
  }
  static std::string call_error(ServerProcess& server, const std::string& tool, Json args) {
    // is_error starts false, so only an explicit error flag from the server counts as the expected
    // error.
    bool is_error = false;
    std::string text = server.call_tool_text(tool, args, &is_error);
    EXPECT_TRUE(is_error) << text;
    return text;
  }

  // The bearer of the last request to `path`.
  std::optional<std::string> last_bearer(const std::string& method, const std::string& path) {
    auto sent = service_.requests_to(method, path);
    // nullopt means no request to this route was seen, which is distinct from a request sent
    // without Authorization.
    if (sent.empty()) return std::nullopt;
    return sent.back().header("Authorization");
  }

  // Sign-up, not paid, restart, paid: the key is claimed and in use at once.
  void walk_the_pay_first_road(std::map<std::string, std::optional<std::string>> env,
                               bool encrypted) {
    std::string signup_path = std::string(kTessary) + "/mcp/v1/signup";
    std::string status_path = signup_path + "/" + kSignupId;
    service_.on("POST", signup_path,
                json_answer(201, std::string(R"({"signupId":")") + kSignupId +
                                     R"(","claimSecret":"cs-secret","address":"bc1qpay",)"
                                     R"("amountSats":25000,"bitcoinUri":"bitcoin:bc1qpay"})"));
    // The first status poll sees OPEN with pending payment; the next sees PAID with 55 credits.
    // The first happens before the restart and the second after it.
    service_.on_sequence("GET", status_path,
                         {json_answer(200, R"({"status":"OPEN","payment":{"status":"PENDING"}})"),
                          json_answer(200, R"({"status":"PAID","credits":55})")});
    // Claiming the key is a POST under the same status path, and it returns the key the later
    // calls must use.
    service_.on("POST", status_path + "/api-key", json_answer(200, R"({"apiKey":"tk_paid"})"));

    {
      // The inner block destroys the server at its end, so the next start is a real restart on the
      // same state folder.
      auto server = start(env);
      EXPECT_EQ(call_error(*server, "tessary_account", Json::object()), kNoKey);
      Json signup = call_json(*server, "tessary_setup", {{"action", "signup_with_bitcoin"}});
      // Once the sign-up is stored, the claim secret is kept out of the answer. Compare the
      // storage-warning test, where it is returned.
      EXPECT_FALSE(signup.contains("claimSecret"));
      EXPECT_EQ(signup["encrypted"], encrypted);
      // The file chosen depends on the vault password: credentials.enc when one is set,
      // credentials.json otherwise.
      EXPECT_EQ(signup["stored"],
                (state() / (encrypted ? "credentials.enc" : "credentials.json")).string());
      EXPECT_EQ(signup["bitcoinUri"], "bitcoin:bc1qpay");

      // No signup argument is passed, so the server falls back to the pending sign-up it recorded.
      Json open = call_json(*server, "tessary_setup", {{"action", "signup_status"}});
      EXPECT_EQ(open["status"], "OPEN");
      EXPECT_TRUE(open["next"].get<std::string>().starts_with("Not paid yet."));
    }
    // The pending sign-up comes back from the store after a restart.
    {
      auto server = start(env);
      // After the restart the sign-up is read back from the store. The poll now returns PAID, and
      // the key is claimed within this same call.
      Json paid = call_json(*server, "tessary_setup", {{"action", "signup_status"}});
      EXPECT_EQ(paid["status"], "PAID");
      EXPECT_EQ(paid["credits"], 55);
      EXPECT_EQ(paid["apiKey"], "tk_paid");
      EXPECT_EQ(paid["encrypted"], encrypted);
      // Status polls and the key claim both start with status_path. They authenticate only by the
      // claim secret and carry no bearer.
      for (const auto& sent : service_.requests()) {
        if (sent.path.starts_with(status_path)) {
          EXPECT_EQ(sent.header("X-Claim-Secret"), "cs-secret");
          EXPECT_FALSE(sent.header("Authorization"));
        }
      }
      // Used by the very next call.
      call_json(*server, "tessary_account", Json::object());
      EXPECT_EQ(last_bearer("GET", std::string(kTessary) + "/mcp/v1/account"), "Bearer tk_paid");
    }
  }

  // After a restart the stored key serves all three families.
  void expect_stored_key_everywhere(std::map<std::string, std::optional<std::string>> env) {
    // A fresh server started with the same env (so encrypted stores unlock) must use the stored
    // key for all three API families.
    auto server = start(env);
    call_json(*server, "tessary_account", Json::object());
    call_json(*server, "platform_account", Json::object());
    bool is_error = true;
    // Only the error flag is checked here; the on-call answer is not parsed.
    server->call_tool_text("halvorn_oncall", Json::object(), &is_error);
    EXPECT_FALSE(is_error);
    EXPECT_EQ(last_bearer("GET", std::string(kTessary) + "/mcp/v1/account"), "Bearer tk_paid");
    EXPECT_EQ(last_bearer("GET", "/apps/platform/api/mcp/v1/account"), "Bearer tk_paid");
    EXPECT_EQ(last_bearer("GET", "/apps/halvorn/api/mcp/v1/halvorn/oncall"), "Bearer tk_paid");
  }

  FakeService service_;
  TempDir dir_;
};

TEST_F(TessarySetup, PayFirstRoadWithPlainCredentials) {
  walk_the_pay_first_road({}, false);
  EXPECT_FALSE(fs::exists(state() / "credentials.enc"));
  auto contents = nv::tessary::parse_credentials(nv::test::read_text(state() / "credentials.json"));
  ASSERT_TRUE(contents.ok());
  // Accounts are keyed by the full Tessary API URL, service base plus kTessary.
  const auto& account = contents->accounts.at(service_.base_url() + kTessary);
  EXPECT_EQ(account.api_key, "tk_paid");
  ASSERT_TRUE(account.signup);
  EXPECT_EQ(account.signup->id, kSignupId);
  expect_stored_key_everywhere({});
}

TEST_F(TessarySetup, PayFirstRoadWithEncryptedCredentials) {
  std::map<std::string, std::optional<std::string>> env = {
      {"TESSARY_VAULT_PASSWORD", "correct horse"}};
  walk_the_pay_first_road(env, true);
  EXPECT_FALSE(fs::exists(state() / "credentials.json"));
  std::string sealed = nv::test::read_text(state() / "credentials.enc");
  // The sealed file must not contain the key or the claim secret as plain text.
  EXPECT_EQ(sealed.find("tk_paid"), std::string::npos);
  EXPECT_EQ(sealed.find("cs-secret"), std::string::npos);
  auto contents = nv::tessary::decrypt_credentials(sealed, "correct horse");
  ASSERT_TRUE(contents.ok()) << contents.error().message;
  EXPECT_EQ(contents->accounts.at(service_.base_url() + kTessary).api_key, "tk_paid");
  expect_stored_key_everywhere(env);

  // Without the password the stored key cannot be used, and setup says why.
  auto locked = start();
  std::string text = call_error(*locked, "tessary_setup", {{"action", "nothing"}});
  EXPECT_TRUE(text.ends_with(" (Credential store: The stored Tessary credentials in " +
                             (state() / "credentials.enc").string() +
                             " are encrypted. Set TESSARY_VAULT_PASSWORD in this server's "
                             "environment to unlock them.)"))
      << text;
}

// On the e-mail road, the first key request hits KEY_EXISTS and is refused, yet the session is
// still signed out. The retry with replace_existing gets the key and stores it.
TEST_F(TessarySetup, EmailRoadSignsOutAfterAFailedKeyRequest) {
  std::string login = std::string(kTessary) + "/security/login";
  std::string key = std::string(kTessary) + "/user/apiKey";
  std::string logout = std::string(kTessary) + "/security/logout";
  service_.on("POST", std::string(kTessary) + "/user/create", json_answer(201, "{}"));
  service_.on("POST", login, json_answer(200, R"({"sessionId":"sess-9"})"));
  service_.on_sequence("GET", key,
                       {json_answer(409, R"({"code":"KEY_EXISTS"})"), json_answer(200, "tk_mail")});
  service_.on("GET", logout, json_answer(204, ""));

  auto server = start();
  Json created = call_json(
      *server, "tessary_setup",
      {{"action", "create_account"}, {"email", "ann@example.org"}, {"password", "pass-word!"}});
  EXPECT_EQ(created["username"], "ann@example.org");

  Json login_args = {
      {"action", "request_api_key"}, {"email", "ann@example.org"}, {"password", "pass-word!"}};
  std::string refused = call_error(*server, "tessary_setup", login_args);
  EXPECT_TRUE(refused.starts_with("This account already has an active API key")) << refused;
  // Exactly one sign-out follows the refused key request.
  EXPECT_EQ(service_.requests_to("GET", logout).size(), 1u);

  // replace_existing turns the key request's query from stomp=false to stomp=true, as the expected
  // order below shows.
  login_args["replace_existing"] = true;
  Json issued = call_json(*server, "tessary_setup", login_args);
  EXPECT_EQ(issued["apiKey"], "tk_mail");
  EXPECT_EQ(issued["stored"], (state() / "credentials.json").string());

  // Each sign-in: login, key request, sign-out, in that order, one session each.
  std::vector<std::string> order;
  for (const auto& sent : service_.requests()) order.push_back(sent.method + " " + sent.target);
  std::vector<std::string> one_sign_in = {"POST " + login, "GET " + key + "?stomp=false",
                                          "GET " + logout};
  std::vector<std::string> expected = {"POST " + std::string(kTessary) + "/user/create"};
  expected.insert(expected.end(), one_sign_in.begin(), one_sign_in.end());
  one_sign_in[1] = "GET " + key + "?stomp=true";
  expected.insert(expected.end(), one_sign_in.begin(), one_sign_in.end());
  EXPECT_EQ(order, expected);
  for (const auto& sent : service_.requests()) {
    if (sent.path == key || sent.path == logout) {
      // Key requests and sign-outs use the session from login, formed as "t_session_" plus the
      // sessionId.
      EXPECT_EQ(sent.header("Authorization"), "Bearer t_session_sess-9");
    }
  }

  call_json(*server, "tessary_account", Json::object());
  EXPECT_EQ(last_bearer("GET", std::string(kTessary) + "/mcp/v1/account"), "Bearer tk_mail");
}

// Each case must fail before any request is sent, except the last, which is refused while being
// sent. Text is matched by prefix, so the last case only checks the send-failure prefix.
TEST_F(TessarySetup, DecodingAndErrorTexts) {
  auto server = start();
  struct Case {
    std::optional<Json> args;
    std::string text;
  } cases[] = {
      {std::nullopt, "failed to deserialize parameters: missing field `action`"},
      {Json{{"action", 5}},
       "failed to deserialize parameters: invalid type: integer `5`, expected "
       "a string"},
      {Json{{"action", "buy_credits"}, {"credits", 2.5}},
       "failed to deserialize parameters: invalid type: floating point `2.5`, expected u32"},
      {Json{{"action", "buy_credits"}, {"credits", 4294967296}},
       "failed to deserialize parameters: invalid value: integer `4294967296`, expected u32"},
      {Json{{"action", "Sign Up"}},
       "Unknown action `sign up`. Use `signup_with_bitcoin`, `signup_status`, `create_account`, "
       "`request_api_key`, `buy_credits` or `purchase_status`."},
      {Json{{"action", "BUY_CREDITS"}, {"credits", 3}, {"unknown", true}}, kNoKey},
      {Json{{"action", "purchase_status"}, {"purchase", "../account"}},
       "`purchase` must be the purchaseId that `buy_credits` returned."},
      {Json{{"action", "signup_status"}, {"signup", kSignupId}, {"claim_secret", "a\nb"}},
       "could not reach Tessary: "},
  };
  for (const auto& c : cases) {
    bool is_error = false;
    std::string text = server->call_tool_text("tessary_setup", c.args, &is_error);
    EXPECT_TRUE(is_error) << text;
    EXPECT_TRUE(text.starts_with(c.text)) << text;
  }
  // None of the cases reached the service.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(TessarySetup, StorageWarningWhenTheStateFolderCannotBeUsed) {
  // A plain file where a folder is needed makes any state path beneath it unusable.
  nv::test::write_text(dir_ / "blocker", "a file where the state folder should be");
  fs::path unusable = dir_ / "blocker" / "state";
  service_.on("POST", std::string(kTessary) + "/mcp/v1/signup",
              json_answer(200, R"({"signupId":"s-1","claimSecret":"only-copy","amountSats":1})"));

  // This replaces the default TESSARY_MCP_HOME with the unusable path.
  auto server = start({{"TESSARY_MCP_HOME", unusable.string()}});
  Json signup = call_json(*server, "tessary_setup", {{"action", "signup_with_bitcoin"}});
  // Not stored: the claim secret stays in the answer, and the warning is the
  // start-up reason the store could not be read.
  EXPECT_EQ(signup["claimSecret"], "only-copy");
  std::string warning = signup["storageWarning"];
  // The warning is the start-up failure to read credentials.json under the unusable path.
  EXPECT_TRUE(warning.starts_with("could not read " + (unusable / "credentials.json").string()))
      << warning;
  std::string text =
      call_error(*server, "tessary_setup",
                 {{"action", "signup_status"}, {"signup", "bad"}, {"claim_secret", "x"}});
  // A local validation error ("bad" is not a valid signupId) gets the same storage warning
  // appended as "(Credential store: …)".
  EXPECT_EQ(text,
            "`signup` must be the signupId that `signup_with_bitcoin` returned. "
            "(Credential store: " +
                warning + ")");
}

}  // namespace
