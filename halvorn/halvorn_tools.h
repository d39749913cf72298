// The Halvorn family: alerts, acknowledgement, on-call, drills, results and
// qualification over the Halvorn API.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "common/settled.h"
#include "mcp/tool_router.h"

namespace nv::halvorn {

// The family's state, built once at start-up and only read afterwards.
struct HalvornTools {
  std::string base_url;  // without trailing "/"
  // The one key of the platform and Halvorn families, used as stored; it may
  // be settled after start-up, when it comes from an encrypted store.
  Settled<std::optional<std::string>> api_key;
  // The family's own client, created without a user agent of its own.
  std::shared_ptr<HttpClient> client;
};

// A new router with the six `halvorn_*` routes; holds no state.
mcp::ToolRouter<HalvornTools> halvorn_tool_router();

}  // namespace nv::halvorn
