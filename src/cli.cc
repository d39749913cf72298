/*
 * Parses the command line with CLI11 into a `serve` or `install` command, or into an exit status
 * when the parse itself ends the run. Help and version requests print to standard output and give
 * 0. Parse errors and an unknown help topic print a usage block to standard error and give 2. The
 * `help` subcommand is answered by hand after parsing. With no subcommand the result is `serve`.
 */
#include "src/cli.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "common/text.h"

namespace nv {

namespace {

constexpr const char* kAbout =
    "One connector for the platform, Tessary and Halvorn (MCP server and CLI)";
constexpr const char* kInstallAbout =
    "Add this connector to the MCP configuration of the coding agents found on this machine "
    "(Claude Code, Claude Desktop, Cursor, VS Code). Only the `norvane-mcp` entry is changed; the "
    "original file is saved once";

// Prints the message, a one-line usage and a hint, flushes, and returns 2, the status every usage
// error ends with.
int usage_error(const CLI::App& app, const std::string& message) {
  std::cerr << "error: " << message << "\n\n"
            << "Usage: " << app.get_name() << " [OPTIONS] [COMMAND]\n\n"
            << "For more information, try '--help'.\n";
  std::cerr.flush();
  return 2;
}

}  // namespace

std::variant<Cli, int> parse_command_line(int argc, char** argv) {
  // argv[0] may be a full path, so only its last component names the program. With argc 0, or an
  // empty last component, the fixed name is used.
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "";
  if (program.empty()) program = "norvane-mcp";

  CLI::App app(kAbout, program);
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "norvane-mcp " NORVANE_VERSION, "Print version");
  // At most one subcommand may be given; none means `serve`.
  app.require_subcommand(0, 1);

  CLI::App* serve = app.add_subcommand("serve", "Run the MCP server on stdio (the default)");
  serve->set_help_flag("-h,--help", "Print help");

  InstallCommand install;
  CLI::App* install_cmd = app.add_subcommand("install", kInstallAbout);
  install_cmd->set_help_flag("-h,--help", "Print help");
  // The value is parsed into a plain string rather than straight into `install.agent`. That keeps
  // an absent option as nullopt and lets the UTF-8 check run before it is kept.
  std::string agent;
  CLI::Option* agent_opt = install_cmd->add_option(
      "--agent", agent, "Set up only this agent: claude-code, claude-desktop, cursor or vscode");
  agent_opt->type_name("AGENT");
  install_cmd->add_flag("--dry-run", install.dry_run, "Say what would change and change nothing");
  install_cmd->add_flag("--remove", install.remove,
                        "Take the connector out of the agents' configuration instead");

  CLI::App* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->set_help_flag("-h,--help", "Print help");
  std::vector<std::string> help_topics;
  help->add_option("command", help_topics, "The subcommand whose help to print");

  try {
    // CLI11 signals help and version requests with exceptions derived from ParseError. They must
    // therefore be caught before the general ParseError handler, or they would be reported as
    // usage errors.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, std::cout, std::cerr);
    std::cout.flush();
    return 0;
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e, std::cout, std::cerr);
    std::cout.flush();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    // The exception's text is the version string given to set_version_flag.
    std::cout << e.what() << "\n";
    std::cout.flush();
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e.what());
  }

  if (help->parsed()) {
    // App::help() would describe the selected `help` command itself, so ask
    // the formatter for the program's (or the named command's) help directly.
    auto formatter = app.get_formatter();
    if (help_topics.empty()) {
      std::cout << formatter->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    } else {
      CLI::App* topic = nullptr;
      try {
        // Only the first topic is used. get_subcommand throws OptionNotFound for a name that is
        // not a subcommand.
        topic = app.get_subcommand(help_topics[0]);
      } catch (const CLI::OptionNotFound&) {
        return usage_error(app, "unrecognized subcommand '" + help_topics[0] + "'");
      }
      std::cout << formatter->make_help(topic, app.get_name() + " " + topic->get_name(),
                                        CLI::AppFormatMode::Normal);
    }
    std::cout.flush();
    return 0;
  }

  Cli cli;
  if (install_cmd->parsed()) {
    // The check looks at whether `--agent` was given, not at its value, so an empty value still
    // counts as given.
    if (agent_opt->count() > 0) {
      if (!is_valid_utf8(agent)) {
        return usage_error(app, "invalid UTF-8 was detected in the value of '--agent <AGENT>'");
      }
      install.agent = agent;
    }
    cli.command = install;
  } else {
    cli.command = ServeCommand{};
  }
  return cli;
}

}  // namespace nv
