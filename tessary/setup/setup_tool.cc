/*
 * Exposes the setup actions as a tool call. It decodes the arguments, gathers the tools' backend,
 * session, credential store and the call's cancel token into `SetupServices`, runs the action, and
 * turns the outcome into a tool result. Any credential-store warning the tools hold is attached to
 * the result, whether it is a success or a failure.
 */
#include "tessary/setup/setup_tool.h"

#include <utility>

#include "tessary/setup/setup_dispatch.h"

namespace nv::tessary {

mcp::ToolResult handle_setup(const TessaryTools& tools, SetupParams params,
                             const CancelToken& cancel) {
  // The three services are taken by reference from the tools' pointers, so all three must be set
  // before a call.
  SetupServices services{*tools.backend, *tools.session, *tools.credentials, &cancel};
  Result<Json> outcome = run_setup_action(services, std::move(params));
  const std::optional<std::string>& warning = tools.storage_warning.get();
  if (!outcome) {
    std::string message = outcome.error().one_line();
    if (warning) message += " (Credential store: " + *warning + ")";
    return mcp::error_result(message);
  }
  Json answer = std::move(outcome).value();
  // If the answer is not an object or null, it cannot hold the key, and the warning is not shown.
  if (warning) add_to_answer(answer, "storageWarning", *warning);
  return mcp::json_result(answer);
}

mcp::CallOutcome call_setup(const TessaryTools& tools, const std::optional<Json>& arguments,
                            const mcp::RequestContext& request) {
  return mcp::decode_and_run<SetupParams>(arguments, decode_setup_params, [&](SetupParams params) {
    return mcp::CallOutcome(handle_setup(tools, std::move(params), *request.cancel));
  });
}

}  // namespace nv::tessary
