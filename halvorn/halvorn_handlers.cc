/*
 * Maps the halvorn tools onto HTTP requests made by halvorn_request. Each call_* function adapts
 * the tool-call signature and passes the request's cancel token to a handle_* function, which
 * picks the method and path. Only acknowledge takes arguments: decode_and_run decodes them with
 * decode_acknowledge_params and, on success, hands the parameters to handle_acknowledge.
 */
#include "halvorn/halvorn_handlers.h"

#include "common/text.h"
#include "halvorn/halvorn_request.h"
#include "mcp/args.h"

namespace nv::halvorn {

Result<AcknowledgeParams> decode_acknowledge_params(const Json& args) {
  AcknowledgeParams p;
  mcp::Field fields[] = {
      mcp::string_field("id", p.id),
  };
  // A single required-by-name string field "id" is read into `p`; a decoding error is returned as
  // it is, and no request is made.
  auto status = mcp::read_record(args, fields, "struct AcknowledgeParams", false);
  if (!status) return std::move(status).take_error();
  return p;
}

mcp::ToolResult handle_alerts(const HalvornTools& tools, const CancelToken& cancel) {
  return halvorn_request(tools, "GET", "/alerts", cancel);
}

mcp::ToolResult handle_qualification(const HalvornTools& tools, const CancelToken& cancel) {
  return halvorn_request(tools, "GET", "/qualification", cancel);
}

mcp::ToolResult handle_results(const HalvornTools& tools, const CancelToken& cancel) {
  return halvorn_request(tools, "GET", "/results", cancel);
}

mcp::ToolResult handle_drill(const HalvornTools& tools, const CancelToken& cancel) {
  return halvorn_request(tools, "GET", "/drills/active", cancel);
}

mcp::ToolResult handle_oncall(const HalvornTools& tools, const CancelToken& cancel) {
  return halvorn_request(tools, "GET", "/oncall", cancel);
}

mcp::ToolResult handle_acknowledge(const HalvornTools& tools, const std::string& id,
                                   const CancelToken& cancel) {
  // These two pass percent_encode_segment unchanged and would turn the path into a relative
  // reference, so they are refused before any request is sent.
  if (id == "." || id == "..") {
    return mcp::error_result("`" + id +
                             "` is not a valid alert ID. Use an ID that `halvorn_alerts` lists.");
  }
  // Encoding keeps the ID a single segment: "a/b" becomes "/alerts/a%2Fb/acknowledge".
  return halvorn_request(tools, "POST", "/alerts/" + percent_encode_segment(id) + "/acknowledge",
                         cancel);
}

mcp::CallOutcome call_alerts(const HalvornTools& tools, const std::optional<Json>&,
                             const mcp::RequestContext& request) {
  // The request context must carry a cancel token; it is dereferenced without a check in every
  // call_* function.
  return handle_alerts(tools, *request.cancel);
}

mcp::CallOutcome call_qualification(const HalvornTools& tools, const std::optional<Json>&,
                                    const mcp::RequestContext& request) {
  return handle_qualification(tools, *request.cancel);
}

mcp::CallOutcome call_results(const HalvornTools& tools, const std::optional<Json>&,
                              const mcp::RequestContext& request) {
  return handle_results(tools, *request.cancel);
}

mcp::CallOutcome call_drill(const HalvornTools& tools, const std::optional<Json>&,
                            const mcp::RequestContext& request) {
  return handle_drill(tools, *request.cancel);
}

mcp::CallOutcome call_oncall(const HalvornTools& tools, const std::optional<Json>&,
                             const mcp::RequestContext& request) {
  return handle_oncall(tools, *request.cancel);
}

mcp::CallOutcome call_acknowledge(const HalvornTools& tools, const std::optional<Json>& arguments,
                                  const mcp::RequestContext& request) {
  // The lambda runs only when decoding succeeds.
  return mcp::decode_and_run<AcknowledgeParams>(
      arguments, decode_acknowledge_params,
      [&tools, &request](AcknowledgeParams params) -> mcp::CallOutcome {
        return handle_acknowledge(tools, params.id, *request.cancel);
      });
}

}  // namespace nv::halvorn
