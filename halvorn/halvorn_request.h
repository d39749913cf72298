// The one operation behind every Halvorn tool: an authenticated request to
// "{base_url}/mcp/v1/halvorn{path}" whose every outcome is a tool result,
// either the answer as compact JSON or a sentence for the user.
#pragma once

#include <string_view>

#include "common/cancellation.h"
#include "halvorn/halvorn_tools.h"
#include "mcp/tool_result.h"

namespace nv::halvorn {

// Sends `method` to the path (already percent-encoded where needed) with the
// bearer key and no body. Never fails: no key, an unreachable service, an
// answer that broke off, a cancelled call and any status outside 2xx come
// back as error results; 204 reads {"none":true}; a 2xx body that is not one
// JSON document comes back as a JSON string.
mcp::ToolResult halvorn_request(const HalvornTools& tools, std::string_view method,
                                std::string_view path,
                                const CancelToken& cancel = never_cancelled());

}  // namespace nv::halvorn
