// The evaluate handler in-process: its polling with a fake timer (the wait
// before each poll, the fifteen-minute limit with its note, a wait that
// cancellation ends) and the project passphrase it keeps in the credential
// manager. The rest of the handler is tested end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cancellation.h"
#include "common/json.h"
#include "tessary/store/context_choices.h"
#include "tessary/store/passphrase_vault.h"
#include "tessary/store/session_state.h"
#include "tessary/tools/evaluate_tool.h"
#include "tests/support/tessary_fixture.h"

namespace nv::tessary {
namespace {

using test::Answer;
using test::json_answer;
using test::TessaryFixture;

// Records each wait and how many requests had been sent when it began;
// `on_wait` may end the wait as cancellation would.
class FakePollTimer : public PollTimer {
 public:
  bool wait(std::chrono::milliseconds interval, const CancelToken& cancel) override {
    intervals.push_back(interval);
    sent_before.push_back(sent ? sent() : 0);
    if (on_wait) on_wait(intervals.size());
    return !cancel.cancelled();
  }

  std::function<size_t()> sent;
  std::function<void(size_t)> on_wait;
  std::vector<std::chrono::milliseconds> intervals;
  std::vector<size_t> sent_before;
};

class EvaluatePolling : public ::testing::Test {
 protected:
  EvaluatePolling() {
    EXPECT_TRUE(fx_.tools().contexts->remember_choice(fx_.work(), Chosen{"p-1", std::nullopt}));
    timer_.sent = [this] { return fx_.service().requests().size(); };
    // A design-only full review: one evidence request, one entry in the
    // evidence list, and then the evaluation.
    fx_.service().on("GET", project("/evidence"), json_answer(200, R"({"files":[]})"));
  }

  std::string project(const std::string& rest) const {
    return fx_.api_prefix() + "/projects/p-1" + rest;
  }

  EvaluateParams params() const {
    EvaluateParams p;
    p.service = "review_full";
    p.include_source = false;
    p.repo_path = fx_.work().string();
    return p;
  }

  // The text of the single content item, and whether it is an error.
  static std::pair<std::string, bool> text_of(const mcp::ToolResult& result) {
    return {result.content.at(0).at("text").get<std::string>(), result.is_error.value_or(false)};
  }

  size_t polls() { return fx_.service().requests_to("GET", project("/evaluations/ev-1")).size(); }

  TessaryFixture fx_;
  FakePollTimer timer_;
};

TEST_F(EvaluatePolling, WaitsTwoSecondsBeforeEachPollUntilTheAnswerIsNoLongerRunning) {
  fx_.service().on("POST", project("/evaluate"),
                   json_answer(200, R"({"status":"RUNNING","evaluationId":"ev-1"})"));
  fx_.service().on_sequence("GET", project("/evaluations/ev-1"),
                            {json_answer(200, R"({"status":"RUNNING","progress":1})"),
                             json_answer(200, R"({"status":"RUNNING","progress":2})"),
                             json_answer(200, R"({"status":"FAILED","reason":"model"})")});

  auto [text, is_error] =
      text_of(handle_evaluate(fx_.tools(), params(), never_cancelled(), timer_));
  EXPECT_FALSE(is_error);
  EXPECT_EQ(text, R"({"status":"FAILED","reason":"model","evidenceSync":[{"when":"before the )"
                  R"(review","note":"design only, at the user's choice; no source was sent"}]})");
  // Evidence, evaluation, then a wait before every poll.
  EXPECT_EQ(timer_.sent_before, (std::vector<size_t>{2, 3, 4}));
  EXPECT_EQ(timer_.intervals, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(2)));
  EXPECT_EQ(polls(), 3u);
}

TEST_F(EvaluatePolling, StopsAfterFifteenMinutesWithTheFirstAnswerAndANote) {
  // The first answer's own "note" keeps its place; the evidence list is dropped.
  fx_.service().on(
      "POST", project("/evaluate"),
      json_answer(200, R"({"status":"RUNNING","note":"queued","evaluationId":"ev-1"})"));
  fx_.service().on("GET", project("/evaluations/ev-1"),
                   json_answer(200, R"({"status":"RUNNING","evaluationId":"ev-1","eta":5})"));

  auto [text, is_error] =
      text_of(handle_evaluate(fx_.tools(), params(), never_cancelled(), timer_));
  EXPECT_FALSE(is_error);
  EXPECT_EQ(text, R"({"status":"RUNNING","note":"Still running after fifteen minutes. Call )"
                  R"(tessary_evaluate again to rejoin this evaluation; it will not start a second )"
                  R"(one.","evaluationId":"ev-1"})");
  EXPECT_EQ(polls(), 450u);
  EXPECT_EQ(timer_.intervals.size(), 450u);
  EXPECT_EQ(timer_.sent_before.back(), 2u + 449u);
  // No report, no upload after the review: only the three kinds of request.
  EXPECT_EQ(fx_.service().requests().size(), 2u + 450u);
}

TEST_F(EvaluatePolling, CancellationEndsTheWaitAndThePolling) {
  fx_.service().on("POST", project("/evaluate"),
                   json_answer(200, R"({"status":"RUNNING","evaluationId":"ev-1"})"));
  fx_.service().on("GET", project("/evaluations/ev-1"),
                   json_answer(200, R"({"status":"RUNNING"})"));

  // Cancelled during the third wait: two polls were sent, no third.
  CancelToken cancel;
  timer_.on_wait = [&](size_t wait) {
    if (wait == 3) cancel.cancel();
  };
  auto [text, is_error] = text_of(handle_evaluate(fx_.tools(), params(), cancel, timer_));
  EXPECT_TRUE(is_error);
  EXPECT_EQ(text, "The call was cancelled.");
  EXPECT_EQ(polls(), 2u);

  // The real timer: a cancellation while the call waits for its second poll
  // ends the wait (else the call would go on for fifteen minutes).
  fx_.service().clear_requests();
  CancelToken later;
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done && polls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    later.cancel();
  });
  mcp::ToolResult real = handle_evaluate(fx_.tools(), params(), later, real_poll_timer());
  done = true;
  canceller.join();
  EXPECT_TRUE(real.is_error.value_or(false));
  EXPECT_EQ(polls(), 1u);
}

TEST_F(EvaluatePolling, KeepsTheProjectPassphraseOnceTheEvaluationIsAccepted) {
  const std::string user = fx_.tools().vault->base_url() + "|p-1";
  EvaluateParams p = params();
  p.passphrase = "pw";

  // A refused evaluation keeps nothing, although the evidence was read with it.
  fx_.service().on("POST", project("/evaluate"),
                   json_answer(402, R"({"code":"NO_CREDITS","message":"top up"})"));
  auto [refused, refused_error] =
      text_of(handle_evaluate(fx_.tools(), p, never_cancelled(), timer_));
  EXPECT_TRUE(refused_error);
  EXPECT_EQ(refused, "Tessary returned 402 Payment Required NO_CREDITS: top up");
  EXPECT_EQ(fx_.tools().session->project_passphrase("p-1"), std::nullopt);
  EXPECT_TRUE(fx_.keychain().entries().empty());

  fx_.service().on("POST", project("/evaluate"), json_answer(200, R"({"status":"COMPLETE"})"));
  auto [accepted, accepted_error] =
      text_of(handle_evaluate(fx_.tools(), p, never_cancelled(), timer_));
  EXPECT_FALSE(accepted_error) << accepted;
  EXPECT_EQ(fx_.tools().session->project_passphrase("p-1"), "pw");
  EXPECT_EQ(fx_.keychain().entries(), (std::map<std::string, std::string>{{user, "pw"}}));
}

}  // namespace
}  // namespace nv::tessary
