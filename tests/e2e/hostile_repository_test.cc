// `tessary_evaluate` through the real binary on a repository that tries to
// misuse it: its configuration names programs for git to start, the service
// names held paths that are secrets or git's own files, and untracked links
// lead to a device and a FIFO. Both kinds of review run to their end, start
// nothing and send no secret.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/fake_service.h"
#include "tests/support/hostile_repo.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nv::Json;
using nv::to_compact;
using nv::test::FakeService;
using nv::test::HostileRepo;
using nv::test::json_answer;
using nv::test::ProcessOptions;
using nv::test::RecordedRequest;
using nv::test::ServerProcess;
using nv::test::TempDir;

// Every mocked route sits under this project path, and its last part is the project id that
// start() ties to the repository root.
constexpr const char* kPrefix = "/apps/tessary/api/mcp/v1/projects/p-1";

class HostileRepositoryEvaluate : public ::testing::Test {
 protected:
  // hostile_ is declared before root_, so it is already built when its root is made canonical
  // here. The canonical form matters because the project choices in start() are keyed by this
  // exact path string.
  HostileRepositoryEvaluate() : root_(fs::canonical(hostile_.root())) {}

  void start() {
    Json choices = Json::object();
    // The server picks its project by the folder it runs in, so this one key must match
    // options.cwd exactly.
    choices[root_.string()] = Json{{"id", "p-1"}};
    ProcessOptions options;
    // GIT_CONFIG_NOSYSTEM keeps git from reading the machine-wide configuration. The ceiling at
    // the root's parent stops git from finding any repository above the test folder.
    options.env = {{"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_CEILING_DIRECTORIES", root_.parent_path().string()}};
    options.cwd = root_;
    // The server runs from the repository root and keeps its state under dir_, which is fresh for
    // each test.
    server_ = nv::test::start_tessary_server(service_.base_url(), dir_ / "state", choices, options);
  }

  std::string evaluate(const Json& args, bool* is_error) {
    return server_->call_tool_text("tessary_evaluate", args, is_error);
  }

  FakeService service_;
  HostileRepo hostile_;
  fs::path root_;
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(HostileRepositoryEvaluate, ReviewsStartNothingSendNoSecretAndFinish) {
  hostile_.make_changes();
  hostile_.make_stat_dirty();
  // Untracked links whose targets never end or never open.
  const fs::path fifo = hostile_.repo().outside() / "fifo";
  // The FIFO lies outside the repository and has no writer, so opening it for reading would wait
  // forever. A failed mkfifo stops the test before a dangling link could let it pass for the wrong
  // reason.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, root_ / "src" / "fifo_link.rs");
  // /dev/zero never reaches end of file. Both reviews must still return, so neither link target
  // can be read to its end.
  fs::create_symlink("/dev/zero", root_ / "src" / "zero.rs");

  Json held = Json::object();
  held["revision"] = hostile_.base();
  // Of the four held files, the stale hashes make src/lib.rs look changed. .env and .git/config
  // must be dropped rather than sent again, and notes.txt carries no hash at all.
  held["files"] = Json::array({Json{{"path", "src/lib.rs"}, {"contentHash", "stale"}},
                               Json{{"path", ".env"}, {"contentHash", "stale"}},
                               Json{{"path", ".git/config"}, {"contentHash", "stale"}},
                               Json{{"path", "notes.txt"}}});
  service_.on("GET", std::string(kPrefix) + "/evidence", json_answer(200, to_compact(held)));
  service_.on("POST", std::string(kPrefix) + "/evidence/sync",
              json_answer(200, R"({"updated":2,"removed":2,"revision":"r1"})"));
  service_.on("POST", std::string(kPrefix) + "/evaluate",
              json_answer(200, R"({"status":"NOT_READY","evaluationId":"ev-1"})"));
  // All routes are registered before the server starts.
  start();

  // Starts true, so the check passes only if the call reports success.
  bool is_error = true;
  std::string full = evaluate(Json{{"service", "review_full"}}, &is_error);
  EXPECT_FALSE(is_error) << full;
  std::string intermediate = evaluate(Json{{"service", "review_intermediate"}}, &is_error);
  EXPECT_FALSE(is_error) << intermediate;
  EXPECT_NE(intermediate.find(R"("changeReviewed":"all changes since the last reviewed revision)"),
            std::string::npos)
      << intermediate;

  // An empty marker means no program named by the repository's configuration ran during either
  // review.
  EXPECT_EQ(hostile_.marker_text(), "") << "programs of the repository started";

  std::vector<RecordedRequest> sent = service_.requests();
  std::vector<RecordedRequest> uploads =
      service_.requests_to("POST", std::string(kPrefix) + "/evidence/sync");
  ASSERT_EQ(uploads.size(), 2u);  // before the full review, after the intermediate one
  Json before = Json::parse(uploads[0].body);
  // The held secret paths are reported as removed, in the order the service listed them.
  EXPECT_EQ(before["removed"], Json::array({".env", ".git/config"}));
  std::vector<std::string> sent_paths;
  for (const Json& file : before["files"]) sent_paths.push_back(file["path"].get<std::string>());
  // Only these two files are uploaded, so neither link, nor the FIFO, nor anything under .git is
  // sent.
  EXPECT_EQ(sent_paths, (std::vector<std::string>{"src/lib.rs", "notes.txt"}));

  for (const RecordedRequest& request : sent) {
    // Every recorded request, whatever its route, is searched for each of the three strings, not
    // just the uploads.
    SCOPED_TRACE(request.method + " " + request.target);
    for (const char* never :
         {HostileRepo::kEnvSecret, HostileRepo::kConfigSecret, HostileRepo::kConverted}) {
      EXPECT_EQ(request.body.find(never), std::string::npos) << never << " in " << request.body;
    }
  }
}

}  // namespace
