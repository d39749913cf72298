// The server under system limits: when no thread can be started for a
// request, or a message does not fit in the memory the process may use, that
// request is refused and the server lives on; the limit of open files it may
// raise, it raises.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/fake_service.h"
#include "tests/support/sanitizers.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

// Exit status of the child when the limit cannot be put in place here.
constexpr int kCannotLimit = 77;

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Runs `serve` with `input` as its whole standard input under a limit of one
// process for its user, so that the system refuses every new thread. A root
// run takes an unprivileged user first: root is exempt from the limit.
// Nothing when the limit cannot be set up on this machine.
std::optional<Run> serve_without_threads(const std::string& input,
                                         const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = NORVANE_BINARY;
  std::string serve = "serve";
  char* argv[] = {binary.data(), serve.data(), nullptr};

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(kCannotLimit);
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(kCannotLimit);
    limit.rlim_cur = 1;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(kCannotLimit);
    // The limit must really hold: a process that is exempt could still fork.
    pid_t probe = ::fork();
    if (probe == 0) ::_exit(0);
    if (probe > 0) {
      ::waitpid(probe, nullptr, 0);
      ::_exit(kCannotLimit);
    }
    if (::access(binary.c_str(), X_OK) != 0) ::_exit(kCannotLimit);
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(kCannotLimit);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return {};
  }
  // The input is small enough for the pipe, so this never waits on the server.
  size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(in[1]);
  Run run;
  run.out = read_all(out[0]);
  run.err = read_all(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotLimit) return {};
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(ServerRobustness, RequestsThatGetNoThreadAreRefusedAndTheServerLivesOn) {
  test::TempDir root;
  auto env = test::clean_environment(root.path());
  // The unprivileged user may not enter the test's folders.
  env["HOME"] = "/nonexistent";
  env["TESSARY_MCP_HOME"] = "/nonexistent/tessary-mcp";
  env["HALVORN_API_URL"] = test::unreachable_base_url();
  env["PLATFORM_API_KEY"] = "k";

  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  std::set<int> tool_calls;
  for (int id = 1; id <= 5; ++id) {
    tool_calls.insert(id);
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":"halvorn_alerts"}})" + "\n";
  }
  input += R"({"jsonrpc":"2.0","id":6,"method":"ping"})"
           "\n";

  auto run = serve_without_threads(input, env);
  if (!run) GTEST_SKIP() << "a process limit cannot be set up for the server here";

  EXPECT_EQ(run->status, 0) << run->err;
  std::set<int> answered;
  for (size_t start = 0; start < run->out.size();) {
    size_t end = run->out.find('\n', start);
    if (end == std::string::npos) end = run->out.size();
    auto message = parse_json(std::string_view(run->out).substr(start, end - start));
    start = end + 1;
    ASSERT_TRUE(message.ok()) << run->out;
    ASSERT_TRUE(message->contains("id")) << to_compact(*message);
    int id = (*message)["id"].get<int>();
    answered.insert(id);
    if (id == 0) {
      EXPECT_TRUE(message->contains("result")) << to_compact(*message);
    } else if (tool_calls.count(id)) {
      ASSERT_TRUE(message->contains("error")) << to_compact(*message);
      EXPECT_EQ((*message)["error"]["code"], -32603);
    }
  }
  EXPECT_EQ(answered, (std::set<int>{0, 1, 2, 3, 4, 5, 6})) << run->out;
}

using nv::test::kAddressSanitizer;

TEST(ServerRobustness, AMessageThatDoesNotFitInMemoryIsRefusedAndTheServerGoesOn) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space, so the server cannot "
                    "start under a limit of a few hundred megabytes";
  }
  // A 60 MB message: under 100 MB it cannot even be read whole, under 200 MB
  // it cannot be parsed. Either way it is refused, and the next request is
  // answered.
  const std::string big = R"({"jsonrpc":"2.0","id":"big","method":"ping","params":{"pad":")" +
                          std::string(60u << 20, 'x') + R"("}})";
  for (rlim_t megabytes : {100, 200}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    test::ProcessOptions options;
    options.soft_limits[RLIMIT_AS] = megabytes * 1000 * 1000;
    test::ServerProcess server(options);
    server.initialize();
    server.send_line(big);
    Json ping = server.request("ping");
    EXPECT_TRUE(ping.contains("result")) << to_compact(ping);

    bool refused = false;
    for (const auto& line : server.stdout_lines()) {
      auto message = parse_json(line);
      ASSERT_TRUE(message.ok()) << line;
      const Json& id = (*message)["id"];
      if (id.is_null() || id == "big") {
        EXPECT_EQ((*message)["error"]["code"], -32603) << line;
        EXPECT_EQ((*message)["error"]["message"], "internal error: std::bad_alloc") << line;
        refused = true;
      }
    }
    EXPECT_TRUE(refused);
  }
}

// The "Max open files" soft and hard limits of a running process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::pair<std::string, std::string> soft_hard;
    fields >> soft_hard.first >> soft_hard.second;
    return soft_hard;
  }
  return {};
}

TEST(ServerRobustness, RaisesItsOpenFileLimitToTheHardLimit) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max <= 64) GTEST_SKIP() << "the hard limit of open files is too low to lower";
  test::ProcessOptions options;
  options.soft_limits[RLIMIT_NOFILE] = 64;
  test::ServerProcess server(options);
  server.initialize();
  auto [soft, hard] = open_file_limits(server.pid());
  EXPECT_EQ(hard, std::to_string(ours.rlim_max));
  EXPECT_EQ(soft, hard);
}

}  // namespace
}  // namespace nv
