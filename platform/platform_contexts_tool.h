// `platform_contexts`: lists the user's contexts on the platform, makes one
// the context of a folder (chosen from the list or newly created) and renames
// contexts. The folder's choice lives in the context store the Tessary tools read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/cancellation.h"
#include "common/json.h"
#include "common/result.h"
#include "mcp/tool_result.h"
#include "mcp/tool_router.h"
#include "platform/platform_tools.h"
#include "tessary/store/context_choices.h"

namespace nv::platform {

// The arguments of `platform_contexts` (not the Tessary record of that name).
struct ContextsParams {
  std::optional<std::string> action;  // none means "list"
  std::optional<std::string> context;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> chosen_by_user;  // none counts as false
  std::optional<std::string> repo_path;
};

// Reads the arguments by exact key; unknown keys are skipped, null is absent,
// a value of the wrong type fails with the decoder's message.
Result<ContextsParams> decode_contexts_params(const Json& args);

// Runs one call on behalf of the call that `cancel` belongs to; every
// outcome, failures included, is a tool result.
mcp::ToolResult handle_platform_contexts(const PlatformTools& tools, const ContextsParams& params,
                                         const CancelToken& cancel);

// Route entry: decodes the arguments, or answers the invalid-parameters error.
mcp::CallOutcome call_platform_contexts(const PlatformTools& tools,
                                        const std::optional<Json>& arguments,
                                        const mcp::RequestContext& request);

// Records {id, name} as the folder's choice and returns it, or the store's
// message. The store holds the choice from then on even when writing
// contexts.json fails.
Result<tessary::Chosen> remember_chosen_context(const PlatformTools& tools,
                                                const std::filesystem::path& folder, std::string id,
                                                std::optional<std::string> name);

}  // namespace nv::platform
