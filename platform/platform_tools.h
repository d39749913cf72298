// The platform family: `platform_contexts` and `platform_account` over the
// platform API, sharing the folder's context choice with the Tessary tools.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "common/settled.h"
#include "mcp/tool_router.h"
#include "tessary/store/context_choices.h"

namespace nv::platform {

// The family's state, built once at start-up and only read afterwards.
struct PlatformTools {
  std::string base_url;  // without trailing "/"
  // The one key of the platform and Halvorn families, used as stored; it may
  // be settled after start-up, when it comes from an encrypted store.
  Settled<std::optional<std::string>> api_key;
  // The context chosen for each folder: the very store the Tessary tools read.
  std::shared_ptr<tessary::ContextChoices> contexts;
  // Created without a user agent of its own.
  std::shared_ptr<HttpClient> client;
};

// A new router with `platform_contexts` and `platform_account`; holds no state.
mcp::ToolRouter<PlatformTools> platform_tool_router();

}  // namespace nv::platform
