// The Tessary family's router and its server information.
#pragma once

#include <optional>
#include <string>

#include "mcp/tool_router.h"
#include "tessary/tessary_tools.h"

namespace nv::tessary {

// A new router with the family's routes; holds no state.
mcp::ToolRouter<TessaryTools> tessary_tool_router();

// The family's own instructions for agents (its name, version and protocol
// never reach the agent, so only the instructions are kept).
std::optional<std::string> tessary_instructions(const TessaryTools& tools);

}  // namespace nv::tessary
