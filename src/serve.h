// The `serve` command: builds the three tool families from the environment
// and serves MCP over standard input and output until the input ends.
#pragma once

#include "common/result.h"

namespace nv {

Status serve_stdio_command();

}  // namespace nv
