// A family's tool router: the map from tool name to its definition and route
// call. Routers hold no state; the family's state reaches a tool through the
// call, so a router can be built for one request and dropped with it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancellation.h"
#include "common/json.h"
#include "mcp/tool_result.h"

namespace nv::mcp {

// A listed tool: name, description and input schema only.
struct ToolDef {
  std::string name;
  std::string description;
  std::shared_ptr<const Json> input_schema;

  // {"name", "description", "inputSchema"}, in that order.
  Json to_json() const;
};

// What a route call receives besides the family's state.
struct RequestContext {
  Json id;    // the JSON-RPC request id
  Json meta;  // the request's "_meta" object, or null
  // Cancelled when the client cancels the call or the session ends; the
  // tool's transfers and waits end on it. Never null.
  std::shared_ptr<const CancelToken> cancel = shared_never_cancelled();
};

template <class State>
class ToolRouter {
 public:
  // A route call: decodes the arguments (absent = none) and runs the tool.
  using Call = std::function<CallOutcome(const State& state, const std::optional<Json>& arguments,
                                         const RequestContext& request)>;
  struct Route {
    ToolDef tool;
    Call call;
  };

  void add(ToolDef tool, Call call) {
    std::string name = tool.name;
    routes_.insert_or_assign(std::move(name), Route{std::move(tool), std::move(call)});
  }
  void disable(std::string name) { disabled_.insert(std::move(name)); }

  // The route of exactly this name, or nullptr when there is none or it is disabled.
  const Route* find(std::string_view name) const {
    std::string key(name);
    if (disabled_.count(key)) return nullptr;
    auto it = routes_.find(key);
    return it == routes_.end() ? nullptr : &it->second;
  }

  // The definitions of all enabled routes, in no promised order.
  std::vector<ToolDef> tools() const {
    std::vector<ToolDef> out;
    for (const auto& [name, route] : routes_) {
      if (!disabled_.count(name)) out.push_back(route.tool);
    }
    return out;
  }

 private:
  std::map<std::string, Route> routes_;
  std::set<std::string> disabled_;
};

// Decodes the arguments with `decode` and runs `handler` with the record, or
// answers the decoding failure as the -32602 "failed to deserialize
// parameters: ..." error. Absent or null arguments are an empty object.
template <class Params, class Decode, class Handler>
CallOutcome decode_and_run(const std::optional<Json>& arguments, Decode decode, Handler handler) {
  static const Json empty = Json::object();
  const Json& args = (!arguments || arguments->is_null()) ? empty : *arguments;
  Result<Params> params = decode(args);
  if (!params) return deserialize_failure(params.error());
  return handler(std::move(params).value());
}

}  // namespace nv::mcp
