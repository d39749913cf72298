// The steps every Tessary tool shares: which folder a call is about, which
// context (service project) it works on, and how a service answer or failure
// becomes the tool result the agent reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "mcp/tool_result.h"
#include "tessary/service/api_request.h"
#include "tessary/store/context_choices.h"
#include "tessary/tessary_tools.h"

namespace nv::tessary {

// The folder of a call: `repo_path` as given (not trimmed, not checked, an
// empty text gives an empty path), else the current working folder. Error:
// "no repository path and no working directory: {error}".
Result<std::filesystem::path> repo_folder(const std::optional<std::string>& repo_path);

// The context a call works on, given the folder's choice and the call's
// `context` argument: always the chosen ID; the argument may only confirm it.
// Errors are the guidance texts for the agent (no choice made; another
// context named).
Result<std::string> choose_context(const std::optional<Chosen>& chosen,
                                   const std::optional<std::string>& context);

// The context of a call on the tool server's context store: the folder from
// `repo_path` (see repo_folder), its choice, then choose_context. An ID that
// would change the request path it is put into ("." or "..") is refused.
Result<std::string> resolve_context(const TessaryTools& tools,
                                    const std::optional<std::string>& context,
                                    const std::optional<std::string>& repo_path);

// The start every project tool shares: a given passphrase must be one that
// can be sent, the context is resolved, and the call's folder is recorded as
// the project's review-sync target (explicit when `repo_path` was given).
// On an error (the message for the agent) nothing is recorded or sent.
Result<std::string> begin_project_call(const TessaryTools& tools,
                                       const std::optional<std::string>& context,
                                       const std::optional<std::string>& repo_path,
                                       const std::optional<std::string>& passphrase);

// The tool result of a service request. An answer: its compact JSON text. A
// passphrase failure: the remembered session passphrase is forgotten and the
// result is {"error": "passphrase_incorrect" when one was sent, else
// "passphrase_required", "instruction": ...}. Any other failure: its message.
mcp::ToolResult service_result(const TessaryTools& tools, const ApiOutcome& outcome,
                               bool passphrase_sent);

}  // namespace nv::tessary
