// Which key and base URL each family uses after start-up, observed on the
// wire: the platform family's account request and the Halvorn alerts request
// go to a fake service that records them.
#include <gtest/gtest.h>

#include "tests/support/fake_service.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace nv::test {
namespace {

class ServeStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    service.on("GET", "/apps/platform/api/mcp/v1/account", json_answer(200, R"({"name":"n"})"));
    service.on("GET", "/apps/halvorn/api/mcp/v1/halvorn/alerts", json_answer(200, "[]"));
    service.on("GET", "/apps/tessary/api/mcp/v1/account", json_answer(200, R"({"credits":1})"));
  }

  std::map<std::string, std::optional<std::string>> env(
      std::map<std::string, std::optional<std::string>> extra = {}) {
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
    service.clear_requests();
    server.call_tool("platform_account", Json::object());
    auto sent = service.requests_to("GET", "/apps/platform/api/mcp/v1/account");
    if (sent.empty()) return std::nullopt;
    return sent.back().header("Authorization");
  }

  FakeService service;
};

TEST_F(ServeStartup, PlatformKeyWinsAndIsSentUntrimmed) {
  ServerProcess server(options({{"PLATFORM_API_KEY", " pk "}, {"TESSARY_API_KEY", "tk"}}));
  server.initialize();
  EXPECT_EQ(platform_authorization(server), "Bearer  pk ");
}

TEST_F(ServeStartup, BlankTessaryKeyFallsBackToTheKeyFile) {
  TempDir home;
  write_text(home.path() / ".config/tessary/api-key", "  filekey\n");
  ServerProcess server(options({{"TESSARY_API_KEY", "   "}, {"HOME", home.path().string()}}));
  server.initialize();
  EXPECT_EQ(platform_authorization(server), "Bearer filekey");
}

TEST_F(ServeStartup, KeyFileVariableWinsEvenWhenItsFileIsMissing) {
  TempDir home;
  write_text(home.path() / ".config/tessary/api-key", "homekey");
  for (std::string file : {std::string("/nonexistent/key"), std::string("")}) {
    ServerProcess server(options({{"HOME", home.path().string()}, {"TESSARY_API_KEY_FILE", file}}));
    server.initialize();
    EXPECT_EQ(platform_authorization(server), std::nullopt) << "TESSARY_API_KEY_FILE=" << file;
  }
}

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
  ServerProcess server(options({{"PLATFORM_API_URL", service.base_url() + "/apps/platform/api///"},
                                {"PLATFORM_API_KEY", "k"}}));
  server.initialize();
  EXPECT_EQ(platform_authorization(server), "Bearer k");
}

TEST_F(ServeStartup, HalvornUsesTheSameKeyAsThePlatform) {
  ServerProcess server(options({{"TESSARY_API_KEY", "shared"}}));
  server.initialize();
  server.call_tool("halvorn_alerts", Json::object());
  auto sent = service.requests_to("GET", "/apps/halvorn/api/mcp/v1/halvorn/alerts");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer shared");
}

}  // namespace
}  // namespace nv::test
