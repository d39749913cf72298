// A server killed while it replaced a state file leaves that write's
// temporary sibling behind, under a name no later write reuses; a sibling of
// the credentials holds a key in the clear. The next change of that file,
// made under the state folder's lock by any server, removes it, and nothing
// else.
#include <filesystem>
#include <memory>
#include <set>
#include <string>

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

// Seeds a state folder with temporaries shaped like the ones a killed writer leaves, plus
// look-alike names, then has one server rewrite contexts.json, credentials.json and
// review-sync-targets.json through three tool calls against FakeService. The outcome is judged
// only from the folder afterwards: the set of names left, a file outside the folder that one
// temporary links to, and a search of every remaining file for a planted key. names_in returns the
// listing as a sorted set, so the comparison does not depend on directory order.
constexpr const char* kTessary = "/apps/tessary/api";
constexpr const char* kPlatform = "/apps/platform/api";
// Planted in every seeded temporary that is a regular file; the last loop searches every remaining
// file for it, so a temporary that survived, or whose text reached a live file, fails the test.
constexpr const char* kLeftKey = "tk_left_in_the_clear";

// Names directly inside the folder, with no recursion; a symlink is listed under its own name and
// is not followed.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// One server handles all three calls in turn, so each state file is rewritten once in this run.
TEST(StaleTemporaries, TheNextChangeOfEachStateFileRemovesWhatAKilledWriterLeft) {
  FakeService service;
  TempDir dir;
  const fs::path state = dir / "state";
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  write_text(dir / "outside.json", "not the server's");

  // What servers killed mid-write left behind.
  const std::set<std::string> stale = {"contexts.json.999999.1.tmp",
                                       "contexts.json.bad.999999.2.tmp",
                                       "review-sync-targets.json.999999.3.tmp",
                                       "credentials.json.999999.4.tmp",
                                       "credentials.enc.999999.5.tmp",
                                       "credentials.json.999999.6.tmp"};
  // Every name in the stale set must be gone at the end, whether it was a regular file or a link.
  for (const std::string& name : stale) {
    if (name == "credentials.json.999999.6.tmp") {
      // This temporary is a link to a file outside the state folder: removing it may only unlink
      // the link, which the check on outside.json confirms.
      fs::create_symlink(dir / "outside.json", state / name);
    } else {
      // A credentials-shaped document carrying the planted key.
      write_text(state / name,
                 R"({"version":1,"accounts":{"x":{"api_key":")" + std::string(kLeftKey) + "\"}}}");
    }
  }
  // Names of no writer's pattern, and a sibling of a file no call changes.
  const std::set<std::string> others = {"contexts.json.backup", "credentials.json.999999.tmp",
                                        "review-sync.json.999999.7.tmp", "notes.txt"};
  // These must all survive: a backup name, a temporary name with one numeric part instead of two,
  // a temporary of review-sync.json, which no call here writes, and an unrelated file.
  for (const std::string& name : others) write_text(state / name, "the user's");

  // Routes for the three calls: contexts list for platform_contexts, the project model for
  // tessary_model, and login, key issue and logout for tessary_setup.
  service.on("GET", std::string(kPlatform) + "/mcp/v1/contexts",
             json_answer(200, R"([{"contextId":"p1"}])"));
  service.on("GET", std::string(kTessary) + "/mcp/v1/projects/p1/model", json_answer(200, "{}"));
  service.on("POST", std::string(kTessary) + "/security/login",
             json_answer(200, R"({"sessionId":"sess-1"})"));
  service.on("GET", std::string(kTessary) + "/user/apiKey", json_answer(200, "tk_new"));
  service.on("GET", std::string(kTessary) + "/security/logout", json_answer(204, ""));

  ProcessOptions options;
  // TESSARY_MCP_HOME points the server at the seeded state folder.
  options.env = {{"TESSARY_API_URL", service.base_url() + kTessary},
                 {"PLATFORM_API_URL", service.base_url() + kPlatform},
                 {"PLATFORM_API_KEY", "pk-1"},
                 {"TESSARY_MCP_HOME", state.string()},
                 {"TESSARY_REVIEW_SYNC", "off"}};
  ServerProcess server(options);
  server.initialize();

  // Starts true so that a call which never sets it cannot pass.
  bool is_error = true;
  // contexts.json
  server.call_tool_text("platform_contexts",
                        Json{{"action", "select"},
                             {"context", "p1"},
                             {"chosen_by_user", true},
                             {"repo_path", repo.string()}},
                        &is_error);
  EXPECT_FALSE(is_error);
  // credentials.json
  std::string issued = server.call_tool_text(
      "tessary_setup",
      Json{{"action", "request_api_key"}, {"email", "ann@example.org"}, {"password", "pass-word!"}},
      &is_error);
  EXPECT_FALSE(is_error) << issued;
  // review-sync-targets.json
  server.call_tool_text("tessary_model", Json{{"repo_path", repo.string()}}, &is_error);
  EXPECT_FALSE(is_error);

  // The three rewritten files and the lock file join the look-alikes; none of the six seeded
  // temporaries may be listed.
  std::set<std::string> expected = others;
  expected.insert({"contexts.json", "credentials.json", "review-sync-targets.json", "state.lock"});
  EXPECT_EQ(names_in(state), expected);
  // The link's target keeps its text, so removal did not write through the link.
  EXPECT_EQ(read_text(dir / "outside.json"), "not the server's");
  // Every file left, including the freshly written credentials.json, must be free of the planted
  // key.
  for (const std::string& name : names_in(state)) {
    EXPECT_EQ(read_text(state / name).find(kLeftKey), std::string::npos) << name;
  }
}

}  // namespace
