// The server and its git children end together: whether the input ends or a
// SIGTERM, SIGINT or SIGHUP ends the server, a git run still going is killed
// and reaped before the server is gone, and a signal still shows in the exit
// status. The git is a fake first on the server's PATH that records its pid
// and sleeps, started by a real `tessary_evaluate` call.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/fake_service.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "/apps/tessary/api/mcp/v1";

// Makes this test process the one that inherits the server's orphans while
// it lives. A child the server left running, or killed without reaping, then
// becomes ours and still answers kill(pid, 0); one the server reaped is gone.
class AdoptOrphans {
 public:
  AdoptOrphans() {
    int previous = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &previous);
    previous_ = previous;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, previous_); }
  AdoptOrphans(const AdoptOrphans&) = delete;
  AdoptOrphans& operator=(const AdoptOrphans&) = delete;

 private:
  unsigned long previous_ = 0;
};

// A server in a folder chosen as project p-1, with a git on its PATH that
// writes its pid to a file and then sleeps for ten minutes.
class ServerWithSlowGit {
 public:
  ServerWithSlowGit() {
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "work");
    work_ = fs::canonical(dir_.path() / "work");
    const fs::path git = dir_.path() / "bin" / "git";
    // The server hands its environment on: the variable says where to write.
    test::write_text(git,
                     "#!/bin/sh\n"
                     "echo $$ > \"$FAKE_GIT_PID_FILE.new\"\n"
                     "mv \"$FAKE_GIT_PID_FILE.new\" \"$FAKE_GIT_PID_FILE\"\n"
                     "exec sleep 600\n");
    ::chmod(git.c_str(), 0755);

    Json choices = Json::object();
    choices[work_.string()] = Json{{"id", "p-1"}};
    test::write_text(dir_.path() / "state" / "contexts.json", to_pretty(choices));
    service_.on("GET", std::string(kPrefix) + "/projects/p-1/evidence",
                test::json_answer(200, R"({"files":[]})"));
  }

  // Starts the server and a change review, which runs git at once; returns
  // the pid of that git once it runs.
  std::optional<pid_t> start_review() {
    test::ProcessOptions options;
    const char* path = std::getenv("PATH");
    options.env = {{"TESSARY_API_URL", service_.base_url() + "/apps/tessary/api"},
                   {"TESSARY_API_KEY", "key-1"},
                   {"TESSARY_MCP_HOME", (dir_.path() / "state").string()},
                   {"PATH", (dir_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                   {"FAKE_GIT_PID_FILE", pid_file().string()}};
    options.cwd = work_;
    server_ = std::make_unique<test::ServerProcess>(options);
    server_->initialize();
    server_->send(Json{{"jsonrpc", "2.0"},
                       {"id", "review"},
                       {"method", "tools/call"},
                       {"params",
                        {{"name", "tessary_evaluate"},
                         {"arguments", {{"service", "intermediate"}, {"quote_only", true}}}}}});
    for (int i = 0; i < 6000; ++i) {
      std::string text = test::read_text(pid_file());
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "git never ran; stderr: " << server_->stderr_text();
    return std::nullopt;
  }

  test::ServerProcess& server() { return *server_; }

 private:
  fs::path pid_file() const { return dir_.path() / "git.pid"; }

  test::FakeService service_;
  test::TempDir dir_;
  fs::path work_;
  std::unique_ptr<test::ServerProcess> server_;
};

// "gone", or the process's state as /proc shows it (and then it is ended
// here, so that no test leaves it behind).
std::string fate_of(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return "gone";
  std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  std::string state = end != std::string::npos && end + 2 < stat.size() ? stat.substr(end + 2, 1)
                                                                        : std::string("?");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return "still there in state " + state;
}

TEST(ServerShutdown, EndingTheServerKillsAndReapsTheGitItRuns) {
  AdoptOrphans adopt;
  struct Case {
    const char* how;
    int signal;  // 0: the input ends
  } cases[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ServerWithSlowGit fixture;
    std::optional<pid_t> git = fixture.start_review();
    ASSERT_TRUE(git);
    if (c.signal) {
      ASSERT_EQ(::kill(fixture.server().pid(), c.signal), 0);
    } else {
      fixture.server().close_stdin();
    }
    std::optional<int> status = fixture.server().wait_end_within(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the server did not end";
    EXPECT_EQ(*status, c.signal ? 128 + c.signal : 0);
    EXPECT_EQ(fate_of(*git), "gone");
  }
}

TEST(ServerShutdown, ASignalTheServerWasStartedIgnoringStaysIgnored) {
  // As under nohup: SIGHUP ignored when the server starts.
  AdoptOrphans adopt;
  ServerWithSlowGit fixture;
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &saved);
  std::optional<pid_t> git = fixture.start_review();
  ::sigaction(SIGHUP, &saved, nullptr);
  ASSERT_TRUE(git);

  ASSERT_EQ(::kill(fixture.server().pid(), SIGHUP), 0);
  Json ping = fixture.server().request("ping");
  EXPECT_TRUE(ping.contains("result")) << to_compact(ping);
  ASSERT_EQ(::kill(fixture.server().pid(), SIGTERM), 0);
  std::optional<int> status = fixture.server().wait_end_within(std::chrono::seconds(60));
  ASSERT_TRUE(status) << "the server did not end";
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_EQ(fate_of(*git), "gone");
}

}  // namespace
}  // namespace nv
