/*
 * Implements the steps every project tool shares before and after talking to the service. A call's
 * folder comes from `repo_path` or the working folder, and that folder's remembered choice fixes
 * the context; the agent's `context` argument can only confirm it. begin_project_call chains these
 * steps after a passphrase check and records the folder for review sync. service_result turns the
 * service's answer into the agent's result and, on a passphrase failure, forgets the session
 * passphrase.
 */
#include "tessary/tools/context_resolution.h"

#include <system_error>

#include "common/text.h"
#include "tessary/store/review_sync_targets.h"
#include "tessary/store/session_state.h"

namespace nv::tessary {

namespace {

// Returned whenever a folder has no remembered choice, including when the tool server has no
// context store.
constexpr const char* kNoChoice =
    "No context has been chosen for this folder. Call `tessary_contexts` (action `list`), show "
    "the user the list, and ask which one to use or whether to create a new one. Do not choose "
    "for them. Then call it again with action `select` (or `create`) and `chosen_by_user: true`.";

// Sent with both passphrase errors; the agent is told to retry with the user's passphrase, never
// to invent one.
constexpr const char* kPassphraseInstruction =
    "Ask the user for their Architecture Passphrase, then call this tool again with it in the "
    "`passphrase` field.";

}  // namespace

Result<std::filesystem::path> repo_folder(const std::optional<std::string>& repo_path) {
  // Taken unchanged: a relative path stays relative and an empty string gives an empty path.
  if (repo_path) return std::filesystem::path(*repo_path);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return make_error("no repository path and no working directory: " + ec.message());
  return cwd;
}

Result<std::string> choose_context(const std::optional<Chosen>& chosen,
                                   const std::optional<std::string>& context) {
  // Checked before the argument, so naming a context never stands in for a missing choice.
  if (!chosen) return make_error(kNoChoice);
  if (context) {
    std::string_view asked = trim(*context);
    // A blank or whitespace-only argument counts as absent; only a different non-blank ID is
    // refused. For example, with "abc" chosen, " abc " passes and "xyz" fails.
    if (!asked.empty() && asked != chosen->id) {
      // The remembered name is shown beside the ID when there is one, e.g. (abc, "Billing").
      std::string name = chosen->name ? ", \"" + *chosen->name + "\"" : std::string();
      return make_error("`" + std::string(asked) + "` is not the context chosen for this folder (" +
                        chosen->id + name +
                        "). If the user wants to switch, call `tessary_contexts`, show them the "
                        "list and ask; then `select` with `chosen_by_user: true`.");
    }
  }
  return chosen->id;
}

Result<std::string> resolve_context(const TessaryTools& tools,
                                    const std::optional<std::string>& context,
                                    const std::optional<std::string>& repo_path) {
  auto folder = repo_folder(repo_path);
  if (!folder) return folder.take_error();
  std::optional<Chosen> chosen;
  // Without a context store `chosen` stays empty, which leads to the no-choice error.
  if (tools.contexts) chosen = tools.contexts->chosen_context(*folder);
  auto id = choose_context(chosen, context);
  if (!id) return id;
  // Encoding cannot neutralise these two: as a path segment they still mean
  // "this folder" and "the folder above" to a URL parser.
  if (*id == "." || *id == "..") {
    // Checked after choose_context, so a folder's stored choice cannot smuggle a path segment into
    // later request paths.
    return make_error("The context chosen for this folder has the ID `" + *id +
                      "`, which cannot be used in a request. Call `tessary_contexts`, show the "
                      "user the list and ask which context to use; then `select` with "
                      "`chosen_by_user: true`.");
  }
  return id;
}

Result<std::string> begin_project_call(const TessaryTools& tools,
                                       const std::optional<std::string>& context,
                                       const std::optional<std::string>& repo_path,
                                       const std::optional<std::string>& passphrase) {
  // Checked first, so a passphrase that cannot be sent stops the call before anything is resolved
  // or recorded.
  if (Status sendable = check_passphrase(passphrase); !sendable) return sendable.take_error();
  auto id = resolve_context(tools, context, repo_path);
  if (!id) return id;
  // The folder is resolved a second time here; if that fails, no sync target is recorded but the
  // context ID is still returned.
  if (auto folder = repo_folder(repo_path); folder && tools.sync_targets) {
    // The last argument records whether the folder was given explicitly, rather than taken from
    // the working folder.
    set_sync_target(*tools.sync_targets, *id, std::move(folder).value(), repo_path.has_value());
  }
  return id;
}

mcp::ToolResult service_result(const TessaryTools& tools, const ApiOutcome& outcome,
                               bool passphrase_sent) {
  if (outcome.ok()) return mcp::json_result(outcome.value());
  const BackendError& error = outcome.error();
  // Plain messages pass through unchanged; every other kind is treated as a passphrase failure.
  if (error.kind == BackendError::Kind::kMessage) return mcp::error_result(error.message);
  // The passphrase in memory did not serve, so the next call sends none
  // unless the user gives one again.
  if (tools.session) tools.session->forget_session_passphrase();
  Json answer = Json::object();
  // `passphrase_sent` alone chooses the code: an empty session passphrase with none given yields
  // `passphrase_required`.
  answer["error"] = passphrase_sent ? "passphrase_incorrect" : "passphrase_required";
  answer["instruction"] = kPassphraseInstruction;
  return mcp::error_result(to_compact(answer));
}

}  // namespace nv::tessary
