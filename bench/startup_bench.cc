// Start-up benchmark: runs `norvane-mcp serve` many times as an agent would
// (initialize, tools/list, end of input) and reports how soon initialize is
// answered after the process starts, the whole run time and the peak memory.
//
// Usage: startup_bench [runs (default 200)] [binary (default: the built one)]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kInitTargetMs = 5.0;
constexpr double kRssTargetMb = 10.0;
// Only a hung server reaches this.
constexpr int kAnswerLimitMs = 10000;

const char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"startup-bench","version":"1.0"}}})"
    "\n";
const char kInitialized[] = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                            "\n";
const char kToolsList[] = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                          "\n";

struct Sample {
  double init_ms = 0;   // process start -> initialize answer read
  double tools_ms = 0;  // process start -> tools/list answer read
  double total_ms = 0;  // process start -> exit reaped
  double cpu_ms = 0;    // user + system time of the server
  long maxrss_kb = 0;   // wait4's ru_maxrss
  long hwm_kb = 0;      // VmHWM of the running server, read before its input ends
};

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "startup_bench: %s\n", message.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the server's output until a whole line is there; returns it without
// the newline. Standard error is drained alongside so that it can never block
// the server.
std::optional<std::string> read_line(int out_fd, int err_fd, std::string& out_buf,
                                     std::string& err_buf) {
  auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerLimitMs);
  while (true) {
    if (auto nl = out_buf.find('\n'); nl != std::string::npos) {
      std::string line = out_buf.substr(0, nl);
      out_buf.erase(0, nl + 1);
      return line;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return std::nullopt;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int n = ::poll(fds, err_fd >= 0 ? 2 : 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    char buf[65536];
    if (err_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      ssize_t got = ::read(err_fd, buf, sizeof buf);
      if (got > 0) err_buf.append(buf, static_cast<size_t>(got));
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t got = ::read(out_fd, buf, sizeof buf);
      if (got == 0) return std::nullopt;
      if (got > 0) out_buf.append(buf, static_cast<size_t>(got));
    }
  }
}

// The peak resident size of a running process, from /proc.
long vm_hwm_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

bool is_answer(const std::string& line, const char* id) {
  return line.find(std::string("\"id\":") + id) != std::string::npos &&
         line.find("\"result\":") != std::string::npos;
}

// One run of the server: start, initialize, tools/list, end of input, exit.
Sample run_once(const std::string& binary, const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    die(std::string("pipe: ") + std::strerror(errno));
  }
  Fd in_w(in[1]), out_r(out[0]), err_r(err[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::string arg0 = binary, arg1 = "serve";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  Sample s;
  pid_t pid;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) die("cannot start " + binary + ": " + std::strerror(rc));

  std::string out_buf, err_buf;
  auto fail = [&](const std::string& what) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    die(what + (err_buf.empty() ? "" : "; server stderr: " + err_buf));
  };
  if (!write_all(in_w.get(), kInitialize, sizeof kInitialize - 1)) fail("cannot write initialize");
  auto line = read_line(out_r.get(), err_r.get(), out_buf, err_buf);
  s.init_ms = ms_since(start);
  if (!line || !is_answer(*line, "1")) fail("no initialize answer: " + line.value_or("(none)"));

  if (!write_all(in_w.get(), kInitialized, sizeof kInitialized - 1) ||
      !write_all(in_w.get(), kToolsList, sizeof kToolsList - 1)) {
    fail("cannot write tools/list");
  }
  line = read_line(out_r.get(), err_r.get(), out_buf, err_buf);
  s.tools_ms = ms_since(start);
  if (!line || !is_answer(*line, "2")) fail("no tools/list answer: " + line.value_or("(none)"));

  s.hwm_kb = vm_hwm_kb(pid);
  in_w.reset();
  // Drain what is left so that the server never blocks on a full pipe.
  while (read_line(out_r.get(), err_r.get(), out_buf, err_buf)) {
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die(std::string("wait4: ") + std::strerror(errno));
  }
  s.total_ms = ms_since(start);
  s.maxrss_kb = usage.ru_maxrss;
  auto tv_ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
  s.cpu_ms = tv_ms(usage.ru_utime) + tv_ms(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("the server did not end with status 0; stderr: " + err_buf);
  }
  return s;
}

// The value at fraction q of the sorted values (nearest rank).
template <typename T>
T quantile(std::vector<T> values, double q) {
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

template <typename T>
std::vector<T> column(const std::vector<Sample>& samples, T Sample::*field) {
  std::vector<T> out;
  for (const auto& s : samples) out.push_back(s.*field);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  if (argc > 1) {
    runs = std::atoi(argv[1]);
    if (runs <= 0) die("usage: startup_bench [runs] [binary]");
  }
  std::string binary = argc > 2 ? argv[2] : NORVANE_BINARY;
  ::signal(SIGPIPE, SIG_IGN);

  // A clean environment: its own HOME and state folder, no sync, every
  // service unreachable, no proxies.
  char root_template[] = "/tmp/norvane-bench-XXXXXX";
  if (!::mkdtemp(root_template)) die(std::string("mkdtemp: ") + std::strerror(errno));
  std::filesystem::path root = root_template;
  std::filesystem::create_directories(root / "home");
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),
      "TESSARY_MCP_HOME=" + (root / "state").string(),
      "TESSARY_REVIEW_SYNC=off",
      "TESSARY_API_URL=http://127.0.0.1:9/apps/tessary/api",
      "PLATFORM_API_URL=http://127.0.0.1:9/apps/platform/api",
      "HALVORN_API_URL=http://127.0.0.1:9/apps/halvorn/api",
      "NO_PROXY=*",
  };
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);

  run_once(binary, env);  // warm-up: page cache, first-run state
  std::vector<Sample> samples;
  samples.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) samples.push_back(run_once(binary, env));
  std::filesystem::remove_all(root);

  auto init = column(samples, &Sample::init_ms);
  auto tools = column(samples, &Sample::tools_ms);
  auto total = column(samples, &Sample::total_ms);
  auto cpu = column(samples, &Sample::cpu_ms);
  auto rss = column(samples, &Sample::maxrss_kb);
  auto hwm = column(samples, &Sample::hwm_kb);
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);

  double init_median = quantile(init, 0.5);
  double rss_median_mb = static_cast<double>(quantile(rss, 0.5)) / 1024.0;
  // Wall times mean little on a busy machine; the load says how busy it was.
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("norvane-mcp start-up: %d runs of %s (load average %.2f on %ld CPUs)\n\n", runs,
              binary.c_str(), load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-34s %10s %10s %10s\n", "", "median", "p90", "max");
  auto row_ms = [](const char* name, const std::vector<double>& v) {
    std::printf("%-34s %7.2f ms %7.2f ms %7.2f ms\n", name, quantile(v, 0.5), quantile(v, 0.9),
                quantile(v, 1.0));
  };
  auto row_mb = [](const char* name, const std::vector<long>& v) {
    std::printf("%-34s %7.2f MB %10s %7.2f MB\n", name,
                static_cast<double>(quantile(v, 0.5)) / 1024, "",
                static_cast<double>(quantile(v, 1.0)) / 1024);
  };
  row_ms("start -> initialize answered", init);
  row_ms("start -> tools/list answered", tools);
  row_ms("start -> exit (total)", total);
  row_ms("CPU time (user + system)", cpu);
  row_mb("peak RSS (wait4 ru_maxrss)", rss);
  row_mb("peak RSS (VmHWM before end)", hwm);
  std::printf("\ntargets: initialize < %.0f ms median: %s; peak RSS < %.0f MB: %s\n", kInitTargetMs,
              init_median < kInitTargetMs ? "met" : "MISSED", kRssTargetMb,
              rss_median_mb < kRssTargetMb ? "met" : "MISSED");
  // posix_spawn starts the child on this process's memory, and the kernel
  // carries that peak into the child's ru_maxrss; VmHWM is the server's own.
  std::printf("(this benchmark's own peak RSS: %.2f MB)\n",
              static_cast<double>(self.ru_maxrss) / 1024);
  return 0;
}
