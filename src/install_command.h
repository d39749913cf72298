// The `install` command: finds this program's canonical path and the user's
// folders, has the installer edit each agent's configuration and prints its report.
#pragma once

#include "common/result.h"
#include "src/cli.h"

namespace nv {

Status run_install(const InstallCommand& command);

}  // namespace nv
