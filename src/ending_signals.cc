#include "src/ending_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "common/subprocess.h"

namespace nv {

namespace {

// The signals the thread waits for; written once before it starts.
sigset_t taken;

// The thread needs little stack: it waits, then ends children. A small one
// keeps the process's address space small under a memory limit.
constexpr size_t kStackBytes = 256 * 1024;

// Ends the process the way `signal` would have, without running destructors:
// request threads may still use what they would tear down.
[[noreturn]] void end_by(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached: the default action ends the process
}

void* wait_for_ending_signal(void*) {
  int signal = 0;
  while (::sigwait(&taken, &signal) != 0) {
  }
  end_all_children();
  end_by(signal);
}

}  // namespace

void take_ending_signals() {
  sigemptyset(&taken);
  bool any = false;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    // Blocked, an ignored signal would be kept and then waited for: it
    // would end a server whose starter meant it to be ignored (nohup).
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&taken, signal);
    any = true;
  }
  if (!any) return;
  sigset_t before;
  if (::pthread_sigmask(SIG_BLOCK, &taken, &before) != 0) return;

  pthread_attr_t attr;
  bool started = false;
  if (::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, kStackBytes);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    started = ::pthread_create(&thread, &attr, wait_for_ending_signal, nullptr) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace nv
