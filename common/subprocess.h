// The one way this program runs another program: an argument vector (never a
// shell), standard input from /dev/null or from a text that a writer thread
// feeds through a pipe, and both outputs collected in full.
//
// Promises, since tool calls run on concurrent threads:
// - both outputs are read together, so a child that fills either pipe never
//   waits on us while we wait on the other;
// - every pipe end is close-on-exec, so no other call's child inherits one
//   and keeps its reader from seeing the end of the output;
// - every child is reaped, also when the run fails or is cancelled;
// - a child that stops reading its input never ends this process with
//   SIGPIPE; the child itself starts with no blocked signals and the default
//   handling of SIGPIPE, SIGTERM, SIGINT and SIGHUP;
// - every child is known from its start until it is reaped, so that the end of
//   the process can take them all with it (end_all_children).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancellation.h"

namespace nv {

struct ProcessRun {
  // The program (looked up on PATH) followed by its arguments.
  std::vector<std::string> argv;
  // None: standard input is /dev/null. A text: written whole to a pipe by one
  // writer thread, which then closes it.
  std::optional<std::string> input;
  // When cancelled while the child runs, the child is killed and reaped and
  // the run fails as cancelled.
  const CancelToken* cancel = nullptr;
  // Variables the child gets on top of this process's environment, each
  // replacing one of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // When set, standard output goes to it piece by piece as it arrives
  // instead of being collected, so a large output need not be held whole.
  std::function<void(std::string_view)> out_sink;
};

// How a child that ran ended.
struct ProcessExit {
  // The exit code; 128 + the signal number when a signal ended the child.
  int code = 0;
  std::string out;  // standard output, the raw bytes
  std::string err;  // standard error, the raw bytes
};

// Why a run gave no exit.
struct ProcessFailure {
  enum class Kind {
    kStart,      // the child could not be started
    kRun,        // reading its outputs, feeding it or waiting for it failed
    kCancelled,  // the run's token was cancelled
  };
  Kind kind = Kind::kStart;
  int code = 0;  // the system's error number (0 when cancelled)

  // The system's description of `code`, or "the run was cancelled".
  std::string text() const;
};

class [[nodiscard]] ProcessOutcome {
 public:
  ProcessOutcome(ProcessExit exit) : exit_(std::move(exit)) {}
  ProcessOutcome(ProcessFailure failure) : failure_(failure) {}
  bool ok() const { return exit_.has_value(); }
  explicit operator bool() const { return ok(); }
  ProcessExit& exit() { return *exit_; }
  const ProcessExit& exit() const { return *exit_; }
  const ProcessFailure& failure() const { return *failure_; }

 private:
  std::optional<ProcessExit> exit_;
  std::optional<ProcessFailure> failure_;
};

// Runs the program to its end on the calling thread (the writer thread aside)
// and returns how it ended. The environment and working folder are inherited.
// After end_all_children it starts nothing and fails as kStart (ECANCELED); a
// run whose child that call ended fails as kCancelled.
ProcessOutcome run_process(const ProcessRun& run);

// For the end of the process: kills (SIGKILL) and reaps every child that a
// run started and has not reaped, and refuses every run after it. Returns
// once they are all gone. Safe from any thread, and more than once.
void end_all_children();

}  // namespace nv
