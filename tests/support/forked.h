// Runs work in several child processes at once, for tests of files that
// several server processes share. A child reports through its exit status
// only (it must not use the test framework's assertions).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace nv::test {

// Children started by `start_forked`, waited for by `wait_forked`.
struct ForkedChildren {
  std::vector<pid_t> pids;
};

// Forks `count` children; child i runs `work(i)` and ends with status 0 when
// it returns true, 1 otherwise.
inline ForkedChildren start_forked(int count, const std::function<bool(int)>& work) {
  ForkedChildren children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(work(i) ? 0 : 1);
    if (pid > 0) children.pids.push_back(pid);
  }
  return children;
}

// True when none of the children is still running (reaping those that ended);
// `failed` counts the children that did not end with status 0.
inline bool poll_forked(ForkedChildren& children, int& failed) {
  std::vector<pid_t> running;
  for (pid_t pid : children.pids) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) {
      running.push_back(pid);
    } else if (done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  children.pids = std::move(running);
  return children.pids.empty();
}

// Waits for every child; returns how many did not end with status 0 (a
// child that could not be started counts as not started, so compare the
// number started too).
inline int wait_forked(ForkedChildren& children) {
  int failed = 0;
  for (pid_t pid : children.pids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  children.pids.clear();
  return failed;
}

// Runs `work` in `count` children at once and waits for them all; true when
// all were started and all succeeded.
inline bool run_forked(int count, const std::function<bool(int)>& work) {
  ForkedChildren children = start_forked(count, work);
  size_t started = children.pids.size();
  return wait_forked(children) == 0 && started == static_cast<size_t>(count);
}

// How a guarded child ended.
enum class ChildEnd { kSucceeded, kFailed, kTimedOut };

// Runs `work` in a child process of its own process group and waits at most
// `limit` for it: a guard for work that might hang (a read of a FIFO that no
// one writes, say) without hanging the test. Whatever the child started is
// killed with its group when it ends or times out.
inline ChildEnd run_guarded(std::chrono::seconds limit, const std::function<bool()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::_exit(work() ? 0 : 1);
  }
  if (pid < 0) return ChildEnd::kFailed;
  ::setpgid(pid, pid);  // either side may get there first
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return ChildEnd::kFailed;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return ChildEnd::kTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);  // stragglers of the child, if any
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::kSucceeded : ChildEnd::kFailed;
}

}  // namespace nv::test
