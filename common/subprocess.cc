#include "common/subprocess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/atomic_file.h"

extern char** environ;

namespace nv {

namespace {

// How long a wait lasts before it looks at the cancellation token again.
constexpr int kPollMillis = 50;
constexpr size_t kChunk = 65536;

// One pipe; each end closed by its owner, or here unless handed on.
struct Pipe {
  int read = -1;
  int write = -1;
  int error = 0;

  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = errno;
      return;
    }
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Hands the write end to a new owner.
  int release_write() {
    int fd = write;
    write = -1;
    return fd;
  }
};

// Whether the child has ended, seen without reaping it: an ended child that is
// not reaped keeps its pid, which the system hands to no other process
// meanwhile. `block` waits until it has. 1 when it has ended, 0 while it
// runs, or the negated error number (ECHILD once end_all_children reaped it).
int observe_end(pid_t pid, bool block) {
  siginfo_t info{};  // si_pid stays 0 when WNOHANG finds it still running
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
    if (errno != EINTR) return -errno;
  }
  return info.si_pid == pid ? 1 : 0;
}

// The children started and not yet reaped. A child is signalled only while
// it is here, and it leaves under the lock in the same step that reaps it:
// so a pid is never signalled after the system may have given it to another
// process.
class ChildRegistry {
 public:
  // Reserves the start of a child; false once everything was ended.
  bool begin_spawn() {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    ++spawning_;
    return true;
  }
  // Ends a start that begin_spawn reserved: `pid` is the child, or -1 when
  // none was started.
  void end_spawn(pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      if (pid > 0) live_.push_back(pid);
      --spawning_;
    }
    spawned_.notify_all();
  }

  // SIGKILL to the child, unless it was already reaped.
  void kill(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (std::find(live_.begin(), live_.end(), pid) != live_.end()) ::kill(pid, SIGKILL);
  }

  // Reaps the child, whose end the caller has seen. Its wait status; none when
  // end_all reaped it first, or when it could not be reaped.
  std::optional<int> reap(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = std::find(live_.begin(), live_.end(), pid);
    if (it == live_.end()) return std::nullopt;
    live_.erase(it);
    return reap_now(pid);
  }

  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // Kills and reaps every child, those still being started included, and
  // refuses every start from now on.
  void end_all() {
    std::unique_lock lock(mutex_);
    ended_ = true;
    spawned_.wait(lock, [this] { return spawning_ == 0; });
    for (pid_t pid : live_) ::kill(pid, SIGKILL);
    for (pid_t pid : live_) reap_now(pid);
    live_.clear();
  }

 private:
  static std::optional<int> reap_now(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::nullopt;
    }
    return status;
  }

  std::mutex mutex_;
  std::condition_variable spawned_;
  std::vector<pid_t> live_;
  int spawning_ = 0;
  bool ended_ = false;
};

ChildRegistry& registry() {
  static ChildRegistry children;
  return children;
}

// A started child: killed and reaped when it is left before it was waited for.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (!done_) kill_and_reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once reaped; none when end_all_children took the child.
  const std::optional<int>& status() const { return status_; }

  // Reaps the child after its end was seen.
  void reap() {
    status_ = registry().reap(pid_);
    done_ = true;
  }

  void kill_and_reap() {
    if (done_) return;
    registry().kill(pid_);
    observe_end(pid_, true);
    reap();
  }

 private:
  pid_t pid_;
  bool done_ = false;
  std::optional<int> status_;
};

// Discards the SIGPIPE that a write to a closed pipe raised on this thread,
// where it is blocked, so it is never delivered to the process.
void discard_pending_sigpipe(const sigset_t& pipe_set) {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
}

// The writer thread's body: writes the whole text unless the child stops
// reading or `stop` is set, then closes the pipe. The pipe is non-blocking, so
// a child that keeps its input open without reading holds the thread for at
// most one poll after `stop`.
void feed_input(int fd, const std::string& text, const std::atomic<bool>& stop) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  size_t written = 0;
  while (written < text.size() && !stop.load(std::memory_order_acquire)) {
    pollfd slot{fd, POLLOUT, 0};
    int ready = ::poll(&slot, 1, kPollMillis);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    size_t chunk = std::min(text.size() - written, kChunk);
    ssize_t n = ::write(fd, text.data() + written, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE) discard_pending_sigpipe(pipe_set);
      break;
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The writer thread of one run: told to stop and joined when it goes.
class InputWriter {
 public:
  InputWriter() = default;
  ~InputWriter() { finish(); }
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  // Starts the thread, which owns `fd` from then on. Returns 0 or the error
  // number; on failure `fd` is closed here.
  int start(int fd, const std::string& text) {
    try {
      thread_ = std::thread(feed_input, fd, std::cref(text), std::cref(stop_));
      return 0;
    } catch (const std::system_error& error) {
      ::close(fd);
      return error.code().value() ? error.code().value() : EAGAIN;
    }
  }
  void finish() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool is_cancelled(const ProcessRun& run) {
  return is_cancelled(run.cancel);
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

// Waits for the child to end and reaps it, looking at the token between short
// waits. A pidfd wakes the wait as soon as the child ends; without one (an
// old kernel) the token's own sleep does. Returns 0, the error number, or -1
// when the token was cancelled first or end_all_children took the child.
int wait_for(Child& child, const ProcessRun& run) {
  int pidfd = -1;
#ifdef SYS_pidfd_open
  if (run.cancel) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
#endif
  int result = 0;
  for (;;) {
    int ended = observe_end(child.pid(), /*block=*/!run.cancel);
    if (ended == 1) break;
    if (ended < 0) {
      result = -ended;
      break;
    }
    if (is_cancelled(run)) {
      result = -1;
      break;
    }
    if (pidfd >= 0) {
      pollfd slot{pidfd, POLLIN, 0};
      ::poll(&slot, 1, kPollMillis);
    } else {
      run.cancel->sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  if (result != 0 && result != ECHILD) return result;
  // Ended, or no longer ours to wait for (ECHILD) when end_all_children has
  // reaped it already.
  child.reap();
  if (child.status()) return 0;
  return registry().ended() ? -1 : ECHILD;
}

// Reads both outputs to their ends, whichever has data first. Returns 0, the
// error number, or -1 when the token was cancelled.
int read_outputs(int out_fd, int err_fd, const ProcessRun& run, std::string& out,
                 std::string& err) {
  pollfd slots[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[kChunk];
  const int timeout = run.cancel ? kPollMillis : -1;
  while (open > 0) {
    if (is_cancelled(run)) return -1;
    int ready = ::poll(slots, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (slots[i].fd < 0 || slots[i].revents == 0) continue;
      ssize_t n = ::read(slots[i].fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno;
      }
      if (n == 0) {
        slots[i].fd = -1;  // the caller's Pipe closes it
        --open;
      } else if (i == 0 && run.out_sink) {
        run.out_sink(std::string_view(buffer, static_cast<size_t>(n)));
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  return 0;
}

// The spawn attributes and file actions of one run, destroyed when it ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child's environment: this process's, with `extra` added or replacing
// the variables of the same names. Empty when there is nothing to add, so
// the common case passes `environ` as it is.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  if (extra.empty()) return out;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [&](const auto& pair) { return pair.first == name; });
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::string ProcessFailure::text() const {
  if (kind == Kind::kCancelled) return "the run was cancelled";
  return system_error_text(code);
}

ProcessOutcome run_process(const ProcessRun& run) {
  using Kind = ProcessFailure::Kind;
  if (run.argv.empty()) return ProcessFailure{Kind::kStart, EINVAL};
  if (is_cancelled(run)) return ProcessFailure{Kind::kCancelled, 0};

  Pipe out, err;
  std::optional<Pipe> in;
  if (run.input) in.emplace();
  for (const Pipe* pipe : {&out, &err, in ? &*in : nullptr}) {
    if (pipe && pipe->error) return ProcessFailure{Kind::kStart, pipe->error};
  }

  SpawnSetup setup;
  if (in) {
    posix_spawn_file_actions_adddup2(&setup.actions, in->read, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write, STDERR_FILENO);
  // The child gets no blocked signals and the default handling of the signals
  // that end programs, whatever this process or the calling thread has set
  // (the server ignores SIGPIPE and leaves the ending signals to one thread).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(run.argv.size() + 1);
  for (const std::string& arg : run.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_texts = child_environment(run.env);
  std::vector<char*> envp;
  if (!env_texts.empty()) {
    envp.reserve(env_texts.size() + 1);
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
  }

  // The child is known from its start on, so that end_all_children can never
  // miss one that was being started meanwhile.
  if (!registry().begin_spawn()) return ProcessFailure{Kind::kStart, ECANCELED};
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(),
                               envp.empty() ? environ : envp.data());
  registry().end_spawn(spawned == 0 ? pid : -1);
  if (spawned != 0) return ProcessFailure{Kind::kStart, spawned};
  Child child(pid);
  out.close_write();
  err.close_write();

  // On an early return the writer is told to stop and joined (within one
  // poll), then the child is killed and reaped.
  InputWriter writer;
  if (in) {
    in->close_read();
    if (int failed = writer.start(in->release_write(), *run.input)) {
      return ProcessFailure{Kind::kRun, failed};
    }
  }

  ProcessExit exit;
  int read_result = read_outputs(out.read, err.read, run, exit.out, exit.err);
  if (read_result == -1) {
    child.kill_and_reap();
    return ProcessFailure{Kind::kCancelled, 0};
  }
  if (read_result != 0) return ProcessFailure{Kind::kRun, read_result};

  int wait_result = wait_for(child, run);
  if (wait_result == -1) {
    child.kill_and_reap();
    return ProcessFailure{Kind::kCancelled, 0};
  }
  if (wait_result != 0) return ProcessFailure{Kind::kRun, wait_result};
  writer.finish();
  exit.code = exit_code(*child.status());
  return exit;
}

void end_all_children() {
  registry().end_all();
}

}  // namespace nv
