/*
 * Runs the three interview tools. Each call_* function decodes the arguments and passes the params
 * and the request's cancel token to its handle_* function. Each handler resolves the project id
 * with begin_project_call, turns a failure into a one-line error result, then builds the path and
 * body for send_tool_request, which sends one API request and converts the outcome with
 * service_result.
 */
#include "tessary/tools/interview_tools.h"

#include <utility>

#include "tessary/service/api_request.h"
#include "tessary/service/backend.h"
#include "tessary/store/passphrase_vault.h"
#include "tessary/store/session_state.h"
#include "tessary/tools/context_resolution.h"
#include "tessary/tools/interview_records.h"

namespace nv::tessary {

mcp::ToolResult send_tool_request(const TessaryTools& tools, const std::string& method,
                                  const std::string& path,
                                  const std::optional<std::string>& project_id,
                                  const std::optional<std::string>& passphrase,
                                  std::optional<Json> body, std::optional<uint64_t> if_match,
                                  bool idempotent, const CancelToken& cancel) {
  // Without a backend nothing is sent and no passphrase is merged; the call fails with the
  // no-API-key text.
  if (!tools.backend) return mcp::error_result(kNoApiKeyText);
  // With no session, the call's own passphrase goes out unchanged; with one, merge_passphrase
  // picks what is sent, so `sent` can hold a passphrase the call did not give.
  std::optional<std::string> sent =
      tools.session ? tools.session->merge_passphrase(passphrase) : passphrase;
  ApiOutcome outcome = send_api_request(ApiRequest{*tools.backend, method, path, std::move(body),
                                                   sent, if_match, idempotent, &cancel});
  // The passphrase is remembered only when all of these hold: the request succeeded, a passphrase
  // was sent, the project id is non-empty, and there is both a session and a vault. A failed
  // request changes nothing that is stored.
  if (outcome.ok() && sent && project_id && !project_id->empty() && tools.session && tools.vault) {
    remember_passphrase(*tools.session, *tools.vault, *project_id, *sent);
  }
  // service_result is told whether any passphrase went out with the request.
  return service_result(tools, outcome, sent.has_value());
}

mcp::ToolResult handle_next(const TessaryTools& tools, const NextParams& params,
                            const CancelToken& cancel) {
  auto id = begin_project_call(tools, params.context, params.repo_path, params.passphrase);
  if (!id) return mcp::error_result(id.error().one_line());
  Json body = Json::object();
  body["observations"] = observations_to_json(params.observations);
  body["answers"] = answers_to_json(params.answers);
  // The request is flagged idempotent only when answers are sent, so a call with observations
  // alone is not. No If-Match is sent.
  return send_tool_request(tools, "POST", project_api_path(*id, "/next"), *id, params.passphrase,
                           std::move(body), std::nullopt, !params.answers.empty(), cancel);
}

mcp::ToolResult handle_model(const TessaryTools& tools, const ModelParams& params,
                             const CancelToken& cancel) {
  auto id = begin_project_call(tools, params.context, params.repo_path, params.passphrase);
  if (!id) return mcp::error_result(id.error().one_line());
  // A plain read: no body, no If-Match, not flagged idempotent.
  return send_tool_request(tools, "GET",
                           project_api_path(*id,
                                            "/model?include=completeness,questions,findings,"
                                            "decisions"),
                           *id, params.passphrase, std::nullopt, std::nullopt, false, cancel);
}

mcp::ToolResult handle_submit(const TessaryTools& tools, const SubmitParams& params,
                              const CancelToken& cancel) {
  auto id = begin_project_call(tools, params.context, params.repo_path, params.passphrase);
  if (!id) return mcp::error_result(id.error().one_line());
  Json body = Json::object();
  body["facts"] = facts_to_json(params.facts);
  // The optional model version goes out as If-Match, and submit is always flagged idempotent.
  return send_tool_request(tools, "POST", project_api_path(*id, "/submit"), *id, params.passphrase,
                           std::move(body), params.if_match, true, cancel);
}

mcp::CallOutcome call_next(const TessaryTools& tools, const std::optional<Json>& arguments,
                           const mcp::RequestContext& request) {
  // When decoding fails the handler never runs, and the decoder's error becomes the outcome.
  return mcp::decode_and_run<NextParams>(arguments, decode_next_params, [&](NextParams params) {
    return mcp::CallOutcome(handle_next(tools, params, *request.cancel));
  });
}

mcp::CallOutcome call_model(const TessaryTools& tools, const std::optional<Json>& arguments,
                            const mcp::RequestContext& request) {
  return mcp::decode_and_run<ModelParams>(arguments, decode_model_params, [&](ModelParams params) {
    return mcp::CallOutcome(handle_model(tools, params, *request.cancel));
  });
}

mcp::CallOutcome call_submit(const TessaryTools& tools, const std::optional<Json>& arguments,
                             const mcp::RequestContext& request) {
  return mcp::decode_and_run<SubmitParams>(
      arguments, decode_submit_params, [&](SubmitParams params) {
        return mcp::CallOutcome(handle_submit(tools, params, *request.cancel));
      });
}

}  // namespace nv::tessary
