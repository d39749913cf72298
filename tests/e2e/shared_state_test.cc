// Several real servers on one state folder, as when every agent starts its
// own: the contexts chosen and the review-sync targets recorded by all of
// them at once are all kept, and the shared files can be read whole at
// every moment.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/fake_service.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nv::Json;
using nv::test::FakeService;
using nv::test::json_answer;
using nv::test::ProcessOptions;
using nv::test::read_text;
using nv::test::ServerProcess;
using nv::test::TempDir;
using nv::test::write_text;

// Routes are registered under these full paths, while the servers are given only the base URLs
// ending in "/api"; the "/mcp/v1" part and what follows are added by the server.
constexpr const char* kTessaryApi = "/apps/tessary/api/mcp/v1";
constexpr const char* kPlatformApi = "/apps/platform/api/mcp/v1";

// One tools/call.
struct Call {
  std::string tool;
  Json arguments;
};

// Sends `calls` to `server`, a few at a time so that the server runs them
// side by side too; returns the results that were errors, as text.
std::vector<std::string> run_calls(ServerProcess& server, const std::vector<Call>& calls,
                                   int first_id) {
  // Six requests are sent before any answer is awaited, then the answers are collected in id
  // order; with 100 calls that makes 17 windows, the last holding calls 96 to 99.
  constexpr size_t kWindow = 6;
  std::vector<std::string> failures;
  for (size_t start = 0; start < calls.size(); start += kWindow) {
    size_t end = std::min(calls.size(), start + kWindow);
    for (size_t i = start; i < end; ++i) {
      server.send(Json{{"jsonrpc", "2.0"},
                       {"id", first_id + static_cast<int>(i)},
                       {"method", "tools/call"},
                       {"params", {{"name", calls[i].tool}, {"arguments", calls[i].arguments}}}});
    }
    for (size_t i = start; i < end; ++i) {
      Json answer = server.wait_for(first_id + static_cast<int>(i));
      // A call fails when the answer carries no result (a JSON-RPC error) or its result has
      // isError set.
      const Json* result = answer.contains("result") ? &answer["result"] : nullptr;
      if (result == nullptr || result->value("isError", false)) {
        failures.push_back(calls[i].tool + ": " + nv::to_compact(answer));
      }
    }
  }
  return failures;
}

class SharedStateFolder : public ::testing::Test {
 protected:
  // Every server this fixture starts gets this same folder as TESSARY_MCP_HOME, which is what
  // makes the state shared.
  fs::path state() const { return dir_ / "state"; }
  fs::path contexts_file() const { return state() / "contexts.json"; }
  fs::path targets_file() const { return state() / "review-sync-targets.json"; }
  std::string tessary_url() const { return service_.base_url() + "/apps/tessary/api"; }

  std::unique_ptr<ServerProcess> start() {
    ProcessOptions options;
    options.env = {{"TESSARY_API_URL", tessary_url()},
                   {"TESSARY_API_KEY", "key-1"},
                   {"PLATFORM_API_URL", service_.base_url() + "/apps/platform/api"},
                   {"PLATFORM_API_KEY", "pk-1"},
                   {"TESSARY_MCP_HOME", state().string()},
                   {"TESSARY_REVIEW_SYNC", "off"}};
    // The server is returned only after the initialize handshake, so callers can send tool calls
    // at once.
    auto server = std::make_unique<ServerProcess>(options);
    server->initialize();
    return server;
  }

  FakeService service_;
  TempDir dir_;
};

TEST_F(SharedStateFolder, ServersChoosingAndRecordingAtOnceLoseNothing) {
  // Three servers with 100 folders each, so 300 choices and 300 review-sync targets are expected
  // at the end.
  constexpr int kServers = 3, kFolders = 100;
  auto folder = [&](int s, int i) {
    return (dir_ / ("server-" + std::to_string(s)) / ("repo-" + std::to_string(i))).string();
  };
  auto context = [](int s, int i) { return "ctx-" + std::to_string(s) + "-" + std::to_string(i); };
  // The platform lists every context of the test.
  Json listed = Json::array();
  for (int s = 0; s < kServers; ++s) {
    for (int i = 0; i < kFolders; ++i) listed.push_back(Json{{"contextId", context(s, i)}});
  }
  service_.on("GET", std::string(kPlatformApi) + "/contexts",
              json_answer(200, nv::to_compact(Json{{"contexts", listed}})));
  // Each context gets its own model route answering "{}", the text the late server's calls are
  // later checked against.
  for (int s = 0; s < kServers; ++s) {
    for (int i = 0; i < kFolders; ++i) {
      service_.on("GET", std::string(kTessaryApi) + "/projects/" + context(s, i) + "/model",
                  json_answer(200, "{}"));
    }
  }

  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (int s = 0; s < kServers; ++s) servers.push_back(start());

  // Meanwhile the shared files must always read whole.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // An empty read (file not yet written) is not counted; any other text that fails to parse counts
  // as torn, so one partial write is enough to fail the test.
  std::thread reader([&] {
    while (!done) {
      for (const fs::path& file : {contexts_file(), targets_file()}) {
        std::string text = read_text(file);
        if (!text.empty() && !nv::parse_json(text).ok()) ++torn;
      }
    }
  });

  std::vector<std::thread> drivers;
  for (int s = 0; s < kServers; ++s) {
    // Each driver captures s by value and works only its own server; all choices finish before any
    // project call, since a project call relies on its folder's choice.
    drivers.emplace_back([&, s] {
      // Each folder's choice, then a Tessary project call there, which uses
      // it and records the folder for the review sync.
      std::vector<Call> choices, projects;
      for (int i = 0; i < kFolders; ++i) {
        Json select = {{"action", "select"},
                       {"context", context(s, i)},
                       {"chosen_by_user", true},
                       {"repo_path", folder(s, i)}};
        choices.push_back({"platform_contexts", select});
        projects.push_back({"tessary_model", Json{{"repo_path", folder(s, i)}}});
      }
      // Choices use ids from 10000 and project calls ids from 20000, so the two batches on one
      // server never share an id.
      for (const auto& failure : run_calls(*servers[s], choices, 10000)) ADD_FAILURE() << failure;
      for (const auto& failure : run_calls(*servers[s], projects, 20000)) ADD_FAILURE() << failure;
    });
  }
  // The drivers are joined before the reader is stopped, so the reader watches the files for the
  // whole time they are being written.
  for (auto& driver : drivers) driver.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);

  auto choices = nv::parse_json(read_text(contexts_file()));
  ASSERT_TRUE(choices.ok());
  auto targets = nv::parse_json(read_text(targets_file()));
  ASSERT_TRUE(targets.ok());
  ASSERT_TRUE(targets->contains(tessary_url()));
  const Json& section = (*targets)[tessary_url()];
  EXPECT_EQ(choices->size(), static_cast<size_t>(kServers * kFolders));
  EXPECT_EQ(section.size(), static_cast<size_t>(kServers * kFolders));
  for (int s = 0; s < kServers; ++s) {
    for (int i = 0; i < kFolders; ++i) {
      // contexts.json is keyed by folder and holds {"id": context}; the targets section under the
      // Tessary URL maps each context back to its folder.
      EXPECT_EQ(choices->value(folder(s, i), Json())["id"], context(s, i));
      EXPECT_EQ(section.value(context(s, i), Json()), folder(s, i));
    }
  }
  // No file was ever unreadable in this test, so no copy may have been set aside.
  EXPECT_FALSE(fs::exists(contexts_file().string() + ".bad"));
  EXPECT_FALSE(fs::exists(targets_file().string() + ".bad"));

  // A server started now knows every choice.
  auto late = start();
  bool is_error = true;
  EXPECT_EQ(late->call_tool_text("tessary_model", Json{{"repo_path", folder(0, 7)}}, &is_error),
            "{}");
  EXPECT_FALSE(is_error);
  EXPECT_EQ(late->call_tool_text("tessary_model", Json{{"repo_path", folder(2, 93)}}, &is_error),
            "{}");
  EXPECT_FALSE(is_error);
}

TEST_F(SharedStateFolder, AnUnreadableFileIsKeptBesideTheOneThatReplacesIt) {
  // The choices text breaks off mid-object and cannot parse; the targets text does parse, yet the
  // test expects it set aside in ".bad" just the same.
  const std::string damaged_choices = "{\"/half\": {\"id\": ";
  const std::string damaged_targets = R"({"https://elsewhere/api":{"p":7}})";
  write_text(contexts_file(), damaged_choices);
  write_text(targets_file(), damaged_targets);
  service_.on("GET", std::string(kPlatformApi) + "/contexts",
              json_answer(200, R"([{"contextId":"p1"}])"));
  fs::create_directories(dir_ / "repo");
  // The expected file contents are keyed by this canonical path.
  const std::string repo = fs::canonical(dir_ / "repo").string();

  auto server = start();
  bool is_error = true;
  server->call_tool_text(
      "platform_contexts",
      Json{{"action", "select"}, {"context", "p1"}, {"chosen_by_user", true}, {"repo_path", repo}},
      &is_error);
  EXPECT_FALSE(is_error);
  server->call_tool_text("tessary_model", Json{{"repo_path", repo}}, &is_error);

  // The new contexts file is pretty-printed with a two-space indent and holds only the new choice;
  // nothing of the damaged text is carried over.
  EXPECT_EQ(read_text(contexts_file()), "{\n  \"" + repo + "\": {\n    \"id\": \"p1\"\n  }\n}");
  EXPECT_EQ(read_text(contexts_file().string() + ".bad"), damaged_choices);
  // The targets file is compact, and the damaged file's other URL section does not survive into
  // it.
  EXPECT_EQ(read_text(targets_file()), nv::to_compact(Json{{tessary_url(), {{"p1", repo}}}}));
  EXPECT_EQ(read_text(targets_file().string() + ".bad"), damaged_targets);
}

}  // namespace
