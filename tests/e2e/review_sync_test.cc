// The background review sync through the real binary, against a fake Tessary
// service and repositories made in temporary folders. Only the early passes
// are used (targets in the file at start, targets found by the discovery, a
// tool call that records a new target): nothing here waits for the task's
// interval or for a review to ripen. The task works in the background, so
// each test waits for what it does to show (a request reaching the service,
// a file changing), within a generous limit.
#include <sys/stat.h>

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
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nv::Json;
using nv::test::Answer;
using nv::test::FakeService;
using nv::test::Gate;
using nv::test::json_answer;
using nv::test::ProcessOptions;
using nv::test::read_text;
using nv::test::ServerProcess;
using nv::test::TempDir;
using nv::test::write_text;

constexpr const char* kPrefix = "/apps/tessary/api/mcp/v1";
constexpr const char* kModelQuery = "?include=completeness,questions,findings,decisions";
// Far more than the server needs to end once its input has; a task that held
// the process up would keep it running for as long as its wait lasts.
constexpr auto kExitLimit = std::chrono::seconds(20);

// Waits until `done` holds; false after a generous limit.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string project_path(const std::string& encoded_id) {
  return std::string(kPrefix) + "/projects/" + encoded_id;
}
std::string reviews_path(const std::string& encoded_id) {
  return project_path(encoded_id) + "/reviews";
}

Answer held(Answer answer, std::shared_ptr<Gate> gate) {
  answer.hold = std::move(gate);
  return answer;
}

// One fake service, a temporary tree with the state folder and the
// repositories, and the server started on them.
class SyncWorld {
 public:
  SyncWorld() {
    fs::create_directories(dir_ / "work");
    work_ = fs::canonical(dir_ / "work");
  }

  FakeService& service() { return service_; }
  const fs::path& work() const { return work_; }
  fs::path state() const { return dir_ / "state"; }
  fs::path record_file() const { return state() / "review-sync.json"; }
  std::string base_url() const { return service_.base_url() + "/apps/tessary/api"; }

  // A folder with a ".git" folder in it, canonical.
  fs::path make_repo(const fs::path& folder) {
    fs::create_directories(folder / ".git");
    return fs::canonical(folder);
  }
  void seed_targets(const std::map<std::string, fs::path>& targets) {
    Json section = Json::object();
    for (const auto& [project, folder] : targets) section[project] = folder.string();
    write_text(state() / "review-sync-targets.json", nv::to_compact(Json{{base_url(), section}}));
  }
  // The context chosen for a folder, as the context store keeps it.
  void choose(const fs::path& folder, const std::string& project) {
    choices_[folder.string()] = Json{{"id", project}};
    write_text(state() / "contexts.json", nv::to_pretty(choices_));
  }
  void no_reviews(const std::string& encoded_id) {
    service_.on("GET", reviews_path(encoded_id), json_answer(200, R"({"reviews":[]})"));
  }
  void model_answers(const std::string& encoded_id) {
    service_.on("GET", project_path(encoded_id) + "/model", json_answer(200, R"({"model":{}})"));
  }
  size_t requests_to(const std::string& path) const {
    return service_.requests_to("GET", path).size();
  }
  // The section of this base URL in the targets file.
  Json targets_section() const {
    auto parsed = nv::parse_json(read_text(state() / "review-sync-targets.json"));
    if (!parsed || !parsed->is_object() || !parsed->contains(base_url())) return Json();
    return (*parsed)[base_url()];
  }

  // The server with the sync switched as given (none: the variable unset).
  ServerProcess& start(std::optional<std::string> sync, const fs::path& cwd,
                       std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions options;
    options.env = {{"TESSARY_API_URL", base_url()},
                   {"TESSARY_API_KEY", "key-1"},
                   {"TESSARY_MCP_HOME", state().string()},
                   {"TESSARY_REVIEW_SYNC", std::move(sync)}};
    for (auto& [name, value] : env) options.env[name] = std::move(value);
    options.cwd = cwd;
    server_ = std::make_unique<ServerProcess>(options);
    server_->initialize();
    return *server_;
  }

  // A tool call that succeeds.
  void model_call(Json args) {
    bool is_error = true;
    std::string text = server_->call_tool_text("tessary_model", std::move(args), &is_error);
    EXPECT_FALSE(is_error) << text;
  }

 private:
  FakeService service_;
  TempDir dir_;
  fs::path work_;
  Json choices_ = Json::object();
  std::unique_ptr<ServerProcess> server_;
};

// The server ends promptly once its input ends, and the task said nothing on
// the way: standard output holds the answers to the requests alone.
void expect_quiet_prompt_end(ServerProcess& server, size_t answers) {
  EXPECT_EQ(server.wait_exit_within(kExitLimit), 0);
  EXPECT_EQ(server.stderr_text(), "");
  EXPECT_EQ(server.stdout_lines().size(), answers);
}

TEST(E2eReviewSync, SwitchedOnUnlessTheVariableSaysOff) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases = {{" Off ", false},   {"FALSE", false},     {"0", false},
                                   {"no", false},      {std::nullopt, true}, {"", true},
                                   {"disabled", true}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    SyncWorld world;
    fs::path repo = world.make_repo(world.work() / "shop");
    world.seed_targets({{"p1", repo}});
    world.no_reviews("p1");
    world.choose(world.work(), "p2");
    world.model_answers("p2");
    ServerProcess& server = world.start(c.value, world.work());
    if (c.on) {
      // The file already held a target: the first pass comes right after the discovery.
      EXPECT_TRUE(world.service().wait_for_requests("GET", reviews_path("p1")));
      EXPECT_EQ(world.requests_to(std::string(kPrefix) + "/projects"), 1u);
      continue;
    }
    // Off: no task, but the tools still record their targets.
    world.model_call(Json::object());
    EXPECT_EQ(server.wait_exit_within(kExitLimit), 0);
    EXPECT_EQ(world.requests_to(std::string(kPrefix) + "/projects"), 0u);
    EXPECT_EQ(world.requests_to(reviews_path("p1")), 0u);
    EXPECT_EQ(world.targets_section(),
              (Json{{"p1", repo.string()}, {"p2", world.work().string()}}));
    EXPECT_FALSE(fs::exists(world.record_file()));
  }
}

TEST(E2eReviewSync, DiscoveryPairsProjectsWithRepositoriesAroundTheWorkingFolder) {
  SyncWorld world;
  const fs::path& work = world.work();
  world.make_repo(work / "Shop");
  world.make_repo(work / "Shop/Inner");  // inside a repository: not looked for
  fs::path deep = world.make_repo(work / "a/b/Deep");
  world.make_repo(work / "a/b/c/TooDeep");
  world.make_repo(work / "node_modules/Dep");
  world.make_repo(work / ".hidden/Hid");
  world.make_repo(work / "Trail ");
  fs::path tool_folder = world.make_repo(work / "../elsewhere/shop");
  // A folder a tool recorded earlier is not displaced by a guess.
  world.seed_targets({{"p-shop", tool_folder}});
  world.service().on("GET", std::string(kPrefix) + "/projects", json_answer(200, R"({"projects":[
                         {"projectId":"p-shop","name":" shop "},
                         {"projectId":"p-deep","name":"DEEP"},
                         {"projectId":"p-too","name":"TooDeep"},
                         {"projectId":"p-dep","name":"Dep"},
                         {"projectId":"p-hid","name":"Hid"},
                         {"projectId":"p-inner","name":"Inner"},
                         {"projectId":"p-trail","name":"Trail"},
                         {"projectId":7,"name":"Shop"},
                         {"name":"Shop"}]})"));
  for (const char* project : {"p-shop", "p-deep"}) world.no_reviews(project);

  ServerProcess& server = world.start("on", work);
  ASSERT_TRUE(world.service().wait_for_requests("GET", reviews_path("p-deep")));
  ASSERT_TRUE(world.service().wait_for_requests("GET", reviews_path("p-shop")));
  expect_quiet_prompt_end(server, 1);

  EXPECT_EQ(world.targets_section(),
            (Json{{"p-deep", deep.string()}, {"p-shop", tool_folder.string()}}));
  auto requests = world.service().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, std::string(kPrefix) + "/projects");
  EXPECT_FALSE(requests[0].header("X-Architecture-Passphrase"));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-1");
}

// The heart of a pass: a tool call records a new target and gives the
// passphrase; the pass lists the reviews, records the report already in the
// folder, fetches the ripe unknown ones until the passphrase is rejected,
// saves what arrived and records it. A later pass, without the passphrase,
// fetches nothing.
TEST(E2eReviewSync, APassFetchesRipeUnknownReviewsUntilThePassphraseIsRejected) {
  SyncWorld world;
  fs::path repo = world.make_repo(world.work() / "shop");
  fs::path other = world.make_repo(world.work() / "other");
  const std::string project = "team/shop 1";
  const std::string encoded = "team%2Fshop%201";
  world.choose(repo, project);
  world.choose(other, "zeta");
  write_text(repo / "reviews/full/old.md",
             "---\nservice: REVIEW_FULL\nevaluation_id: saved\n---\n\nold\n");
  write_text(world.record_file(), nv::to_compact(Json{{repo.string(), {"known"}}}));

  auto gate = std::make_shared<Gate>();
  world.service().on("GET", reviews_path(encoded),
                     held(json_answer(200, R"({"reviews":[
      {"evaluationId":"ripe 1","evaluatedAtMs":-9223372036854775808},
      {"evaluationId":"young","evaluatedAtMs":9223372036854775807},
      {"evaluationId":"saved","evaluatedAtMs":0},
      {"evaluationId":"known","evaluatedAtMs":0},
      {"evaluationId":"..","evaluatedAtMs":0},
      {"evaluationId":"ripe-2","evaluatedAtMs":18446744073709551615},
      {"evaluationId":"ripe-3"}]})"),
                          gate));
  world.service().on("GET", reviews_path(encoded) + "/ripe%201",
                     json_answer(200, R"({"evaluationId":"ripe 1","service":"REVIEW_FULL",
                                          "evaluatedAt":"2025-03-14T09:26:53.120Z",
                                          "modelVersion":{"v":7},"report":"# Ripe\n"})"));
  world.service().on("GET", reviews_path(encoded) + "/ripe-2",
                     json_answer(403, R"({"code":"PASSPHRASE_INCORRECT","message":"wrong"})"));
  world.service().on("GET", reviews_path(encoded) + "/ripe-3",
                     json_answer(200, R"({"evaluationId":"ripe-3","report":"x"})"));
  world.model_answers(encoded);
  world.model_answers("zeta");
  world.no_reviews("zeta");

  ServerProcess& server = world.start("on", repo);
  // The call records its folder (a new target wakes the task) and, once it
  // succeeded, remembers the passphrase; the list waits until then.
  world.model_call(Json{{"passphrase", "pw"}});
  ASSERT_TRUE(world.service().wait_for_requests("GET", reviews_path(encoded)));
  gate->open();
  ASSERT_TRUE(eventually(
      [&] { return read_text(world.record_file()).find("ripe 1") != std::string::npos; }));

  EXPECT_EQ(read_text(world.record_file()),
            nv::to_compact(Json{{repo.string(), {"known", "saved", "ripe 1"}}}));
  struct stat st {};
  ASSERT_EQ(::stat(world.record_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(repo / "reviews/full/2025-03-14T09-26-53Z-review_full.md"),
            "---\nservice: REVIEW_FULL\nreviewed_at: 2025-03-14T09:26:53.120Z\n"
            "architecture_model_version: {\"v\":7}\nproject_id: team/shop 1\n"
            "evaluation_id: ripe 1\n---\n\n# Ripe\n\n");

  // Another tool call records another target: one more pass, in which the
  // project whose passphrase was rejected gets its list and nothing else.
  world.model_call(Json{{"repo_path", other.string()}});
  ASSERT_TRUE(world.service().wait_for_requests("GET", reviews_path("zeta")));
  expect_quiet_prompt_end(server, 3);

  std::vector<std::string> targets;
  for (const auto& request : world.service().requests()) {
    targets.push_back(request.target);
    // Only the fetches of single reviews carry the passphrase.
    bool fetch = request.path.rfind(reviews_path(encoded) + "/", 0) == 0;
    bool list = request.path.ends_with("/reviews") || request.path.ends_with("/projects");
    if (fetch) {
      EXPECT_EQ(request.header("X-Architecture-Passphrase"), "pw") << request.target;
    } else if (list) {
      EXPECT_FALSE(request.header("X-Architecture-Passphrase")) << request.target;
    }
  }
  std::sort(targets.begin(), targets.end());
  std::vector<std::string> expected = {std::string(kPrefix) + "/projects",
                                       project_path(encoded) + "/model" + kModelQuery,
                                       reviews_path(encoded),
                                       reviews_path(encoded),
                                       reviews_path(encoded) + "/ripe%201",
                                       reviews_path(encoded) + "/ripe-2",
                                       project_path("zeta") + "/model" + kModelQuery,
                                       reviews_path("zeta")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(targets, expected);
  // No temporary sibling was left behind in the state folder.
  for (const auto& entry : fs::directory_iterator(world.state())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST(E2eReviewSync, WakeUpsDuringAPassGiveOneMorePassRightAfterIt) {
  SyncWorld world;
  fs::path main = world.make_repo(world.work() / "main");
  fs::path one = world.make_repo(world.work() / "one");
  fs::path two = world.make_repo(world.work() / "two");
  fs::path three = world.make_repo(world.work() / "three");
  world.seed_targets({{"p-main", main}});
  world.choose(one, "a-one");
  world.choose(two, "b-two");
  world.choose(three, "z-three");
  auto gate = std::make_shared<Gate>();
  world.service().on_sequence(
      "GET", reviews_path("p-main"),
      {held(json_answer(200, R"({"reviews":[]})"), gate), json_answer(200, R"({"reviews":[]})")});
  for (const char* project : {"a-one", "b-two", "z-three"}) {
    world.no_reviews(project);
    world.model_answers(project);
  }

  ServerProcess& server = world.start("on", world.work());
  ASSERT_TRUE(world.service().wait_for_requests("GET", reviews_path("p-main")));
  // Two targets recorded while the first pass waits on the service.
  world.model_call(Json{{"repo_path", one.string()}});
  world.model_call(Json{{"repo_path", two.string()}});
  gate->open();
  ASSERT_TRUE(world.service().wait_for_requests("GET", reviews_path("b-two")));
  ASSERT_TRUE(world.service().wait_for_requests("GET", reviews_path("p-main"), 2));
  // The pass they caused is over; the next target change causes the next one.
  world.model_call(Json{{"repo_path", three.string()}});
  ASSERT_TRUE(world.service().wait_for_requests("GET", reviews_path("z-three")));
  expect_quiet_prompt_end(server, 4);

  EXPECT_EQ(world.requests_to(reviews_path("p-main")), 3u);
  EXPECT_EQ(world.requests_to(reviews_path("a-one")), 2u);
  EXPECT_EQ(world.requests_to(reviews_path("b-two")), 2u);
  EXPECT_EQ(world.requests_to(reviews_path("z-three")), 1u);
}

TEST(E2eReviewSync, TheProcessEndsPromptlyWhateverTheTaskWaitsOn) {
  enum class Waits { kDiscovery, kList, kTimer };
  for (Waits waits : {Waits::kDiscovery, Waits::kList, Waits::kTimer}) {
    SCOPED_TRACE(static_cast<int>(waits));
    SyncWorld world;
    auto never = std::make_shared<Gate>();  // opened only when the service stops
    std::string projects = std::string(kPrefix) + "/projects";
    std::string awaited = projects;
    if (waits == Waits::kDiscovery) {
      world.service().on("GET", projects, held(json_answer(200, R"({"projects":[]})"), never));
    } else if (waits == Waits::kList) {
      world.seed_targets({{"p1", world.make_repo(world.work() / "shop")}});
      world.service().on("GET", reviews_path("p1"),
                         held(json_answer(200, R"({"reviews":[]})"), never));
      awaited = reviews_path("p1");
    } else {
      world.service().on("GET", projects, json_answer(200, R"({"projects":[]})"));
    }
    ServerProcess& server = world.start("on", world.work());
    ASSERT_TRUE(world.service().wait_for_requests("GET", awaited));
    expect_quiet_prompt_end(server, 1);
  }
}

}  // namespace
