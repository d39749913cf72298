#include "halvorn/halvorn_handlers.h"

#include "common/text.h"
#include "halvorn/halvorn_request.h"
#include "mcp/args.h"

namespace nv::halvorn {

Result<AcknowledgeParams> decode_acknowledge_params(const Json& args) {
  AcknowledgeParams p;
  mcp::Field fields[] = {
      mcp::Field{"id", {}, true, [&p](const Json& v) { return mcp::read_string(v, p.id); }},
  };
  auto status = mcp::read_record(args, fields, "struct AcknowledgeParams", false);
  if (!status) return std::move(status).take_error();
  return p;
}

mcp::ToolResult handle_alerts(const HalvornTools& tools) {
  return halvorn_request(tools, "GET", "/alerts");
}

mcp::ToolResult handle_qualification(const HalvornTools& tools) {
  return halvorn_request(tools, "GET", "/qualification");
}

mcp::ToolResult handle_results(const HalvornTools& tools) {
  return halvorn_request(tools, "GET", "/results");
}

mcp::ToolResult handle_drill(const HalvornTools& tools) {
  return halvorn_request(tools, "GET", "/drills/active");
}

mcp::ToolResult handle_oncall(const HalvornTools& tools) {
  return halvorn_request(tools, "GET", "/oncall");
}

mcp::ToolResult handle_acknowledge(const HalvornTools& tools, const std::string& id) {
  if (id == "." || id == "..") {
    return mcp::error_result("`" + id +
                             "` is not a valid alert ID. Use an ID that `halvorn_alerts` lists.");
  }
  return halvorn_request(tools, "POST", "/alerts/" + percent_encode_segment(id) + "/acknowledge");
}

mcp::CallOutcome call_alerts(const HalvornTools& tools, const std::optional<Json>&,
                             const mcp::RequestContext&) {
  return handle_alerts(tools);
}

mcp::CallOutcome call_qualification(const HalvornTools& tools, const std::optional<Json>&,
                                    const mcp::RequestContext&) {
  return handle_qualification(tools);
}

mcp::CallOutcome call_results(const HalvornTools& tools, const std::optional<Json>&,
                              const mcp::RequestContext&) {
  return handle_results(tools);
}

mcp::CallOutcome call_drill(const HalvornTools& tools, const std::optional<Json>&,
                            const mcp::RequestContext&) {
  return handle_drill(tools);
}

mcp::CallOutcome call_oncall(const HalvornTools& tools, const std::optional<Json>&,
                             const mcp::RequestContext&) {
  return handle_oncall(tools);
}

mcp::CallOutcome call_acknowledge(const HalvornTools& tools, const std::optional<Json>& arguments,
                                  const mcp::RequestContext&) {
  return mcp::decode_and_run<AcknowledgeParams>(
      arguments, decode_acknowledge_params, [&tools](AcknowledgeParams params) -> mcp::CallOutcome {
        return handle_acknowledge(tools, params.id);
      });
}

}  // namespace nv::halvorn
