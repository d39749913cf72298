// A running evaluation is followed with waits between polls; a cancelled
// call (the client's cancellation or the end of the session) ends the wait
// at once, and no poll is sent for a client that is gone.
#include <gtest/gtest.h>

#include <thread>

#include "common/cancellation.h"
#include "tessary/store/context_choices.h"
#include "tessary/tools/evaluate_tool.h"
#include "tests/support/tessary_fixture.h"

namespace nv::tessary {
namespace {

using test::json_answer;
using test::TessaryFixture;

TEST(EvaluateCancellation, ACancelledCallStopsWaitingAndPollsNoMore) {
  TessaryFixture fx;
  ASSERT_TRUE(fx.tools().contexts->remember_choice(fx.work(), Chosen{"p1", "Shop"}).ok());
  const std::string evaluate = fx.api_prefix() + "/projects/p1/evaluate";
  const std::string poll = fx.api_prefix() + "/projects/p1/evaluations/e1";
  fx.service().on("POST", evaluate,
                  json_answer(200, R"({"status":"RUNNING","evaluationId":"e1"})"));
  fx.service().on("GET", poll, json_answer(200, R"({"status":"RUNNING"})"));

  EvaluateParams params;
  params.service = "review_full";
  params.sync_evidence = false;
  params.repo_path = fx.work().string();

  CancelToken cancel;
  std::thread client([&] {
    // Cancel once the evaluation has been started: the call is then waiting
    // for its first poll (with the real two-second timer).
    ASSERT_TRUE(fx.service().wait_for_requests("POST", evaluate));
    cancel.cancel();
  });
  // Without the cancellation this would poll for fifteen minutes.
  mcp::ToolResult result = handle_evaluate(fx.tools(), params, cancel);
  client.join();

  EXPECT_EQ(result.is_error, true);
  EXPECT_TRUE(fx.service().requests_to("GET", poll).empty());
}

}  // namespace
}  // namespace nv::tessary
