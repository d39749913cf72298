// `platform_account`: who is signed in to the platform and their credits.
#pragma once

#include <optional>

#include "common/cancellation.h"
#include "common/json.h"
#include "mcp/tool_result.h"
#include "mcp/tool_router.h"
#include "platform/platform_tools.h"

namespace nv::platform {

// GET "/account" on behalf of the call that `cancel` belongs to; the answer as
// compact JSON or the request's failure text.
mcp::ToolResult handle_platform_account(const PlatformTools& tools, const CancelToken& cancel);

// Route entry: ignores whatever arguments the call carries.
mcp::CallOutcome call_platform_account(const PlatformTools& tools,
                                       const std::optional<Json>& arguments,
                                       const mcp::RequestContext& request);

}  // namespace nv::platform
