/*
 * Runs the install command. It resolves this executable's real path, gathers the install
 * environment and has the installer add or remove the norvane-mcp entry for each agent, or only
 * report with a dry run. It then prints the report to standard output. A failing step returns its
 * error before anything is printed.
 */
#include "src/install_command.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "install/install.h"

namespace nv {

namespace {

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  // The path is read through the Linux /proc link, then made canonical. Either failure returns the
  // system's message.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return make_error(ec.message());
  return canonical;
}

}  // namespace

Status run_install(const InstallCommand& command) {
  auto exe = executable_path();
  if (!exe) return exe.take_error();
  auto env = install::install_env();
  if (!env) return env.take_error();
  auto outcomes = install::install_agents("norvane-mcp", *env, *exe, command.agent, command.remove,
                                          command.dry_run);
  if (!outcomes) return outcomes.take_error();
  std::string report =
      install::install_report("Norvane", *outcomes, command.remove, command.dry_run);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace nv
