// The process layer: both outputs read together, input fed by a writer
// thread, children always reaped, SIGPIPE never reaching us, children
// starting with the default signal handling, runs on many threads at once,
// cancellation killing a running child, and the end of every child at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/subprocess.h"
#include "tests/support/forked.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

using Kind = ProcessFailure::Kind;

ProcessOutcome run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
                   const CancelToken* cancel = nullptr) {
  return run_process(ProcessRun{std::move(argv), std::move(input), cancel});
}

// True when this process has no child left, reaped or not.
bool no_children_left() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(SubprocessTest, ReadsLargeOutputsOnBothStreamsWhicheverComesFirst) {
  // Standard error fills first: a reader that waited for standard output's end
  // first would never see it.
  const char* script =
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; "
      "printf end >&2";
  ProcessOutcome outcome = run({"sh", "-c", script});
  ASSERT_TRUE(outcome.ok()) << outcome.failure().text();
  EXPECT_EQ(outcome.exit().code, 0);
  EXPECT_EQ(outcome.exit().out, std::string(2000000, 'o'));
  EXPECT_EQ(outcome.exit().err, std::string(3000000, 'e') + "end");
  EXPECT_TRUE(no_children_left());
}

TEST(SubprocessTest, FeedsInputWhileReadingOutput) {
  std::string input;
  for (int i = 0; input.size() < 5'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessOutcome outcome = run({"cat"}, input);
  ASSERT_TRUE(outcome.ok()) << outcome.failure().text();
  EXPECT_EQ(outcome.exit().out, input);
}

TEST(SubprocessTest, StandardInputIsEmptyWithoutInput) {
  ProcessOutcome outcome = run({"cat"});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.exit().code, 0);
  EXPECT_EQ(outcome.exit().out, "");
}

TEST(SubprocessTest, ChildThatStopsReadingNeverRaisesSigpipeHere) {
  // The child exits without reading; the writer meets a closed pipe. A SIGPIPE
  // delivered to this process would end the test binary.
  ProcessOutcome outcome = run({"sh", "-c", "exit 0"}, std::string(4'000'000, 'x'));
  ASSERT_TRUE(outcome.ok()) << outcome.failure().text();
  EXPECT_EQ(outcome.exit().code, 0);
}

TEST(SubprocessTest, ChildStartsWithTheDefaultSigpipe) {
  // Even when this process ignores SIGPIPE (which a child would inherit), a
  // child writing into a closed pipe ends by it, as programs expect.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  ProcessOutcome outcome = run({"sh", "-c", "(yes; echo $? >&2) | head -c 1 >/dev/null"});
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.exit().err, "141\n");
}

// The signal set of one "Sig..." line of /proc/{pid}/status, as a mask.
unsigned long long signal_mask(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
  }
  ADD_FAILURE() << "no " << name << " in " << status;
  return 0;
}

TEST(SubprocessTest, ChildStartsWithNoBlockedSignalsAndTheirDefaultHandling) {
  // The server blocks the ending signals in every thread but one, and may have
  // been started ignoring some: a child inherits neither.
  const int ending[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
  sigset_t block, saved_mask;
  sigemptyset(&block);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved[4];
  for (int i = 0; i < 4; ++i) {
    sigaddset(&block, ending[i]);
    ::sigaction(ending[i], &ignore, &saved[i]);
  }
  ::pthread_sigmask(SIG_BLOCK, &block, &saved_mask);
  ProcessOutcome outcome = run({"cat", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  for (int i = 0; i < 4; ++i) ::sigaction(ending[i], &saved[i], nullptr);

  ASSERT_TRUE(outcome.ok()) << outcome.failure().text();
  const unsigned long long blocked = signal_mask(outcome.exit().out, "SigBlk");
  const unsigned long long ignored = signal_mask(outcome.exit().out, "SigIgn");
  EXPECT_EQ(blocked, 0u);
  for (int signal : ending) {
    EXPECT_EQ(ignored & (1ull << (signal - 1)), 0u) << "signal " << signal << " is ignored";
  }
}

TEST(SubprocessTest, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + 9}, {"kill -PIPE $$", 128 + 13}};
  for (const Case& c : cases) {
    ProcessOutcome outcome = run({"sh", "-c", c.script});
    ASSERT_TRUE(outcome.ok()) << c.script;
    EXPECT_EQ(outcome.exit().code, c.code) << c.script;
  }
  EXPECT_TRUE(no_children_left());
}

TEST(SubprocessTest, ProgramThatCannotStartIsAStartFailure) {
  ProcessOutcome outcome = run({"norvane-no-such-program"});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure().kind, Kind::kStart);
  EXPECT_EQ(outcome.failure().code, ENOENT);
  EXPECT_EQ(outcome.failure().text(), "No such file or directory");

  ProcessOutcome empty = run({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.failure().kind, Kind::kStart);
}

TEST(SubprocessTest, ConcurrentRunsAllFinishWithTheirOwnOutput) {
  // Each run's pipes are close-on-exec: were one inherited by another run's
  // child, its reader would wait for that child too.
  constexpr int kThreads = 8;
  constexpr int kRuns = 10;
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &good] {
      for (int r = 0; r < kRuns; ++r) {
        std::string input(100000 + t * 1000 + r, static_cast<char>('a' + t));
        ProcessOutcome outcome = run({"cat"}, input);
        if (outcome.ok() && outcome.exit().out == input) ++good[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRuns) << "thread " << t;
  EXPECT_TRUE(no_children_left());
}

TEST(SubprocessTest, CancellationKillsAndReapsARunningChild) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> input;
  } cases[] = {
      {"sleeping", {"sleep", "600"}, std::nullopt},
      // The child never reads: the writer waits on a full pipe until the kill.
      {"not reading its input", {"sleep", "600"}, std::string(2'000'000, 'x')},
      // Output closed, still running: the wait for its end sees the token.
      {"after closing its outputs", {"sh", "-c", "exec >&- 2>&-; sleep 600"}, std::nullopt},
  };
  for (const Case& c : cases) {
    CancelToken token;
    std::thread canceller([&token] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      token.cancel();
    });
    ProcessOutcome outcome = run(c.argv, c.input, &token);
    canceller.join();
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.failure().kind, Kind::kCancelled) << c.name;
    EXPECT_EQ(outcome.failure().text(), "the run was cancelled");
    EXPECT_TRUE(no_children_left()) << c.name;
  }
}

TEST(SubprocessTest, AlreadyCancelledTokenStartsNothing) {
  CancelToken token;
  token.cancel();
  ProcessOutcome outcome = run({"sh", "-c", "exit 0"}, std::nullopt, &token);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure().kind, Kind::kCancelled);
}

TEST(SubprocessTest, UncancelledTokenLetsTheRunFinish) {
  CancelToken token;
  ProcessOutcome outcome = run({"cat"}, std::string("hello"), &token);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.exit().out, "hello");
}

// The pid a child wrote to `file`, once it is there.
std::optional<pid_t> wait_for_pid_file(const std::filesystem::path& file) {
  for (int i = 0; i < 6000; ++i) {
    std::string text = test::read_text(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// A run that writes its pid to `file` (whole, by a rename) and then sleeps.
std::vector<std::string> sleeper(const std::filesystem::path& file) {
  std::string path = file.string();
  return {"sh", "-c", "echo $$ > \"$0.new\" && mv \"$0.new\" \"$0\" && exec sleep 30", path};
}

TEST(SubprocessTest, EndingAllChildrenKillsAndReapsThemAndRefusesLaterRuns) {
  // In a process of its own: after the end, that process starts no program.
  test::TempDir dir;
  bool ok = test::run_forked(1, [&](int) {
    auto fail = [](const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return false;
    };
    // Each kind of wait a run can be in: reading without a token, waiting on a
    // token, and feeding input that the child never reads.
    CancelToken token;
    struct Running {
      std::optional<std::string> input;
      const CancelToken* cancel;
      std::optional<ProcessOutcome> outcome;
      std::thread thread;
    };
    Running runs[] = {{std::nullopt, nullptr, std::nullopt, {}},
                      {std::nullopt, &token, std::nullopt, {}},
                      {std::string(2'000'000, 'x'), &token, std::nullopt, {}}};
    std::vector<pid_t> pids;
    for (size_t i = 0; i < std::size(runs); ++i) {
      Running& r = runs[i];
      auto file = dir.path() / ("pid-" + std::to_string(i));
      r.thread =
          std::thread([&r, file] { r.outcome.emplace(run(sleeper(file), r.input, r.cancel)); });
      auto pid = wait_for_pid_file(file);
      if (!pid) return fail("the child " + std::to_string(i) + " never started");
      pids.push_back(*pid);
    }

    end_all_children();
    for (Running& r : runs) r.thread.join();

    for (size_t i = 0; i < std::size(runs); ++i) {
      // Reaped, not merely killed: a zombie of ours would still answer kill().
      if (::kill(pids[i], 0) == 0 || errno != ESRCH) {
        return fail("child " + std::to_string(i) + " is still there");
      }
      const ProcessOutcome& outcome = *runs[i].outcome;
      if (outcome.ok() || outcome.failure().kind != Kind::kCancelled) {
        return fail("run " + std::to_string(i) + " did not fail as cancelled");
      }
    }
    ProcessOutcome later = run({"sh", "-c", "exit 0"});
    if (later.ok() || later.failure().kind != Kind::kStart || later.failure().code != ECANCELED) {
      return fail("a run after the end was not refused");
    }
    end_all_children();  // again: nothing left, returns at once
    return no_children_left() ? true : fail("a child is left");
  });
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace nv
