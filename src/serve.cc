#include "src/serve.h"

#include <memory>

#include "mcp/server.h"
#include "src/host.h"

namespace nv {

Status serve_stdio_command() {
  // Request threads still running when the input ends are abandoned, so the
  // host must outlive this function: the process ends right after it.
  static ConnectorServer* server = nullptr;
  auto owned = std::make_unique<ConnectorServer>();
  owned->tessary = std::make_shared<tessary::TessaryTools>();
  server = owned.release();
  return mcp::serve_stdio(*server);
}

}  // namespace nv
