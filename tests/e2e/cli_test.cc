// The command line through the real binary: no command means serve, the help
// and version texts with status 0, and usage errors with status 2.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace nv::test {
namespace {

// Runs the built binary as a child process and checks what each command line prints and which
// status it ends with. run_binary takes the arguments and an input text, and joined labels failure
// messages with the arguments. Serving is checked by feeding one initialize request and reading
// the first output line. Help, version and usage errors are checked by searching the output and
// error texts. kInitialize is one complete JSON-RPC request line, ending in a line feed so it is
// read as a whole message.
const std::string kInitialize =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
    "\"2025-03-26\",\"capabilities\":{},\"clientInfo\":{\"name\":\"cli-test\",\"version\":\"1\"}}}"
    "\n";

// Wraps each argument in brackets, so {"install", ""} prints [install][] and an empty argument
// stays visible in a failure message.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

TEST(Cli, NoCommandServesLikeServe) {
  // The empty list and {"serve"} run the same checks, which shows that serving is the default
  // command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"serve"}}) {
    RunResult run = run_binary(args, {}, kInitialize);
    EXPECT_EQ(run.status, 0) << joined(args);
    EXPECT_EQ(run.err, "") << joined(args);
    // Only the answer's own line is parsed. If there is no line feed, find gives npos and substr
    // takes the whole output.
    auto answer = parse_json(run.out.substr(0, run.out.find('\n')));
    ASSERT_TRUE(answer.ok()) << run.out;
    EXPECT_EQ((*answer)["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ((*answer)["result"]["serverInfo"]["name"], "norvane-mcp");

    // With no input at all, the end comes before any initialize request: status 1, one error line
    // and nothing on standard output.
    RunResult closed = run_binary(args, {}, "");
    EXPECT_EQ(closed.status, 1) << joined(args);
    EXPECT_EQ(closed.err, "Error: connection closed: initialize request\n");
    EXPECT_EQ(closed.out, "");
  }
}

// Looks for each expected fragment anywhere in standard output instead of comparing the whole
// text, so only wording is pinned and not layout.
void expect_program_help(const std::vector<std::string>& args) {
  RunResult run = run_binary(args);
  EXPECT_EQ(run.status, 0) << joined(args);
  EXPECT_EQ(run.err, "") << joined(args);
  for (const char* text :
       {"One connector for the platform, Tessary and Halvorn (MCP server and CLI)", "norvane-mcp",
        "serve", "Run the MCP server on stdio (the default)", "install",
        "Add this connector to the MCP configuration of the coding agents found on this "
        "machine (Claude Code, Claude Desktop, Cursor, VS Code). Only the `norvane-mcp` entry "
        "is changed; the original file is saved once",
        "help", "Print this message or the help of the given subcommand(s)", "Print help",
        "--version", "Print version"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << joined(args) << " lacks " << text << ":\n"
                                                     << run.out;
  }
  // The install about text has no full stop at its end.
  EXPECT_EQ(run.out.find("saved once."), std::string::npos);
}

TEST(Cli, ProgramHelpListsCommandsAndOptions) {
  expect_program_help({"--help"});
  expect_program_help({"-h"});
}

TEST(Cli, HelpCommandWithoutANamePrintsTheProgramHelp) {
  // Not the help of the `help` command itself.
  expect_program_help({"help"});
}

TEST(Cli, UsageLineNamesTheExecutableAsInvoked) {
  TempDir dir;
  std::filesystem::path link = dir.path() / "my-connector";
  // The symlink gives the executable an invoked name that differs from its built name, so a usage
  // line that printed the built name would fail here.
  std::filesystem::create_symlink(NORVANE_BINARY, link);
  // The path is quoted for the shell that popen starts, and 2>&1 joins the error stream so help is
  // read from either stream.
  std::string command = "'" + link.string() + "' --help 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose returns the shell's wait status, which WIFEXITED and WEXITSTATUS decode; here it
  // carries the binary's own exit status.
  int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(out.find("Usage: my-connector"), std::string::npos) << out;
}

TEST(Cli, InstallHelpListsItsThreeOptions) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", "--help"}, {"install", "-h"}, {"help", "install"}}) {
    RunResult run = run_binary(args);
    EXPECT_EQ(run.status, 0) << joined(args);
    EXPECT_EQ(run.err, "") << joined(args);
    for (const char* text :
         {"--agent", "AGENT",
          "Set up only this agent: claude-code, claude-desktop, cursor or vscode", "--dry-run",
          "Say what would change and change nothing", "--remove",
          "Take the connector out of the agents' configuration instead", "Print help"}) {
      EXPECT_NE(run.out.find(text), std::string::npos) << joined(args) << " lacks " << text << ":\n"
                                                       << run.out;
    }
  }
  // serve --help must show its own about text and must not show --agent, so install's options stay
  // out of other subcommands' help.
  RunResult serve_help = run_binary({"serve", "--help"});
  EXPECT_EQ(serve_help.status, 0);
  EXPECT_NE(serve_help.out.find("Run the MCP server on stdio (the default)"), std::string::npos);
  EXPECT_EQ(serve_help.out.find("--agent"), std::string::npos);
}

TEST(Cli, VersionIsNameSpaceVersion) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"-V"}}) {
    RunResult run = run_binary(args);
    EXPECT_EQ(run.status, 0) << joined(args);
    EXPECT_EQ(run.out, "norvane-mcp 0.1.0\n") << joined(args);
    EXPECT_EQ(run.err, "") << joined(args);
  }
}

TEST(Cli, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"serve", "--agent", "x"},
      {"install", "stray"},
      {"install", "serve"},
      {"serve", "serve"},
      {"bogus"},
      {"--bogus"},
      {"install", "--agent"},
      {"install", "-a", "cursor"},  // long forms only
      {"install", "--Agent", "cursor"},
      {"serve", "--dry-run"},
      {"serve", "--remove"},
      {"install", "-V"},  // version belongs to the program only
      {"serve", "--version"},
      {"install", "--agent", "\xFF"},
      {"help", "nope"},
  };
  for (const auto& args : cases) {
    // kInitialize is fed as input so that a case wrongly run as serve would answer on standard
    // output, and the empty-output check would catch it.
    RunResult run = run_binary(args, {}, kInitialize);
    EXPECT_EQ(run.status, 2) << joined(args) << "\n" << run.err;
    EXPECT_EQ(run.out, "") << joined(args);
    // Every usage error must show the usage and point to --help on the error stream.
    EXPECT_NE(run.err.find("Usage"), std::string::npos) << joined(args) << "\n" << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << joined(args) << "\n" << run.err;
  }
}

}  // namespace
}  // namespace nv::test
