// The platform family: `platform_contexts` and `platform_account` over the
// platform API, sharing the folder's context choice with the Tessary tools.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "mcp/tool_router.h"

namespace nv::platform {

// The family's state, built once at start-up and only read afterwards.
struct PlatformTools {
  std::string base_url;  // without trailing "/"
  std::optional<std::string> api_key;
  std::shared_ptr<HttpClient> client;
};

// A new router with the family's routes; holds no state.
mcp::ToolRouter<PlatformTools> platform_tool_router();

}  // namespace nv::platform
