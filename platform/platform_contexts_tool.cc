/*
 * Carries out the four actions of the contexts tool against the platform and the local store of
 * folder choices. handle_platform_contexts resolves the folder first, then dispatches on the
 * action, with list as the default. Each action returns a PlatformOutcome that into_tool_result
 * turns into a tool result, so every failure, including instructions for the caller, reaches the
 * client as an error result rather than a protocol error. select and create both end in
 * remember_chosen_context, which records the folder's choice; list only reads that store, and
 * rename never touches it.
 */
#include "platform/platform_contexts_tool.h"

#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"
#include "mcp/args.h"
#include "platform/platform_request.h"

namespace nv::platform {

namespace {

using tessary::Chosen;

// The folder a call is about: `repo_path` exactly as sent (also when empty),
// else the working folder.
Result<std::filesystem::path> call_folder(const std::optional<std::string>& repo_path) {
  // An explicit repo_path is used without being checked for existence or made absolute.
  if (repo_path) return std::filesystem::path(*repo_path);
  std::error_code error;
  // The error_code overload keeps a missing or deleted working folder from throwing; the failure
  // becomes the tool's error text instead.
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) {
    return make_error("no repository path and no working directory: " + error.message());
  }
  return cwd;
}

// "." and ".." stay as they are when percent-encoded, so as a path segment
// they would name another resource than a context.
bool is_dot_segment(std::string_view id) {
  return id == "." || id == "..";
}

Json create_or_rename_body(const ContextsParams& params) {
  Json body = Json::object();
  // Absent fields are sent as explicit null rather than left out, so the body always has both
  // keys, e.g. {"name":"Docs","description":null}.
  body["name"] = params.name ? Json(*params.name) : Json(nullptr);
  body["description"] = params.description ? Json(*params.description) : Json(nullptr);
  return body;
}

bool is_chosen_by_user(const ContextsParams& params) {
  return params.chosen_by_user.value_or(false);
}

bool has_name(const ContextsParams& params) {
  return params.name && !is_blank(*params.name);
}

PlatformOutcome list_contexts(const PlatformTools& tools, const std::filesystem::path& folder,
                              const CancelToken& cancel) {
  // The platform's list is fetched first; if that fails, the failure is returned before the store
  // is consulted.
  PlatformOutcome listed = platform_request(tools, "GET", "/contexts", std::nullopt, cancel);
  if (std::holds_alternative<PlatformFailure>(listed)) return listed;
  std::optional<Chosen> chosen;
  // Without a context store the listing still succeeds, and chosenForThisFolder is null, just as
  // for a folder with no choice.
  if (tools.contexts) chosen = tessary::chosen_context(*tools.contexts, folder);
  Json answer = Json::object();
  answer["contexts"] = std::move(std::get<Json>(listed));
  answer["chosenForThisFolder"] = chosen ? tessary::chosen_to_json(*chosen) : Json(nullptr);
  return answer;
}

PlatformOutcome select_context(const PlatformTools& tools, const std::filesystem::path& folder,
                               const ContextsParams& params, const CancelToken& cancel) {
  // Without chosen_by_user the call is refused before any request is made, so the caller must
  // first show the list and get the user's answer.
  if (!is_chosen_by_user(params)) {
    return PlatformFailure{
        "Show the user their contexts and ask which to use; then call again with "
        "`chosen_by_user: true`."};
  }
  if (!params.context) {
    return PlatformFailure{"`context` is required: the ID the user chose from the list."};
  }
  const std::string& wanted = *params.context;
  // The wanted ID must exactly match an entry of a fresh listing. Only then is it stored, together
  // with the name the platform reports for it.
  PlatformOutcome listed = platform_request(tools, "GET", "/contexts", std::nullopt, cancel);
  if (std::holds_alternative<PlatformFailure>(listed)) return listed;
  std::vector<tessary::ContextEntry> entries =
      tessary::contexts_from_response(std::get<Json>(listed));
  const tessary::ContextEntry* found = nullptr;
  for (const auto& entry : entries) {
    // The comparison is exact and case-sensitive, and the first matching entry wins.
    if (entry.id == wanted) {
      found = &entry;
      break;
    }
  }
  if (!found) {
    return PlatformFailure{
        "`" + wanted + "` is not one of the user's contexts. Call `list` and use an ID from it."};
  }
  // `found` points into `entries`, which lives until the function returns, so the pointer is still
  // valid here.
  auto stored = remember_chosen_context(tools, folder, found->id, found->name);
  if (!stored.ok()) return PlatformFailure{stored.error().one_line()};
  Json answer = Json::object();
  answer["selected"] = tessary::chosen_to_json(stored.value());
  return answer;
}

PlatformOutcome create_context(const PlatformTools& tools, const std::filesystem::path& folder,
                               const ContextsParams& params, const CancelToken& cancel) {
  if (!is_chosen_by_user(params)) {
    return PlatformFailure{
        "Ask the user for the context's name and whether they want a new one; then call again "
        "with `chosen_by_user: true`."};
  }
  if (!has_name(params)) return PlatformFailure{"`name` is required to create a context."};
  // Unlike select, create does not consult the list; the POST itself makes the context.
  PlatformOutcome created =
      platform_request(tools, "POST", "/contexts", create_or_rename_body(params), cancel);
  if (std::holds_alternative<PlatformFailure>(created)) return created;
  Json& answer_from_platform = std::get<Json>(created);
  // A non-object answer, or one without a string contextId, leaves id null.
  const std::string* id =
      answer_from_platform.is_object() ? string_member(answer_from_platform, "contextId") : nullptr;
  // The context now exists on the platform either way; it just does not
  // become this folder's choice.
  if (!id) return PlatformFailure{"The platform did not return the new context's ID."};
  // The name stored is the one the caller sent, not one read from the platform's answer.
  auto stored = remember_chosen_context(tools, folder, *id, params.name);
  if (!stored.ok()) return PlatformFailure{stored.error().one_line()};
  Json answer = Json::object();
  // The platform's answer is returned only after the store succeeded. A store failure returns the
  // error text alone, although the context was already created.
  answer["created"] = std::move(answer_from_platform);
  answer["selected"] = tessary::chosen_to_json(stored.value());
  return answer;
}

PlatformOutcome rename_context(const PlatformTools& tools, const ContextsParams& params,
                               const CancelToken& cancel) {
  // rename needs neither chosen_by_user nor a folder. It changes only the platform, so a name
  // recorded earlier in the folder's stored choice stays as it was.
  if (!params.context) return PlatformFailure{"`context` is required."};
  if (!has_name(params)) return PlatformFailure{"`name` is required."};
  // The raw ID is checked and rejected without any request being sent.
  if (is_dot_segment(*params.context)) {
    return PlatformFailure{"`" + *params.context +
                           "` is not a valid context ID. Call `list` and use an ID from it."};
  }
  std::string path = "/contexts/" + percent_encode_segment(*params.context);
  PlatformOutcome renamed =
      platform_request(tools, "PUT", path, create_or_rename_body(params), cancel);
  if (std::holds_alternative<PlatformFailure>(renamed)) return renamed;
  Json answer = Json::object();
  answer["renamed"] = std::move(std::get<Json>(renamed));
  return answer;
}

}  // namespace

Result<ContextsParams> decode_contexts_params(const Json& args) {
  ContextsParams p;
  mcp::Field fields[] = {
      mcp::optional_string_field("action", p.action),
      mcp::optional_string_field("context", p.context),
      mcp::optional_string_field("name", p.name),
      mcp::optional_string_field("description", p.description),
      mcp::optional_bool_field("chosen_by_user", p.chosen_by_user),
      mcp::optional_string_field("repo_path", p.repo_path),
  };
  // A failure in any one field fails the whole record. Its error travels unchanged to
  // decode_and_run, which makes it the -32602 answer.
  auto status = mcp::read_record(args, fields, "struct ContextsParams", false);
  if (!status) return std::move(status).take_error();
  return p;
}

Result<Chosen> remember_chosen_context(const PlatformTools& tools,
                                       const std::filesystem::path& folder, std::string id,
                                       std::optional<std::string> name) {
  Chosen chosen{std::move(id), std::move(name)};
  // The store is checked before anything is written. Without it, select and create both fail, even
  // though create's context already exists on the platform by then.
  if (!tools.contexts) return make_error("the context choices are unavailable");
  auto stored = tessary::remember_choice(*tools.contexts, folder, chosen);
  if (!stored.ok()) return std::move(stored).take_error();
  return chosen;
}

mcp::ToolResult handle_platform_contexts(const PlatformTools& tools, const ContextsParams& params,
                                         const CancelToken& cancel) {
  // The folder is resolved before the action is known, so even rename, which does not use it,
  // fails when repo_path is absent and the working folder cannot be read.
  auto folder = call_folder(params.repo_path);
  if (!folder.ok()) return into_tool_result(PlatformFailure{folder.error().one_line()});

  // Matching is exact: "List" or " list" falls through to the unknown-action text.
  const std::string action = params.action.value_or("list");
  if (action == "list") return into_tool_result(list_contexts(tools, folder.value(), cancel));
  if (action == "select") {
    return into_tool_result(select_context(tools, folder.value(), params, cancel));
  }
  if (action == "create") {
    return into_tool_result(create_context(tools, folder.value(), params, cancel));
  }
  if (action == "rename") return into_tool_result(rename_context(tools, params, cancel));
  return into_tool_result(PlatformFailure{"Unknown action `" + action +
                                          "`. Use `list`, `select`, `create` or `rename`."});
}

mcp::CallOutcome call_platform_contexts(const PlatformTools& tools,
                                        const std::optional<Json>& arguments,
                                        const mcp::RequestContext& request) {
  // The lambda captures tools and request by reference; both outlive this call, which runs to
  // completion before returning.
  return mcp::decode_and_run<ContextsParams>(
      arguments, decode_contexts_params, [&](ContextsParams params) -> mcp::CallOutcome {
        return handle_platform_contexts(tools, params, *request.cancel);
      });
}

}  // namespace nv::platform
