// The program's entry: parses the command line, runs the command and turns
// its outcome into the exit status and the last words on standard error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/subprocess.h"
#include "src/cli.h"
#include "src/install_command.h"
#include "src/serve.h"

namespace {

// Ends the process without running destructors: request threads that are
// still waiting on a service must not race the teardown of what they use.
// Their children end first: a git run still going when the input ended must
// not outlive the server.
[[noreturn]] void finish(int status) {
  nv::end_all_children();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Runs the parsed command: `install`, or `serve` (also when none was given).
nv::Status run(const nv::Cli& cli) {
  if (const auto* install = std::get_if<nv::InstallCommand>(&cli.command)) {
    return nv::run_install(*install);
  }
  return nv::serve_stdio();
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = nv::parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) finish(*status);

  nv::Status outcome = run(std::get<nv::Cli>(parsed));
  if (!outcome) {
    std::string text = "Error: " + outcome.error().report() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    finish(1);
  }
  finish(0);
}
