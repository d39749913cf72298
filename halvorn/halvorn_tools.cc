/*
 * Assembles the Halvorn tool router by pairing each of the six tool definitions with the route
 * call that serves it; each call builds a fresh router that keeps no state.
 */
#include "halvorn/halvorn_tools.h"

#include "halvorn/halvorn_handlers.h"
#include "halvorn/halvorn_tool_definitions.h"

namespace nv::halvorn {

mcp::ToolRouter<HalvornTools> halvorn_tool_router() {
  mcp::ToolRouter<HalvornTools> router;
  router.add(alerts_tool_attr(), call_alerts);
  router.add(acknowledge_tool_attr(), call_acknowledge);
  router.add(qualification_tool_attr(), call_qualification);
  router.add(results_tool_attr(), call_results);
  router.add(drill_tool_attr(), call_drill);
  router.add(oncall_tool_attr(), call_oncall);
  return router;
}

}  // namespace nv::halvorn
