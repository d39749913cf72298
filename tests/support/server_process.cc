/*
 * Starts the server binary as a child with three pipes, by posix_spawn or, when soft limits are
 * asked for, by a fork that sets them before exec. Two reader threads then fill lines_, answers_
 * and stderr_ under mutex_, and cv_ wakes wait_for whenever a line arrives or output closes.
 * request sends one line and blocks in wait_for until the answer with its id is filed. The exit
 * waits and the destructor reap the child at most once into exit_status_ and then join the
 * readers. run_binary is a separate one-shot run that writes all the input and reads both outputs
 * to their end.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace nv::test {

namespace {

// A safety limit so that a hung server fails the test instead of hanging CI.
constexpr auto kAnswerLimit = std::chrono::seconds(120);

// Holds the child's pid and the parent's ends of its three pipes: the write end of standard input
// and the read ends of output and error.
struct Spawned {
  pid_t pid;
  int in, out, err;
};

// Forks and sets the soft limits in the child before it runs the binary: a
// spawn cannot set limits, and the test process must not lower its own.
pid_t fork_with_limits(const std::map<int, rlim_t>& soft_limits, int in, int out, int err,
                       const std::filesystem::path& cwd, char* const* argv, char* const* envp) {
  // Only plain data and system calls after the fork: the test has threads.
  std::vector<std::pair<int, rlim_t>> limits(soft_limits.begin(), soft_limits.end());
  // The path is copied before the fork, so the child only reads memory that already exists.
  std::string dir = cwd.string();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Every setup failure in the child ends it with 127, the same code as a failed execve, so the
  // parent sees one code for all of them.
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
  for (const auto& [resource, soft] : limits) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) ::_exit(127);
    // Only the soft limit changes. setrlimit refuses a soft value above the hard limit it keeps,
    // which also ends the child with 127.
    limit.rlim_cur = soft;
    if (::setrlimit(resource, &limit) != 0) ::_exit(127);
  }
  ::execve(NORVANE_BINARY, argv, envp);
  ::_exit(127);
}

Spawned spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::filesystem::path& cwd, const std::map<int, rlim_t>& soft_limits = {}) {
  // Writing to a server that already ended must fail the write, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child after exec; dup2 onto 0, 1 and 2
  // clears that flag on the copies the child needs.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_s = {NORVANE_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into argv_s and env_s, which must outlive the spawn or fork below.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  // The child gets only this map as its environment; nothing else from the test process passes.
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = 0;
  if (soft_limits.empty()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // posix_spawn returns its error number instead of setting errno, which is why rc carries the
    // errors of both paths.
    rc = posix_spawn(&pid, NORVANE_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
  } else {
    pid = fork_with_limits(soft_limits, in[0], out[1], err[1], cwd, argv.data(), envp.data());
    if (pid < 0) rc = errno;
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  return {pid, in[1], out[0], err[0]};
}

// Entries of extra override the clean ones, and an empty optional removes one: {"PATH", nullopt}
// leaves the child with no PATH.
std::map<std::string, std::string> merged_env(
    const std::filesystem::path& root,
    const std::map<std::string, std::optional<std::string>>& extra) {
  auto env = clean_environment(root);
  for (const auto& [k, v] : extra) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  return env;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A signal end maps to 128 plus the signal number: SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Only PATH and the three sanitizer variables are taken from the test's own environment;
// everything else is set here. The home folder is created, the state folder is not.
std::map<std::string, std::string> clean_environment(const std::filesystem::path& root) {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  // Sanitizer settings of the test run reach the binary too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  env["HOME"] = (root / "home").string();
  env["TESSARY_MCP_HOME"] = (root / "state").string();
  env["TESSARY_REVIEW_SYNC"] = "off";
  // Unreachable by default so that no test ever talks to a real service.
  env["TESSARY_API_URL"] = "http://127.0.0.1:9/apps/tessary/api";
  env["PLATFORM_API_URL"] = "http://127.0.0.1:9/apps/platform/api";
  env["HALVORN_API_URL"] = "http://127.0.0.1:9/apps/halvorn/api";
  // Every host bypasses any proxy.
  env["NO_PROXY"] = "*";
  std::filesystem::create_directories(root / "home");
  return env;
}

// root_ is a member that is constructed first. The reader threads start last, after the
// descriptors they read have been stored.
ServerProcess::ServerProcess(ProcessOptions options) {
  auto env = merged_env(root_.path(), options.env);
  std::filesystem::path cwd = options.cwd.empty() ? root_.path() / "work" : options.cwd;
  std::filesystem::create_directories(cwd);
  Spawned s = spawn(options.args, env, cwd, options.soft_limits);
  pid_ = s.pid;
  stdin_fd_ = s.in;
  stdout_fd_ = s.out;
  stderr_fd_ = s.err;
  stdout_thread_ = std::thread([this] { read_stdout(); });
  stderr_thread_ = std::thread([this] { read_stderr(); });
}

ServerProcess::~ServerProcess() {
  // Closing standard input first is what lets a server that stops at end of input end by itself.
  close_stdin();
  if (!exit_status_) {
    // Give the server its normal end first; kill it only if it lingers.
    bool ended = false;
    // The loop makes 200 polls 10 ms apart, about 2 seconds in all; after that comes SIGKILL,
    // whose status is not kept.
    for (int i = 0; i < 200 && !ended; ++i) {
      int status;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_status_ = decode_status(status);
        ended = true;
      } else {
        ::usleep(10000);
      }
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  // The readers are joined only after the child has ended, when its pipe ends are closed and their
  // reads return zero.
  if (stdout_thread_.joinable()) stdout_thread_.join();
  if (stderr_thread_.joinable()) stderr_thread_.join();
  ::close(stdout_fd_);
  ::close(stderr_fd_);
}

// Partial writes are continued. On any other failure, such as EPIPE from a server that has ended
// while SIGPIPE is ignored, the rest of the line is dropped silently.
void ServerProcess::send_line(const std::string& line) {
  std::string data = line + "\n";
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::write(stdin_fd_, data.data() + sent, data.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void ServerProcess::send(const Json& message) {
  send_line(to_compact(message));
}

Json ServerProcess::request_with_id(const Json& id, const std::string& method, Json params) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // A null params leaves the member out; the default empty object is sent as {}.
  if (!params.is_null()) message["params"] = std::move(params);
  send(message);
  return wait_for(id);
}

Json ServerProcess::request(const std::string& method, Json params) {
  // Fresh ids count up from 1000 in each process.
  return request_with_id(next_id_++, method, std::move(params));
}

Json ServerProcess::wait_for(const Json& id) {
  // Answers are keyed by the compact JSON of the id, so the number 5 and the string "5" are
  // different keys.
  std::string key = to_compact(id);
  std::unique_lock lock(mutex_);
  bool got =
      cv_.wait_for(lock, kAnswerLimit, [&] { return answers_.count(key) > 0 || stdout_closed_; });
  // The wait also ends when standard output closes, so a server that has ended fails the test at
  // once instead of after kAnswerLimit.
  if (!got || !answers_.count(key)) {
    ADD_FAILURE() << "no answer for id " << key << "; stderr: " << stderr_;
    return Json();
  }
  Json answer = answers_[key];
  // Each answer is handed out once; a second wait for the same id fails.
  answers_.erase(key);
  return answer;
}

Json ServerProcess::initialize(const std::string& version) {
  Json params = {{"protocolVersion", version},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "e2e-test"}, {"version", "1.0"}}}};
  Json answer = request("initialize", params);
  // The notification is sent only after the initialize answer arrives, and the returned result is
  // null when that answer holds an error.
  send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  return answer.value("result", Json());
}

Json ServerProcess::call_tool(const std::string& name, std::optional<Json> arguments) {
  Json params = {{"name", name}};
  if (arguments) params["arguments"] = *arguments;
  return request("tools/call", params);
}

std::string ServerProcess::call_tool_text(const std::string& name, std::optional<Json> arguments,
                                          bool* is_error) {
  Json answer = call_tool(name, std::move(arguments));
  if (!answer.contains("result")) {
    ADD_FAILURE() << "tools/call " << name << " got no result: " << to_compact(answer);
    return {};
  }
  const Json& result = answer["result"];
  // is_error is left untouched when the answer carries no result.
  if (is_error) *is_error = result.value("isError", false);
  if (!result.contains("content") || result["content"].size() != 1) {
    ADD_FAILURE() << "expected one content item: " << to_compact(result);
    return {};
  }
  return result["content"][0].value("text", "");
}

void ServerProcess::close_stdin() {
  // Setting -1 makes any later call, from the destructor or a wait, do nothing.
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

int ServerProcess::wait_exit() {
  close_stdin();
  // Waits with no time limit. The reaped status is kept in exit_status_, so a later wait does not
  // wait again.
  if (!exit_status_) {
    int status;
    ::waitpid(pid_, &status, 0);
    exit_status_ = decode_status(status);
  }
  if (stdout_thread_.joinable()) stdout_thread_.join();
  if (stderr_thread_.joinable()) stderr_thread_.join();
  return *exit_status_;
}

std::optional<int> ServerProcess::wait_exit_within(std::chrono::seconds limit) {
  close_stdin();
  return wait_end_within(limit);
}

std::optional<int> ServerProcess::wait_end_within(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exit_status_) {
    int status;
    // Polls every 10 ms. On timeout nothing is killed and the readers are not joined, so the
    // destructor still deals with the process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = decode_status(status);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      ::usleep(10000);
    }
  }
  if (stdout_thread_.joinable()) stdout_thread_.join();
  if (stderr_thread_.joinable()) stderr_thread_.join();
  return *exit_status_;
}

std::string ServerProcess::stderr_text() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::vector<std::string> ServerProcess::stdout_lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ServerProcess::read_stdout() {
  std::string buf;
  char tmp[65536];
  while (true) {
    ssize_t n = ::read(stdout_fd_, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    size_t pos;
    // Bytes are collected until a line feed, and each complete line is stored under the lock. A
    // JSON object with an id and a result or error is filed as an answer, replacing any earlier
    // one with that id. Requests and notifications from the server stay only in lines_.
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, pos);
      buf.erase(0, pos + 1);
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      auto parsed = parse_json(line);
      if (parsed && parsed->is_object() && parsed->contains("id") &&
          (parsed->contains("result") || parsed->contains("error"))) {
        answers_[to_compact((*parsed)["id"])] = *parsed;
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // A last fragment without a line feed is kept as a line of its own but is never parsed as an
  // answer.
  if (!buf.empty()) lines_.push_back(buf);
  stdout_closed_ = true;
  cv_.notify_all();
}

void ServerProcess::read_stderr() {
  char tmp[4096];
  while (true) {
    ssize_t n = ::read(stderr_fd_, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    stderr_.append(tmp, static_cast<size_t>(n));
  }
  std::lock_guard lock(mutex_);
  stderr_closed_ = true;
}

RunResult run_binary(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env,
                     const std::string& input, const std::filesystem::path& cwd) {
  TempDir root;
  auto full_env = merged_env(root.path(), env);
  std::filesystem::path dir = cwd.empty() ? root.path() : cwd;
  Spawned s = spawn(args, full_env, dir);
  RunResult result;
  // Input is written on its own thread and standard error is read on another, so a child that
  // fills one pipe while the test blocks on another cannot stall both sides. Closing standard
  // input afterwards tells the child its input has ended.
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < input.size()) {
      ssize_t n = ::write(s.in, input.data() + sent, input.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(s.in);
  });
  auto drain = [](int fd, std::string& into) {
    char tmp[4096];
    while (true) {
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      into.append(tmp, static_cast<size_t>(n));
    }
  };
  std::thread err_reader([&] { drain(s.err, result.err); });
  drain(s.out, result.out);
  err_reader.join();
  writer.join();
  // The child is reaped only after both of its outputs have reached end of file.
  int status;
  ::waitpid(s.pid, &status, 0);
  result.status = decode_status(status);
  ::close(s.out);
  ::close(s.err);
  return result;
}

std::unique_ptr<ServerProcess> start_tessary_server(const std::string& service_url,
                                                    const std::filesystem::path& state,
                                                    const Json& contexts, ProcessOptions options) {
  write_text(state / "contexts.json", to_pretty(contexts));
  // emplace leaves keys the test already put in options.env, so the test's own values win over
  // these three.
  options.env.emplace("TESSARY_API_URL", service_url + "/apps/tessary/api");
  options.env.emplace("TESSARY_API_KEY", "key-1");
  options.env.emplace("TESSARY_MCP_HOME", state.string());
  auto server = std::make_unique<ServerProcess>(std::move(options));
  server->initialize();
  return server;
}

}  // namespace nv::test
