// Report files against repositories that work against them, through the real
// binary, a fake Tessary service and real git repositories: tracked links
// where the reports folder or a folder below it should be, links among the
// saved reports and the build files, and report files too large to read.
// Neither `tessary_evaluate` nor the background review sync may write outside
// the repository, count a report elsewhere as saved, leave a partial file, or
// stop over such a repository.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/fake_service.h"
#include "tests/support/git_repo.h"
#include "tests/support/sanitizers.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nv::Json;
using nv::to_compact;
using nv::test::Answer;
using nv::test::FakeService;
using nv::test::Gate;
using nv::test::GitRepo;
using nv::test::json_answer;
using nv::test::ProcessOptions;
using nv::test::read_text;
using nv::test::ServerProcess;
using nv::test::TempDir;
using nv::test::write_text;

constexpr const char* kPrefix = "/apps/tessary/api/mcp/v1";
constexpr const char* kFileName = "2025-03-14T09-26-53Z-review_full.md";

using nv::test::kAddressSanitizer;

// Waits until `done` holds; false after a generous limit.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Every path below `folder` (links listed, not followed), relative to it.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().lexically_relative(folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string review_answer(const std::string& id, const std::string& at = "2025-03-14T09:26:53Z") {
  return to_compact(Json{{"status", "COMPLETE"},
                         {"service", "REVIEW_FULL"},
                         {"evaluationId", id},
                         {"evaluatedAt", at},
                         {"report", "# Findings of " + id}});
}

std::string front_matter(const std::string& id) {
  return "---\nservice: REVIEW_FULL\nevaluation_id: " + id + "\n---\n\nold\n";
}

// A git repository beside a folder outside it, a fake service and the
// server, with the contexts chosen for the folders the test names.
class HostileReports : public ::testing::Test {
 protected:
  HostileReports() : root_(fs::canonical(repo_.root())), outside_(fs::canonical(repo_.outside())) {}

  fs::path state() const { return dir_ / "state"; }
  static std::string project_path(const std::string& project) {
    return std::string(kPrefix) + "/projects/" + project;
  }

  void choose(const fs::path& folder, const std::string& project) {
    choices_[folder.string()] = Json{{"id", project}};
  }

  void start(bool sync, std::map<int, rlim_t> soft_limits = {}) {
    ProcessOptions options;
    options.env = {{"TESSARY_REVIEW_SYNC", sync ? "on" : "off"}};
    options.cwd = outside_;
    options.soft_limits = std::move(soft_limits);
    server_ = nv::test::start_tessary_server(service_.base_url(), state(), choices_, options);
  }

  // A COMPLETE full review of `id` (or the answer given) saved into the
  // default folder of `folder`.
  Json evaluate_into(const fs::path& folder, const std::string& id,
                     std::optional<std::string> answer = std::nullopt) {
    service_.on("POST", project_path("p-1") + "/evaluate",
                json_answer(200, answer ? *answer : review_answer(id)));
    bool is_error = true;
    std::string text = server_->call_tool_text(
        "tessary_evaluate",
        Json{{"service", "review_full"}, {"sync_evidence", false}, {"repo_path", folder.string()}},
        &is_error);
    EXPECT_FALSE(is_error) << text;
    auto parsed = nv::parse_json(text);
    return parsed ? *parsed : Json();
  }

  // A successful tool call that records `folder` for its project and gives
  // the project's passphrase, which the review sync then uses.
  void model_call(const fs::path& folder, const std::string& project) {
    service_.on("GET", project_path(project) + "/model", json_answer(200, R"({"model":{}})"));
    bool is_error = true;
    std::string text = server_->call_tool_text(
        "tessary_model", Json{{"repo_path", folder.string()}, {"passphrase", "pw"}}, &is_error);
    EXPECT_FALSE(is_error) << text;
  }

  size_t fetches(const std::string& project, const std::string& id) const {
    return service_.requests_to("GET", project_path(project) + "/reviews/" + id).size();
  }

  Json record() const {
    auto parsed = nv::parse_json(read_text(state() / "review-sync.json"));
    return parsed ? *parsed : Json();
  }

  FakeService service_;
  GitRepo repo_;
  fs::path root_;
  fs::path outside_;
  TempDir dir_;
  Json choices_ = Json::object();
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(HostileReports, ACompletedReviewIsNeverSavedThroughALinkInTheRepository) {
  // Each case is a repository as a clone brings it: the link is tracked.
  struct Case {
    const char* what;
    // Plants the link; gives the folder the call names.
    std::function<fs::path(const GitRepo&)> plant;
    // The link and the reports folder, below the repository's parent folder.
    std::string link;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"reviews is a link out of the repository",
       [](const GitRepo& repo) {
         fs::create_directory_symlink("../outside", repo.root() / "reviews");
         return repo.root();
       },
       "repo/reviews", "repo/reviews/full"},
      {"the review-kind folder is a link",
       [](const GitRepo& repo) {
         repo.write("reviews/README.md", "Reviews go here.\n");
         fs::create_directory_symlink("../../outside", repo.root() / "reviews" / "full");
         return repo.root();
       },
       "repo/reviews/full", "repo/reviews/full"},
      {"the chosen folder of a folder of repositories is a link",
       [](const GitRepo& repo) {
         fs::create_directory_symlink("outside", repo.root().parent_path() / "design");
         return repo.root().parent_path();
       },
       "design", "design/reviews/full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GitRepo repo;
    const fs::path parent = fs::canonical(repo.root().parent_path());
    const fs::path outside = fs::canonical(repo.outside());
    const fs::path folder = c.plant(repo);
    repo.commit_all("a clone's links");
    choose(fs::canonical(folder), "p-1");
    start(false);

    const Json answer = evaluate_into(folder, "ev-1");
    EXPECT_EQ(answer["saveError"], "create " + (parent / c.folder).string() + ": " +
                                       (parent / c.link).string() + " is a symbolic link")
        << to_compact(answer);
    EXPECT_FALSE(answer.contains("savedTo"));
    EXPECT_TRUE(answer.contains("destinationReason"));
    EXPECT_TRUE(fs::is_empty(outside));
    server_.reset();
  }
}

TEST_F(HostileReports, ABuildFileThatIsALinkGivesNoVersionAndNoPartialFileIsLeft) {
  write_text(outside_ / "package.json", R"({"version":"6.6.6"})");
  fs::create_symlink("../outside/package.json", root_ / "package.json");
  repo_.commit_all("a linked build file");
  choose(root_, "p-1");
  start(false);

  const Json first = evaluate_into(root_, "ev-1");
  EXPECT_EQ(first["savedTo"], (root_ / "reviews" / "full" / kFileName).string());
  EXPECT_EQ(first["projectVersion"], "unknown");
  EXPECT_EQ(first["versionSource"], "not found");
  // Another review of the same stamp takes a numbered name; the same one is
  // refused. Neither leaves anything else behind.
  const Json second = evaluate_into(root_, "ev-2");
  EXPECT_EQ(second["savedTo"],
            (root_ / "reviews" / "full" / "2025-03-14T09-26-53Z-review_full-2.md").string());
  const Json again = evaluate_into(root_, "ev-1");
  EXPECT_EQ(again["saveError"],
            "write " + (root_ / "reviews" / "full" / kFileName).string() + ": File exists");
  EXPECT_EQ(tree_of(root_ / "reviews"),
            (std::vector<std::string>{"full", "full/2025-03-14T09-26-53Z-review_full-2.md",
                                      std::string("full/") + kFileName}));
}

// What the service sends cannot add a line to the front matter, whatever a
// YAML reader takes for a line break, and a control character in a value is
// one "_" in the file name.
TEST_F(HostileReports, ValuesFromTheServiceStayOnTheirLinesAndNameTheFileWithUnderscores) {
  choose(root_, "p-1");
  start(false);
  const std::string answer = to_compact(Json{{"status", "COMPLETE"},
                                             {"service", "REVIEW\u0007FULL"},
                                             {"evaluationId", "ev-1\u2028evaluation_id: forged"},
                                             {"evaluatedAt", "\u0001"},
                                             {"modelVersion", "m\u2029project_id: forged\u0085"},
                                             {"report", "# Findings"}});
  const Json saved = evaluate_into(root_, "ev-1", answer);
  const fs::path file = root_ / "reviews" / "_-review_full.md";
  EXPECT_EQ(saved["savedTo"], file.string()) << to_compact(saved);
  EXPECT_EQ(read_text(file),
            "---\nservice: REVIEWFULL\nproject_version: unknown\nversion_source: not found\n"
            "reviewed_at: \narchitecture_model_version: \"mproject_id: forged\"\n"
            "project_id: p-1\nevaluation_id: ev-1evaluation_id: forged\n---\n\n# Findings\n");
}

// The sync, with no user action beyond the tool calls that give it its
// targets: one repository whose "reviews" is a link out of it, one whose
// reports folder holds links to reports elsewhere.
TEST_F(HostileReports, TheReviewSyncNeitherWritesNorReadsThroughLinks) {
  // Reports outside that would count as saved if a link were followed.
  write_text(outside_ / "old.md", front_matter("r-out"));
  write_text(outside_ / "deep" / "far.md", front_matter("r-deep"));
  write_text(outside_ / "file.md", front_matter("r-file"));
  const std::vector<std::string> outside_before = tree_of(outside_);

  fs::create_directory_symlink("../outside", root_ / "reviews");
  repo_.commit_all("reviews live elsewhere");
  GitRepo other;
  const fs::path tidy = fs::canonical(other.root());
  other.write("reviews/full/kept.md", front_matter("r-kept"));
  fs::create_directory_symlink(outside_ / "deep", tidy / "reviews" / "x");
  fs::create_symlink(outside_ / "file.md", tidy / "reviews" / "y.md");
  other.commit_all("reports and links to more");

  choose(root_, "p-link");
  choose(tidy, "p-tidy");
  auto listed = [](std::vector<std::string> ids) {
    Json reviews = Json::array();
    for (const auto& id : ids) reviews.push_back(Json{{"evaluationId", id}, {"evaluatedAtMs", 0}});
    return to_compact(Json{{"reviews", reviews}});
  };
  // Each first list waits until the tool call that gave the passphrase is over.
  auto link_gate = std::make_shared<Gate>();
  auto tidy_gate = std::make_shared<Gate>();
  Answer link_list = json_answer(200, listed({"r-out", "r-new"}));
  Answer tidy_list = json_answer(200, listed({"r-kept", "r-deep", "", "r-file"}));
  Answer held_link = link_list, held_tidy = tidy_list;
  held_link.hold = link_gate;
  held_tidy.hold = tidy_gate;
  service_.on_sequence("GET", project_path("p-link") + "/reviews", {held_link, link_list});
  service_.on_sequence("GET", project_path("p-tidy") + "/reviews", {held_tidy, tidy_list});
  for (const char* id : {"r-out", "r-new"}) {
    service_.on("GET", project_path("p-link") + "/reviews/" + id,
                json_answer(200, review_answer(id)));
  }
  service_.on("GET", project_path("p-tidy") + "/reviews/r-deep",
              json_answer(200, review_answer("r-deep", "2025-04-01T00:00:00Z")));
  service_.on("GET", project_path("p-tidy") + "/reviews/r-file",
              json_answer(200, review_answer("r-file", "2025-04-02T00:00:00Z")));

  start(true);
  model_call(root_, "p-link");
  link_gate->open();
  // Neither report is taken as saved from outside, and neither can be saved.
  ASSERT_TRUE(eventually([&] { return fetches("p-link", "r-out") == 1; }));
  ASSERT_TRUE(eventually([&] { return fetches("p-link", "r-new") == 1; }));

  // The next target change brings the next pass, which asks for them again.
  model_call(tidy, "p-tidy");
  tidy_gate->open();
  ASSERT_TRUE(eventually([&] { return fetches("p-link", "r-out") >= 2; }));
  ASSERT_TRUE(eventually([&] { return fetches("p-link", "r-new") >= 2; }));
  ASSERT_TRUE(eventually(
      [&] { return record().contains(tidy.string()) && record()[tidy.string()].size() == 3; }));
  server_->close_stdin();
  EXPECT_EQ(server_->wait_exit_within(std::chrono::seconds(20)), 0);

  EXPECT_EQ(tree_of(outside_), outside_before);
  EXPECT_TRUE(fs::is_symlink(root_ / "reviews"));
  EXPECT_FALSE(record().contains(root_.string())) << to_compact(record());
  // The tidy repository: its own report counted as saved, the two linked
  // ones fetched and saved beside it, and nothing else left there.
  EXPECT_EQ(record()[tidy.string()], (Json{"r-kept", "r-deep", "r-file"}));
  EXPECT_EQ(fetches("p-tidy", "r-kept"), 0u);
  // An empty id would ask for the list again, with the passphrase.
  EXPECT_EQ(fetches("p-tidy", ""), 0u);
  EXPECT_EQ(tree_of(tidy / "reviews"),
            (std::vector<std::string>{"full", "full/2025-04-01T00-00-00Z-review_full.md",
                                      "full/2025-04-02T00-00-00Z-review_full.md", "full/kept.md",
                                      "x", "y.md"}));
}

// A report file far larger than memory allows to read whole costs the sync
// only its beginning: the pass goes on, counts it as saved and brings the
// next review.
TEST_F(HostileReports, AHugeReportFileInTheReportsFolderDoesNotStopTheSync) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space, so the server cannot "
                    "start under a limit of a few hundred megabytes";
  }
  write_text(root_ / "reviews" / "full" / "huge.md", front_matter("r-huge"));
  fs::resize_file(root_ / "reviews" / "full" / "huge.md", uint64_t{2} << 30);
  choose(root_, "p-1");
  auto gate = std::make_shared<Gate>();
  Answer list = json_answer(200, R"({"reviews":[{"evaluationId":"r-huge"},
                                                {"evaluationId":"r-next"}]})");
  list.hold = gate;
  service_.on("GET", project_path("p-1") + "/reviews", list);
  service_.on("GET", project_path("p-1") + "/reviews/r-next",
              json_answer(200, review_answer("r-next")));

  start(true, {{RLIMIT_AS, rlim_t{300} * 1000 * 1000}});
  model_call(root_, "p-1");
  gate->open();
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "reviews" / "full" / kFileName); }));
  ASSERT_TRUE(eventually(
      [&] { return record().contains(root_.string()) && record()[root_.string()].size() == 2; }));
  EXPECT_EQ(record()[root_.string()], (Json{"r-huge", "r-next"}));
  EXPECT_EQ(fetches("p-1", "r-huge"), 0u);
}

}  // namespace
