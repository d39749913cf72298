// Runs the real norvane-mcp binary for end-to-end tests: a clean environment
// (temporary HOME and state folder, no proxies, no keys unless the test sets
// them), JSON-RPC lines written to its standard input and answers matched by id.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/support/temp_dir.h"

namespace nv::test {

struct ProcessOptions {
  std::vector<std::string> args = {"serve"};
  // Added to (or replacing) the clean environment; an empty optional unsets.
  std::map<std::string, std::optional<std::string>> env;
  // Working folder; the process's own temporary folder when empty.
  std::filesystem::path cwd;
  // Soft resource limits (RLIMIT_AS, RLIMIT_NOFILE...) the binary starts
  // under; the hard limits stay as they are.
  std::map<int, rlim_t> soft_limits;
};

class ServerProcess {
 public:
  explicit ServerProcess(ProcessOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The temporary folder of this run: HOME is home(), the state folder state().
  const std::filesystem::path& root() const { return root_.path(); }
  pid_t pid() const { return pid_; }
  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path state() const { return root_.path() / "state"; }

  void send_line(const std::string& line);
  void send(const Json& message);
  // Sends a request with a fresh id and waits for its answer (the whole message).
  Json request(const std::string& method, Json params = Json::object());
  // Sends a request with the given id and waits for its answer.
  Json request_with_id(const Json& id, const std::string& method, Json params);
  // Waits for the answer with this id (fails the test after a generous limit).
  Json wait_for(const Json& id);
  // initialize + notifications/initialized; returns the initialize result.
  Json initialize(const std::string& version = "2025-06-18");
  // tools/call; returns the whole answer.
  Json call_tool(const std::string& name, std::optional<Json> arguments = std::nullopt);
  // tools/call; returns the text of the single content item of the result,
  // and sets `is_error` from the result.
  std::string call_tool_text(const std::string& name, std::optional<Json> arguments,
                             bool* is_error = nullptr);

  void close_stdin();
  // Waits for the process to end; returns its exit status (or 128+signal).
  int wait_exit();
  // The same, but gives up after `limit`: none while the process still runs.
  std::optional<int> wait_exit_within(std::chrono::seconds limit);
  // The same with standard input left open, for a process that ends by
  // itself (a signal) and must not see its input end first.
  std::optional<int> wait_end_within(std::chrono::seconds limit);
  std::string stderr_text();
  // Every line the process wrote to standard output so far.
  std::vector<std::string> stdout_lines();

 private:
  void read_stdout();
  void read_stderr();

  TempDir root_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::thread stdout_thread_;
  std::thread stderr_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::map<std::string, Json> answers_;
  std::string stderr_;
  bool stdout_closed_ = false;
  bool stderr_closed_ = false;
  std::optional<int> exit_status_;
  int next_id_ = 1000;
};

// Runs the binary to completion with the given stdin text; returns status,
// stdout and stderr. For command-line tests.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run_binary(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env = {},
                     const std::string& input = "", const std::filesystem::path& cwd = {});

// A started and initialized server whose Tessary family talks to the fake
// service at `service_url` (its "/apps/tessary/api") with the key "key-1",
// keeping its state in `state`, where `contexts` is written first as
// contexts.json. `options` adds its own environment, working folder and
// limits.
std::unique_ptr<ServerProcess> start_tessary_server(const std::string& service_url,
                                                    const std::filesystem::path& state,
                                                    const Json& contexts,
                                                    ProcessOptions options = {});

// The clean environment every run starts from, given its temporary root.
std::map<std::string, std::string> clean_environment(const std::filesystem::path& root);

}  // namespace nv::test
