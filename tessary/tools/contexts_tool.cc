/*
 * Serves `tessary_contexts`, which lists the user's service projects and binds one to a folder.
 * handle_contexts validates the passphrase, the folder and the action, then dispatches to `list`,
 * `select` or `create`. `select` and `create` only act when the agent says the user chose, and
 * store the choice in the context store for the folder, which resolve_context later reads for
 * every project tool. All results, including locally built ones, go through service_result so they
 * share one output form.
 */
#include "tessary/tools/contexts_tool.h"

#include <filesystem>
#include <string>
#include <utility>

#include "common/text.h"
#include "tessary/service/api_request.h"
#include "tessary/store/context_choices.h"
#include "tessary/store/session_state.h"
#include "tessary/tools/context_resolution.h"

namespace nv::tessary {

namespace {

namespace fs = std::filesystem;

// Sends no passphrase, so a failure here is reported as `passphrase_required` rather than as
// incorrect.
ApiOutcome list_projects(const TessaryTools& tools, const CancelToken& cancel) {
  return send_api_request(
      {.backend = *tools.backend, .method = "GET", .path = "/projects", .cancel = &cancel});
}

mcp::ToolResult list_action(const TessaryTools& tools, const fs::path& folder,
                            const CancelToken& cancel) {
  ApiOutcome outcome = list_projects(tools, cancel);
  if (!outcome.ok()) return service_result(tools, outcome, false);
  // Read after the listing, so the answer shows the choice as stored at that moment even if the
  // request took long.
  std::optional<Chosen> chosen =
      tools.contexts ? tools.contexts->chosen_context(folder) : std::nullopt;
  Json answer = Json::object();
  answer["contexts"] = std::move(outcome).value();
  // An explicit null tells the agent that no choice exists, rather than leaving the key out.
  answer["selectedForThisFolder"] = chosen ? chosen_to_json(*chosen) : Json(nullptr);
  answer["instruction"] =
      "Show this list to the user and ask which context to use or whether to create a new one. "
      "Do not choose for them. A context already selected for this folder is used until they "
      "choose another.";
  // Wrapped as a successful outcome only to get the same compact JSON form as a service answer.
  return service_result(tools, ApiOutcome(std::move(answer)), false);
}

Status remember(const TessaryTools& tools, const fs::path& folder, const Chosen& chosen) {
  // Without a context store a selection cannot be kept, so it is refused instead of being reported
  // as done.
  if (!tools.contexts) return make_error("the context choices are unavailable");
  return tools.contexts->remember_choice(folder, chosen);
}

mcp::ToolResult select_action(const TessaryTools& tools, const ContextsParams& params,
                              const fs::path& folder, const CancelToken& cancel) {
  // A missing flag counts as false, so the agent must set it explicitly.
  if (!params.chosen_by_user.value_or(false)) {
    return mcp::error_result(
        "Show the user the list and ask which context to use; call again with `chosen_by_user: "
        "true` once they have chosen.");
  }
  std::string wanted = params.context ? std::string(trim(*params.context)) : std::string();
  if (wanted.empty()) {
    return mcp::error_result(
        "`context` is required to select: the ID of the context the user chose from the list.");
  }
  // Lists again so that only an ID the user actually has can be stored, and to take its name from
  // the service.
  ApiOutcome outcome = list_projects(tools, cancel);
  if (!outcome.ok()) return service_result(tools, outcome, false);
  std::optional<ContextEntry> entry;
  // The first listing entry whose ID matches exactly wins; the trimmed ID is compared, not the raw
  // argument.
  for (auto& listed : contexts_from_response(outcome.value())) {
    if (listed.id == wanted) {
      entry = std::move(listed);
      break;
    }
  }
  if (!entry) {
    return mcp::error_result("`" + wanted +
                             "` is not one of the user's contexts. Call `list` and use an ID "
                             "from it.");
  }
  // The trimmed ID is stored, so " abc " selects and remembers "abc".
  Chosen chosen{wanted, entry->name};
  if (auto stored = remember(tools, folder, chosen); !stored) {
    return mcp::error_result(stored.error().one_line());
  }
  Json answer = Json::object();
  answer["selected"] = chosen_to_json(chosen);
  answer["folder"] = utf8_lossy(folder.string());
  return service_result(tools, ApiOutcome(std::move(answer)), false);
}

mcp::ToolResult create_action(const TessaryTools& tools, const ContextsParams& params,
                              const fs::path& folder, const std::optional<std::string>& passphrase,
                              const CancelToken& cancel) {
  if (!params.chosen_by_user.value_or(false)) {
    return mcp::error_result(
        "Ask the user whether to create a new context and what to call it; call again with "
        "`chosen_by_user: true` once they have said so.");
  }
  // A name of only whitespace counts as missing; a non-blank name is sent untrimmed.
  if (!params.name || is_blank(*params.name)) {
    return mcp::error_result("`name` is required to create a context.");
  }
  Json body = Json::object();
  body["name"] = *params.name;
  // An absent description is sent as an explicit null.
  body["description"] = params.description ? Json(*params.description) : Json(nullptr);
  // Only `create` sends a passphrase: the given one merged with the session's.
  ApiOutcome outcome = send_api_request({.backend = *tools.backend,
                                         .method = "POST",
                                         .path = "/projects",
                                         .body = std::move(body),
                                         .passphrase = passphrase,
                                         .cancel = &cancel});
  // Drives the error code: a rejected create with a passphrase sent reports
  // `passphrase_incorrect`.
  bool sent = passphrase.has_value();
  if (!outcome.ok() || !outcome.value().is_object()) return service_result(tools, outcome, sent);
  const std::string* project_id = string_member(outcome.value(), "projectId");
  // An answer without a string `projectId` is passed through as is, and no choice is stored for
  // the folder.
  if (project_id == nullptr) return service_result(tools, outcome, sent);
  Chosen chosen{*project_id, *params.name};
  // If storing fails, the error is returned even though the project already exists on the service.
  if (auto stored = remember(tools, folder, chosen); !stored) {
    return mcp::error_result(stored.error().one_line());
  }
  Json answer = std::move(outcome).value();
  // The service's answer is kept and the stored choice is added to it under `selected`.
  set_key(answer, "selected", chosen_to_json(chosen));
  return service_result(tools, ApiOutcome(std::move(answer)), sent);
}

}  // namespace

mcp::ToolResult handle_contexts(const TessaryTools& tools, const ContextsParams& params,
                                const CancelToken& cancel) {
  // Checked before the folder or the action, so a bad passphrase fails any action, `list`
  // included.
  if (auto sendable = check_passphrase(params.passphrase); !sendable) {
    return mcp::error_result(sendable.error().message);
  }
  auto folder = repo_folder(params.repo_path);
  if (!folder) return mcp::error_result(folder.error().one_line());
  std::optional<std::string> passphrase =
      tools.session ? tools.session->merge_passphrase(params.passphrase) : params.passphrase;
  // The action is case-insensitive and defaults to `list`; for example, "SELECT" is handled as
  // `select`.
  std::string action = ascii_lower(params.action.value_or("list"));
  if (action != "list" && action != "select" && action != "create") {
    return mcp::error_result("Unknown action `" + action + "`. Use `list`, `select` or `create`.");
  }
  // The backend is checked only after the action is known to be valid, so an unknown action is
  // reported first.
  if (!tools.backend) return mcp::error_result(kNoApiKeyText);
  if (action == "list") return list_action(tools, *folder, cancel);
  if (action == "select") return select_action(tools, params, *folder, cancel);
  return create_action(tools, params, *folder, passphrase, cancel);
}

mcp::CallOutcome call_contexts(const TessaryTools& tools, const std::optional<Json>& arguments,
                               const mcp::RequestContext& request) {
  return mcp::decode_and_run<ContextsParams>(
      arguments, decode_contexts_params, [&](ContextsParams params) {
        // Runs only when the arguments decode into ContextsParams; a decoding failure is answered
        // by decode_and_run.
        return mcp::CallOutcome(handle_contexts(tools, params, *request.cancel));
      });
}

}  // namespace nv::tessary
