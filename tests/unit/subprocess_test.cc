// The process layer: both outputs read together, input fed by a writer
// thread, children always reaped, SIGPIPE never reaching us, runs on many
// threads at once, and cancellation killing a running child.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/wait.h>

#include "common/subprocess.h"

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

}  // namespace
}  // namespace nv
