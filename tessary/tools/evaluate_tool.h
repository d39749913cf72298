// The `tessary_evaluate` tool: one review (full, intermediate or design
// extraction) of the context chosen for the folder. It brings the evidence
// the service holds into step with the working tree, asks before the
// repository's source is sent for the first time, sends the evaluation,
// follows a running one for up to fifteen minutes, adds what was done
// locally to the answer and saves a finished review as a report file.
#pragma once

#include <chrono>
#include <optional>

#include "common/cancellation.h"
#include "common/json.h"
#include "mcp/tool_result.h"
#include "mcp/tool_router.h"
#include "tessary/tessary_tools.h"
#include "tessary/tools/evaluate_params.h"

namespace nv::tessary {

// A running evaluation is asked again this long after each answer, at most
// this many times (fifteen minutes in all).
inline constexpr std::chrono::seconds kPollInterval{2};
inline constexpr int kMaxPolls = 450;

// The waits between polls. Tests replace it so the poll limit takes no time.
class PollTimer {
 public:
  virtual ~PollTimer() = default;
  // Waits `interval`; false when the call was cancelled first.
  virtual bool wait(std::chrono::milliseconds interval, const CancelToken& cancel) = 0;
};

// Real waits, ended early by cancellation.
PollTimer& real_poll_timer();

// Runs one call; every outcome, failures included, is a tool result.
mcp::ToolResult handle_evaluate(const TessaryTools& tools, EvaluateParams params,
                                const CancelToken& cancel = never_cancelled(),
                                PollTimer& timer = real_poll_timer());

// Route call: decodes the arguments (a failure is the -32602 decoding error)
// and runs the handler with the request's cancellation.
mcp::CallOutcome call_evaluate(const TessaryTools& tools, const std::optional<Json>& arguments,
                               const mcp::RequestContext& request);

}  // namespace nv::tessary
