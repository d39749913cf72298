// The command line: `serve` (the default) and `install` with its options,
// with the parser's help, version and usage-error handling.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace nv {

struct InstallCommand {
  std::optional<std::string> agent;  // as typed
  bool dry_run = false;
  bool remove = false;
};
struct ServeCommand {};

struct Cli {
  std::variant<ServeCommand, InstallCommand> command;
};

// Parses the command line. Help and version texts go to standard output and
// usage errors to standard error; for those the result is the exit status
// to end with (0 or 2) instead of a command.
std::variant<Cli, int> parse_command_line(int argc, char** argv);

}  // namespace nv
