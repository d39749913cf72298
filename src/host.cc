/*
 * Implements the MCP request handler over three tool families. handle_request first works out the
 * protocol version, taking the request's metadata over the version the session recorded. It then
 * checks the metadata the newer rules demand and refuses params it cannot read as an unknown
 * method. Next it dispatches: tools/list merges each family's sorted tools, tools/call routes by
 * name prefix, and the other list and completion methods answer empty. Every text the agent sees
 * has "tessary_contexts" rewritten to "platform_contexts", and that tool is dropped from the list
 * and refused by name. Last, `shape` fits the answer's resultType, ttlMs and cacheScope to the
 * version.
 */
#include "src/host.h"

#include <algorithm>

#include "common/text.h"
#include "mcp/protocol.h"
#include "tessary/tool_router.h"

namespace nv {

namespace {

constexpr const char* kHostInstructions =
    "One connector for the whole product line. Start with `platform_contexts`: the user chooses "
    "a context, or creates one, before anything else runs. Then use the app's tools: `tessary_*` "
    "captures and reviews the architecture, `halvorn_*` shows what is wrong now and who is on "
    "call. ";

// Only the tools capability is declared; the prompts and resources methods still answer, with
// empty lists.
Json capabilities() {
  return Json{{"tools", Json::object()}};
}

Json server_info() {
  return Json{{"name", "norvane-mcp"}, {"version", NORVANE_VERSION}};
}

// The tessary_ family adds text only when its state exists. That text goes through the name
// rewrite, so it points agents at `platform_contexts`.
std::string instructions(const ConnectorServer& server) {
  std::optional<std::string> tessary;
  if (server.tessary) tessary = tessary::tessary_instructions(*server.tessary);
  return std::string(kHostInstructions) + rewrite_context_tool_name(tessary.value_or(""));
}

// Each router's tools are sorted by name on their own, and families keep the caller's order. The
// whole list is therefore sorted per family, not globally.
template <class State>
void append_sorted(std::vector<mcp::ToolDef>& out, const mcp::ToolRouter<State>& router,
                   bool hide_context_tool) {
  auto tools = router.tools();
  std::stable_sort(tools.begin(), tools.end(),
                   [](const mcp::ToolDef& a, const mcp::ToolDef& b) { return a.name < b.name; });
  for (auto& tool : tools) {
    if (hide_context_tool && tool.name == kHiddenToolName) continue;
    out.push_back(std::move(tool));
  }
}

// The listed form of a tool: its JSON with the hidden tool's name rewritten,
// or the JSON as it was when the rewritten text does not read back as a tool.
Json rewritten_tool(const mcp::ToolDef& tool) {
  // The rewrite works on the serialised text, so it also reaches descriptions and schema texts.
  // The reread replaces the original only if it still has a string name and an object inputSchema.
  Json original = tool.to_json();
  auto reread = parse_json(rewrite_context_tool_name(to_compact(original)));
  if (!reread || !reread->is_object() || !string_member(*reread, "name") ||
      !reread->contains("inputSchema") || !(*reread)["inputSchema"].is_object()) {
    return original;
  }
  return std::move(reread).value();
}

template <class State>
mcp::CallOutcome route(const mcp::ToolRouter<State>& router, const State& state,
                       const std::string& name, const std::optional<Json>& arguments,
                       const mcp::RequestContext& request) {
  // A name carrying a family's prefix but not found in that router gets invalid params, not method
  // not found.
  const auto* found = router.find(name);
  if (!found) return mcp::RpcError{mcp::kInvalidParams, "tool not found", std::nullopt};
  return found->call(state, arguments, request);
}

mcp::RpcError method_not_found(const std::string& method) {
  return mcp::RpcError{mcp::kMethodNotFound, method, std::nullopt};
}

// An absent, null or string value passes; any other type makes the params unreadable.
bool optional_string_member(const Json& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() || it->is_null() || it->is_string();
}

// Whether the params of a request read as the params of its kind; a request
// whose params do not is answered as an unknown method.
bool readable_params(const mcp::Request& request) {
  const std::string& m = request.method;
  const Json& p = request.params;
  if (m == "initialize") return mcp::valid_initialize_params(p);
  // Each rule checks the type of every field the dispatch below reads. For example, handle_request
  // reads params["name"] as a string, so a missing or non-string name is stopped here.
  if (m == "tools/call") {
    if (!string_member(p, "name")) return false;
    auto args = p.find("arguments");
    return args == p.end() || args->is_null() || args->is_object();
  }
  if (m == "tools/list" || m == "prompts/list" || m == "resources/list" ||
      m == "resources/templates/list") {
    return optional_string_member(p, "cursor");
  }
  if (m == "completion/complete") {
    auto ref = p.find("ref");
    auto arg = p.find("argument");
    return ref != p.end() && ref->is_object() && string_member(*ref, "type") && arg != p.end() &&
           arg->is_object() && string_member(*arg, "name") && string_member(*arg, "value");
  }
  // Methods without a rule, unknown ones included, pass here; the dispatch refuses the unknown
  // ones.
  return true;
}

// An empty list answer with the given key.
Json empty_list(const char* key) {
  Json out = Json::object();
  out["resultType"] = "complete";
  out[key] = Json::array();
  return out;
}

bool is_list_answer(const std::string& method) {
  return method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
         method == "resources/templates/list";
}

// Fits an answer to the protocol version of its request.
Json shape(const std::string& method, Json result, bool shaped) {
  bool list = is_list_answer(method);
  bool has_result_type = list || method == "completion/complete" || method == "tools/call";
  // Only list answers, completion/complete and tools/call carry a resultType. Other answers, and
  // results that are not objects, pass unchanged.
  if (!has_result_type || !result.is_object()) return result;
  const std::string* type = string_member(result, "resultType");
  // Under the newer rules, a list answer whose resultType is "complete" or absent gains ttlMs 0
  // and cacheScope "private" wherever it lacks them. Any other answer is left as it is.
  if (shaped) {
    if (list && (!type || *type == "complete")) {
      // Insert after "resultType" so the keys keep the order of the typed answer.
      Json out = Json::object();
      for (auto it = result.begin(); it != result.end(); ++it) {
        out[it.key()] = it.value();
        if (it.key() == "resultType") {
          // list_tools already sets ttlMs and cacheScope "public" when shaped, so for tools/list
          // these checks keep its values.
          if (!result.contains("ttlMs")) out["ttlMs"] = 0;
          if (!result.contains("cacheScope")) out["cacheScope"] = "private";
        }
      }
      // These cover an answer with no resultType key, where the loop never reaches the insertion
      // point.
      if (!out.contains("ttlMs")) out["ttlMs"] = 0;
      if (!out.contains("cacheScope")) out["cacheScope"] = "private";
      return out;
    }
    return result;
  }
  // Under the older rules a "complete" resultType is removed; any other value is kept.
  if (type && *type == "complete") result.erase("resultType");
  return result;
}

}  // namespace

// This is a plain text replacement, so every occurrence changes wherever it stands.
std::string rewrite_context_tool_name(std::string_view text) {
  return replace_all(text, "tessary_contexts", "platform_contexts");
}

mcp::ToolResult rewrite_tool_result(mcp::ToolResult result) {
  // The result goes through compact JSON and back so the rewrite reaches every text field. If the
  // text fails to parse, or fails to decode as a tool result, the original is returned.
  auto reread = parse_json(rewrite_context_tool_name(to_compact(result.to_json())));
  if (!reread) return result;
  auto rewritten = mcp::ToolResult::from_json(*reread);
  if (!rewritten) return result;
  return std::move(*rewritten);
}

Json get_info(const ConnectorServer& server) {
  Json out = Json::object();
  // get_info offers the newest-rules version. initialize overwrites it with the negotiated one.
  out["protocolVersion"] = std::string(mcp::kNewRulesVersion);
  out["capabilities"] = capabilities();
  out["serverInfo"] = server_info();
  out["instructions"] = instructions(server);
  return out;
}

Json list_tools(const ConnectorServer& server, bool is_new) {
  std::vector<mcp::ToolDef> tools;
  // The list is built from the three routers alone, in this family order. Only the tessary_ router
  // has the hidden tool removed.
  append_sorted(tools, platform::platform_tool_router(), false);
  append_sorted(tools, tessary::tessary_tool_router(), true);
  append_sorted(tools, halvorn::halvorn_tool_router(), false);
  (void)server;
  Json listed = Json::array();
  for (const auto& tool : tools) listed.push_back(rewritten_tool(tool));
  Json out = Json::object();
  out["resultType"] = "complete";
  if (is_new) {
    out["ttlMs"] = 0;
    out["cacheScope"] = "public";
  }
  out["tools"] = std::move(listed);
  return out;
}

mcp::CallOutcome call_tool(const ConnectorServer& server, const std::string& name,
                           const std::optional<Json>& arguments,
                           const mcp::RequestContext& request) {
  mcp::CallOutcome outcome;
  // The hidden name is checked before the prefixes, since it would otherwise match "tessary_".
  if (name == kHiddenToolName) {
    return mcp::RpcError{mcp::kInvalidParams, "unknown tool `" + name + "`", std::nullopt};
  } else if (std::string_view(name).starts_with("platform_")) {
    outcome = route(platform::platform_tool_router(), server.platform, name, arguments, request);
  } else if (std::string_view(name).starts_with("tessary_") && server.tessary) {
    // Tessary calls wait on the stored account first, which may still be loading beside the
    // handshake.
    tessary::wait_for_stored_account(*server.tessary);
    outcome = route(tessary::tessary_tool_router(), *server.tessary, name, arguments, request);
  } else if (std::string_view(name).starts_with("halvorn_")) {
    outcome = route(halvorn::halvorn_tool_router(), server.halvorn, name, arguments, request);
  } else {
    return mcp::RpcError{mcp::kInvalidParams, "unknown tool `" + name + "`", std::nullopt};
  }
  if (auto* error = std::get_if<mcp::RpcError>(&outcome)) {
    // Arguments that do not decode are the tool's failure, shown to the agent
    // as its result; any other protocol error is answered as one.
    if (!error->arguments_undecodable) return outcome;
    mcp::ToolResult result = mcp::error_result(error->message);
    // Setting resultType lets `shape` treat the converted failure like any complete tool result:
    // the field is dropped under the older rules and kept under the newer.
    result.result_type = "complete";
    outcome = std::move(result);
  }
  // Every RpcError path has returned or been converted by now, so the outcome holds a ToolResult.
  return rewrite_tool_result(std::get<mcp::ToolResult>(std::move(outcome)));
}

mcp::Answer ConnectorServer::handle_request(const mcp::Request& request,
                                            const mcp::Session& session) {
  const std::string& method = request.method;
  const Json& params = request.params;
  auto snapshot = session.snapshot();
  std::optional<std::string> meta_version = mcp::meta_protocol_version(params);
  // The effective version is the metadata version, or else the session's. Under it, `shaped`
  // decides whether the answer takes the newer form.
  std::optional<std::string> effective = meta_version ? meta_version : snapshot.client_version;
  bool new_rules = false;
  bool shaped = effective && mcp::at_least_new_rules(*effective);

  // initialize skips the metadata checks and is never shaped.
  if (method != "initialize") {
    // A version that is not a text is no version at all: the metadata check
    // below names it as malformed.
    if (meta_version && !mcp::is_supported_version(*meta_version)) {
      Json data = {{"requested", *meta_version}, {"supported", mcp::supported_versions_json()}};
      return mcp::RpcError{mcp::kUnsupportedProtocolVersion, "Unsupported protocol version", data};
    }
    // The newer rules apply to server/discover, to sessions that began without initialize, and to
    // requests whose metadata names a newer version. Such requests must carry every required
    // metadata field.
    if (method == "server/discover" || snapshot.started_without_initialize ||
        (meta_version && mcp::at_least_new_rules(*meta_version))) {
      auto missing = mcp::missing_meta_fields(params);
      if (!missing.empty()) {
        return mcp::RpcError{mcp::kInvalidParams, mcp::missing_meta_message(missing), std::nullopt};
      }
      new_rules = true;
    } else {
      // Otherwise the session's version decides. A client that initialized with a newer version
      // and sends no metadata version still follows the newer rules.
      new_rules = shaped;
    }
  } else {
    shaped = false;
  }

  // This check comes after the version checks, so a bad version is reported even when the params
  // are unreadable.
  if (!readable_params(request)) return method_not_found(method);

  Json result;
  if (method == "ping") {
    // Under the newer rules, ping is answered as an unknown method.
    if (new_rules) return method_not_found("ping");
    result = Json::object();
  } else if (method == "initialize") {
    result = get_info(*this);
    // The answer names the version negotiated from the client's request rather than the newest one
    // get_info puts in.
    result["protocolVersion"] =
        mcp::negotiate_version(params["protocolVersion"].get<std::string>());
  } else if (method == "server/discover") {
    Json info = get_info(*this);
    result = Json::object();
    result["supportedVersions"] = mcp::supported_versions_json();
    result["capabilities"] = info["capabilities"];
    result["serverInfo"] = info["serverInfo"];
    result["instructions"] = info["instructions"];
  } else if (method == "completion/complete") {
    result = Json::object();
    result["resultType"] = "complete";
    result["completion"] = Json{{"values", Json::array()}};
  } else if (method == "prompts/list") {
    result = empty_list("prompts");
  } else if (method == "resources/list") {
    result = empty_list("resources");
  } else if (method == "resources/templates/list") {
    result = empty_list("resourceTemplates");
  } else if (method == "tools/list") {
    result = list_tools(*this, shaped);
  } else if (method == "tools/call") {
    std::optional<Json> arguments;
    // A null "arguments" is treated like an absent one.
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
      arguments = *it;
    }
    mcp::RequestContext context{request.id, mcp::request_meta(params), request.cancel};
    auto outcome = call_tool(*this, params["name"].get<std::string>(), arguments, context);
    // Protocol errors go back as errors and are not shaped.
    if (auto* error = std::get_if<mcp::RpcError>(&outcome)) return *error;
    result = std::get<mcp::ToolResult>(outcome).to_json();
  } else {
    return method_not_found(method);
  }
  return shape(method, std::move(result), shaped);
}

}  // namespace nv
