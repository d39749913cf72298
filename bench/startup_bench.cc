// Start-up benchmark: runs `norvane-mcp serve` many times as an agent would
// (initialize, tools/list, a first tool call, end of input) and reports how
// soon each is answered after the process starts, the whole run time, the peak
// memory and what stays resident after the first call. It does so for a user
// without a stored account and for one who signed up, with the account in
// credentials.json and in credentials.enc (with TESSARY_VAULT_PASSWORD set),
// whose read costs a key derivation.
//
// Usage: startup_bench [runs per form (default 200)] [binary (default: the built one)]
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
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tessary/store/credential_files.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kInitTargetMs = 5.0;
constexpr double kRssTargetMb = 10.0;
// With credentials.enc, initialize is answered within this factor of the
// plain form's time: the key derivation runs beside the handshake.
constexpr double kEncryptedInitFactor = 1.5;

constexpr const char* kTessaryApiUrl = "http://127.0.0.1:9/apps/tessary/api";
constexpr const char* kVaultPassword = "bench vault password";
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
// Needs the key, so it waits for the stored account; the service is
// unreachable, so it ends at once with an error result.
const char kFirstCall[] =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tessary_account"}})"
    "\n";

struct Sample {
  double init_ms = 0;   // process start -> initialize answer read
  double tools_ms = 0;  // process start -> tools/list answer read
  double call_ms = 0;   // process start -> first tool call answer read
  double total_ms = 0;  // process start -> exit reaped
  double cpu_ms = 0;    // user + system time of the server
  long maxrss_kb = 0;   // wait4's ru_maxrss
  long hwm_kb = 0;      // VmHWM of the running server, read before its input ends
  long rss_kb = 0;      // VmRSS of the running server after the first tool call
};

// One way a user starts the server: its name and its environment.
struct Form {
  const char* name;
  std::vector<std::string> env;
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

// A size line ("VmHWM", "VmRSS") of a running process's status, in KiB.
long vm_kb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string prefix = field + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

bool is_answer(const std::string& line, const char* id) {
  return line.find(std::string("\"id\":") + id) != std::string::npos &&
         line.find("\"result\":") != std::string::npos;
}

// One run of the server: start, initialize, tools/list, first tool call, end
// of input, exit.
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

  if (!write_all(in_w.get(), kFirstCall, sizeof kFirstCall - 1)) fail("cannot write tools/call");
  line = read_line(out_r.get(), err_r.get(), out_buf, err_buf);
  s.call_ms = ms_since(start);
  if (!line || !is_answer(*line, "3")) fail("no tools/call answer: " + line.value_or("(none)"));

  s.hwm_kb = vm_kb(pid, "VmHWM");
  s.rss_kb = vm_kb(pid, "VmRSS");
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

// Writes the state folder of a user who signed up: one account with a key,
// in credentials.json or sealed in credentials.enc.
void write_account(const std::filesystem::path& state, bool encrypted) {
  nv::tessary::Contents contents;
  contents.version = 1;
  contents.accounts[kTessaryApiUrl].api_key = "bench-key";
  std::string bytes = nv::tessary::encode_credentials(contents);
  if (encrypted) {
    auto sealed = nv::tessary::encrypt_credentials(bytes, kVaultPassword);
    if (!sealed.ok()) die("cannot seal the credentials: " + sealed.error().message);
    bytes = *sealed;
  }
  std::filesystem::create_directories(state);
  std::ofstream out(state / (encrypted ? "credentials.enc" : "credentials.json"), std::ios::binary);
  out << bytes;
  if (!out.flush()) die("cannot write the credentials");
}

// Runs `work` in a child process and returns the number it reports. The
// children keep the derivations' memory out of this process, whose peak the
// kernel would otherwise carry into every server's ru_maxrss.
template <typename Work>
double in_child(Work work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) die(std::string("pipe: ") + std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) die(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    double value = work();
    bool sent = write_all(pipe_fds[1], reinterpret_cast<const char*>(&value), sizeof value);
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  double value = 0;
  ssize_t got = ::read(pipe_fds[0], &value, sizeof value);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof value) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("a helper process failed");
  }
  return value;
}

// What one key derivation of credentials.enc costs here, the yardstick of the
// encrypted form's first call: the median of five reads of the sealed file,
// each the first in a fresh process, as the server's is.
double derivation_ms(const std::filesystem::path& sealed_state) {
  std::ifstream in(sealed_state / "credentials.enc", std::ios::binary);
  std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    times.push_back(in_child([&] {
      auto start = Clock::now();
      if (!nv::tessary::decrypt_credentials(sealed, kVaultPassword).ok()) die("cannot unseal");
      return ms_since(start);
    }));
  }
  return quantile(times, 0.5);
}

struct Report {
  double init_ms = 0;  // medians
  double call_ms = 0;
  double rss_mb = 0;
};

Report run_form(const std::string& binary, const Form& form, int runs) {
  run_once(binary, form.env);  // warm-up: page cache, first-run state
  std::vector<Sample> samples;
  samples.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) samples.push_back(run_once(binary, form.env));

  auto init = column(samples, &Sample::init_ms);
  auto tools = column(samples, &Sample::tools_ms);
  auto call = column(samples, &Sample::call_ms);
  auto total = column(samples, &Sample::total_ms);
  auto cpu = column(samples, &Sample::cpu_ms);
  auto rss = column(samples, &Sample::maxrss_kb);
  auto hwm = column(samples, &Sample::hwm_kb);
  auto after = column(samples, &Sample::rss_kb);

  std::printf("\n%s\n", form.name);
  std::printf("%-36s %10s %10s %10s\n", "", "median", "p90", "max");
  auto row_ms = [](const char* name, const std::vector<double>& v) {
    std::printf("%-36s %7.2f ms %7.2f ms %7.2f ms\n", name, quantile(v, 0.5), quantile(v, 0.9),
                quantile(v, 1.0));
  };
  auto row_mb = [](const char* name, const std::vector<long>& v) {
    std::printf("%-36s %7.2f MB %10s %7.2f MB\n", name,
                static_cast<double>(quantile(v, 0.5)) / 1024, "",
                static_cast<double>(quantile(v, 1.0)) / 1024);
  };
  row_ms("start -> initialize answered", init);
  row_ms("start -> tools/list answered", tools);
  row_ms("start -> first tool call answered", call);
  row_ms("start -> exit (total)", total);
  row_ms("CPU time (user + system)", cpu);
  row_mb("peak RSS (wait4 ru_maxrss)", rss);
  row_mb("peak RSS (VmHWM before end)", hwm);
  row_mb("RSS after the first call (VmRSS)", after);
  return {quantile(init, 0.5), quantile(call, 0.5),
          static_cast<double>(quantile(rss, 0.5)) / 1024.0};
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
  // service unreachable, no proxies; one state folder per form.
  char root_template[] = "/tmp/norvane-bench-XXXXXX";
  if (!::mkdtemp(root_template)) die(std::string("mkdtemp: ") + std::strerror(errno));
  std::filesystem::path root = root_template;
  std::filesystem::create_directories(root / "home");
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),
      "TESSARY_REVIEW_SYNC=off",
      std::string("TESSARY_API_URL=") + kTessaryApiUrl,
      "PLATFORM_API_URL=http://127.0.0.1:9/apps/platform/api",
      "HALVORN_API_URL=http://127.0.0.1:9/apps/halvorn/api",
      "NO_PROXY=*",
  };
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> out = env;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  in_child([&] {
    write_account(root / "plain", false);
    write_account(root / "sealed", true);
    return 0.0;
  });
  double derivation = derivation_ms(root / "sealed");
  Form none{"no stored account", with({"TESSARY_MCP_HOME=" + (root / "none").string()})};
  Form plain{"signed up, credentials.json",
             with({"TESSARY_MCP_HOME=" + (root / "plain").string()})};
  Form sealed{"signed up, credentials.enc and TESSARY_VAULT_PASSWORD",
              with({"TESSARY_MCP_HOME=" + (root / "sealed").string(),
                    std::string("TESSARY_VAULT_PASSWORD=") + kVaultPassword})};

  // Wall times mean little on a busy machine; the load says how busy it was.
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("norvane-mcp start-up: %d runs per form of %s (load average %.2f on %ld CPUs)\n",
              runs, binary.c_str(), load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("one key derivation in this process: %.2f ms\n", derivation);
  Report bare = run_form(binary, none, runs);
  Report json = run_form(binary, plain, runs);
  Report enc = run_form(binary, sealed, runs);
  std::filesystem::remove_all(root);

  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("\ntargets:\n");
  std::printf("  no stored account: initialize < %.0f ms median: %s; peak RSS < %.0f MB: %s\n",
              kInitTargetMs, verdict(bare.init_ms < kInitTargetMs), kRssTargetMb,
              verdict(bare.rss_mb < kRssTargetMb));
  std::printf(
      "  credentials.enc: initialize within %.1fx of credentials.json (%.2f / %.2f ms): %s\n",
      kEncryptedInitFactor, enc.init_ms, json.init_ms,
      verdict(enc.init_ms <= kEncryptedInitFactor * json.init_ms));
  std::printf(
      "  credentials.enc: first call within one derivation of credentials.json's "
      "(%.2f <= %.2f + %.2f ms): %s\n",
      enc.call_ms, json.call_ms, derivation, verdict(enc.call_ms <= json.call_ms + derivation));
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  // posix_spawn starts the child on this process's memory, and the kernel
  // carries that peak into the child's ru_maxrss; VmHWM is the server's own.
  std::printf("(this benchmark's own peak RSS: %.2f MB)\n",
              static_cast<double>(self.ru_maxrss) / 1024);
  return 0;
}
