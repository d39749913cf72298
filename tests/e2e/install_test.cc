// `norvane-mcp install` run as a real process against a temporary HOME.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nv::test::read_text;
using nv::test::TempDir;
using nv::test::write_text;

// status stays -1 when the binary never started; otherwise it is the exit code, or 128 plus the
// signal number.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// A run of the binary that was started and not yet waited for; its output
// goes to files so that neither stream can block the other.
struct Started {
  pid_t pid = -1;
  // The TempDir is held by pointer, so moving a Started (as the vector of runs does when it grows)
  // keeps the same folder. That folder, with both output files, is removed when the Started goes
  // away.
  std::unique_ptr<TempDir> io = std::make_unique<TempDir>();
};

// Starts the binary with exactly these arguments and environment (no shell).
Started start_binary(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Started started;
  fs::path out_path = *started.io / "stdout", err_path = *started.io / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null, so the binary can never wait for terminal input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // argv[0] is the binary path itself.
  std::vector<std::string> argv_text = {NORVANE_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // data() gives the non-const pointers posix_spawn takes, so argv_text must live until the spawn
  // returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is copied because data() on the const parameter would give only const
  // pointers.
  std::vector<std::string> env_text = env;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn returns an error number directly rather than setting errno.
  int rc = posix_spawn(&started.pid, NORVANE_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << NORVANE_BINARY;
  // A pid of -1 makes finish() return at once with status -1 instead of waiting on nothing.
  if (rc != 0) started.pid = -1;
  return started;
}

// Waits for a started run to end and collects what it wrote.
Finished finish(Started& started) {
  Finished run;
  if (started.pid < 0) return run;
  int wstatus = 0;
  // The wait is retried when a signal interrupts it.
  while (waitpid(started.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // For example, a run killed by SIGKILL (9) reports 137.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = read_text(*started.io / "stdout");
  run.err = read_text(*started.io / "stderr");
  return run;
}

Finished run_binary(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Started started = start_binary(args, env);
  return finish(started);
}

// Everything under a folder: kind, permissions, modification time and contents.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // lstat records a link as a link rather than its target. The nanosecond modification time
    // shows any rewrite, even one that leaves the same bytes.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string info = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) info += " " + read_text(it->path());
    out[it->path().string()] = info;
  }
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

// This is printed after an add or dry run that finds no agent, but not after --remove.
const char* kHandText =
    "\nNo supported agent was found. Add this to your agent's MCP configuration by hand:\n"
    "  command: this program's full path\n"
    "  args: [\"serve\"]\n";

class InstallCommand : public ::testing::Test {
 protected:
  Finished install(std::vector<std::string> args = {}) {
    Started started = start_install(std::move(args));
    return finish(started);
  }
  Started start_install(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "install");
    // The binary sees only HOME and PATH, so nothing from the test's own environment can steer
    // where it writes.
    return start_binary(args, {"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin"});
  }

  // This is the path written as the entry's command, in canonical form.
  std::string exe() const { return fs::canonical(NORVANE_BINARY).string(); }
  // The entry this program writes, as the pretty text at a nesting of two.
  std::string entry(bool vscode = false) const {
    // The text has no trailing comma or newline, so callers can splice it between sibling entries.
    // Only the VS Code form carries the leading "type" line.
    return std::string("    \"norvane-mcp\": {\n") +
           (vscode ? "      \"type\": \"stdio\",\n" : "") + "      \"command\": \"" + exe() +
           "\",\n      \"args\": [\n        \"serve\"\n      ]\n    }";
  }

  // Each agent's configuration location under the temporary home; an agent counts as found when
  // its file or, for Cursor, its folder exists.
  fs::path claude_code() const { return home_ / ".claude.json"; }
  fs::path desktop() const { return home_ / ".config/Claude/claude_desktop_config.json"; }
  fs::path cursor() const { return home_ / ".cursor/mcp.json"; }
  fs::path vscode() const { return home_ / ".config/Code/User/mcp.json"; }

  TempDir home_;
};

TEST_F(InstallCommand, NoAgentOnTheMachine) {
  // A dry run prints the same report as a real one when no agent exists.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--dry-run"}}) {
    Finished run = install(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Claude Code: not found on this machine\n"
              "Claude Desktop: not found on this machine\n"
              "Cursor: not found on this machine\n"
              "VS Code: not found on this machine\n" +
                  std::string(kHandText));
    EXPECT_EQ(run.err, "");
  }
  Finished removed = install({"--remove"});
  EXPECT_EQ(removed.out,
            "Claude Code: not found on this machine\n"
            "Claude Desktop: not found on this machine\n"
            "Cursor: not found on this machine\n"
            "VS Code: not found on this machine\n");
  Finished one = install({"--agent", "Claude Code"});
  // --agent narrows the report to that one agent.
  EXPECT_EQ(one.out, "Claude Code: not found on this machine\n" + std::string(kHandText));
  // Nothing is created under HOME, not even a folder.
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(InstallCommand, AddThenAlreadySetUpThenRemove) {
  // Claude Code with settings of its own; Cursor's folder only; VS Code with
  // an outdated entry among others; Claude Desktop absent.
  std::string claude = R"({"numStartups": 3, "mcpServers": {"other": {"command": "o"}}})";
  // The mode 0640 set here checks that a rewrite keeps the original permissions.
  write_text(claude_code(), claude);
  ::chmod(claude_code().c_str(), 0640);
  fs::create_directories(cursor().parent_path());
  // The outdated entry has an old command and an env block. The update replaces the command, adds
  // args and type, and keeps env. The sibling "z" and "inputs" stay in place.
  std::string code =
      "{\"servers\":{\"norvane-mcp\":{\"command\":\"/old\",\"env\":{\"K\":\"v\"}},"
      "\"z\":{}},\"inputs\":[]}";
  write_text(vscode(), code);
  ::chmod(vscode().c_str(), 0600);

  Finished run = install();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Claude Code: Norvane added (" + claude_code().string() + ")\n" +
                         "Claude Desktop: not found on this machine\n" + "Cursor: Norvane added (" +
                         cursor().string() + ")\n" + "VS Code: Norvane updated to this program (" +
                         vscode().string() + ")\n" +
                         "\nRestart your agent, then ask it to set up Norvane.\n");
  EXPECT_EQ(read_text(claude_code()),
            "{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": "
            "\"o\"\n    },\n" +
                entry() + "\n  }\n}\n");
  EXPECT_EQ(read_text(cursor()), "{\n  \"mcpServers\": {\n" + entry() + "\n  }\n}\n");
  EXPECT_EQ(
      read_text(vscode()),
      "{\n  \"servers\": {\n    \"norvane-mcp\": {\n      \"type\": \"stdio\",\n"
      "      \"command\": \"" +
          exe() +
          "\",\n      \"args\": [\n        \"serve\"\n      ],\n      \"env\": {\n"
          "        \"K\": \"v\"\n      }\n    },\n    \"z\": {}\n  },\n  \"inputs\": []\n}\n");
  // One backup per changed file that existed, as restrictive as its original.
  EXPECT_EQ(read_text(claude_code().string() + ".tessary-backup"), claude);
  EXPECT_EQ(read_text(vscode().string() + ".tessary-backup"), code);
  // Cursor had only a folder, so its file is new and there was nothing to back up.
  EXPECT_FALSE(fs::exists(cursor().string() + ".tessary-backup"));
  EXPECT_EQ(mode_of(claude_code()), 0640u);
  // Masking with the original's complement shows the backup has no permission bit the original
  // lacked.
  EXPECT_EQ(mode_of(claude_code().string() + ".tessary-backup") & ~0640u, 0u);
  EXPECT_EQ(mode_of(vscode().string() + ".tessary-backup") & ~0600u, 0u);
  // A file the program creates itself is readable by its owner only.
  EXPECT_EQ(mode_of(cursor()), 0600u);
  // An absent agent gets no folder made for it.
  EXPECT_FALSE(fs::exists(desktop().parent_path()));

  // Again: nothing to do, nothing touched.
  auto before = snapshot(home_.path());
  Finished again = install();
  EXPECT_EQ(again.out,
            "Claude Code: already set up\nClaude Desktop: not found on this machine\n"
            "Cursor: already set up\nVS Code: already set up\n");
  // An identical snapshot means no file was rewritten and no backup was refreshed.
  EXPECT_EQ(snapshot(home_.path()), before);

  // Remove: the entries go, the rest stays, the first backups stay.
  Finished removed = install({"--remove"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "Claude Code: Norvane removed (" + claude_code().string() + ")\n" +
                             "Claude Desktop: not found on this machine\n" +
                             "Cursor: Norvane removed (" + cursor().string() + ")\n" +
                             "VS Code: Norvane removed (" + vscode().string() + ")\n" +
                             "\nRestart your agent to finish.\n");
  // Removing the last entry leaves an empty servers object rather than deleting the key or the
  // file.
  EXPECT_EQ(read_text(cursor()), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(read_text(vscode()), "{\n  \"servers\": {\n    \"z\": {}\n  },\n  \"inputs\": []\n}\n");
  // The backups still hold the text from before the first install, so later writes do not
  // overwrite them.
  EXPECT_EQ(read_text(claude_code().string() + ".tessary-backup"), claude);
  EXPECT_EQ(read_text(vscode().string() + ".tessary-backup"), code);
  // A lower-case agent name is accepted.
  Finished none = install({"--remove", "--agent", "cursor"});
  EXPECT_EQ(none.out, "Cursor: Norvane was not set up\n");
}

TEST_F(InstallCommand, DryRunChangesNothing) {
  // An entry with another command counts as outdated and is reported as "would be updated".
  write_text(claude_code(), R"({"mcpServers":{"norvane-mcp":{"command":"/old"}}})");
  fs::create_directories(cursor().parent_path());
  // An empty entry is outdated too.
  write_text(vscode(), R"({"servers":{"norvane-mcp":{}}})");
  auto before = snapshot(home_.path());

  Finished run = install({"--dry-run"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "Claude Code: Norvane would be updated to this program (" + claude_code().string() +
                ")\nClaude Desktop: not found on this machine\nCursor: Norvane would be added (" +
                cursor().string() + ")\nVS Code: Norvane would be updated to this program (" +
                vscode().string() + ")\n");
  // A dry run writes neither the files nor any backup, so the snapshot is unchanged.
  EXPECT_EQ(snapshot(home_.path()), before);

  Finished removed = install({"--dry-run", "--remove"});
  // Cursor's folder with no file has nothing to remove.
  EXPECT_EQ(removed.out,
            "Claude Code: Norvane would be removed (" + claude_code().string() +
                ")\nClaude Desktop: not found on this machine\nCursor: Norvane was not set up\n"
                "VS Code: Norvane would be removed (" +
                vscode().string() + ")\n");
  EXPECT_EQ(snapshot(home_.path()), before);
}

TEST_F(InstallCommand, LegacyEntryKeyIsMigrated) {
  // The old key "tessary" stays untouched. The new entry is added beside it and copies only
  // TESSARY_API_KEY from its env, not X, so the report says "added" rather than "updated".
  std::string legacy = R"({"command":"tessary-mcp","env":{"TESSARY_API_KEY":"sk-legacy","X":"1"}})";
  write_text(cursor(), R"({"mcpServers":{"tessary":)" + legacy + "}}");
  ::chmod(cursor().c_str(), 0600);
  Finished run = install({"--agent", "cursor"});
  EXPECT_EQ(run.out, "Cursor: Norvane added (" + cursor().string() +
                         ")\n\nRestart your agent, then ask it to set up Norvane.\n");
  EXPECT_EQ(read_text(cursor()),
            "{\n  \"mcpServers\": {\n    \"tessary\": {\n      \"command\": \"tessary-mcp\",\n"
            "      \"env\": {\n        \"TESSARY_API_KEY\": \"sk-legacy\",\n        \"X\": \"1\"\n"
            "      }\n    },\n    \"norvane-mcp\": {\n      \"command\": \"" +
                exe() +
                "\",\n      \"args\": [\n        \"serve\"\n      ],\n      \"env\": {\n"
                "        \"TESSARY_API_KEY\": \"sk-legacy\"\n      }\n    }\n  }\n}\n");
  // The key now sits in two files; neither is readable by others.
  EXPECT_EQ(mode_of(cursor()), 0600u);
  // The backup holds the key too, so it must have no group or other bits.
  EXPECT_EQ(mode_of(cursor().string() + ".tessary-backup") & 077u, 0u);
}

TEST_F(InstallCommand, UnusableFilesAreLeftByteForByte) {
  struct Case {
    std::string text;
    std::string reason;  // the reason's beginning; the parser's words may follow
  };
  std::string path = vscode().string();
  // The cases are a raw byte that is not valid text, a comment, a trailing comma, non-JSON text,
  // an array at the top, and a "servers" value that is not an object. Each is skipped without
  // failing the run.
  const Case cases[] = {
      {"{\"servers\":{\"a\":\"\xff\"}}", "cannot read " + path + ": "},
      {"{\n  // mine\n  \"servers\": {}\n}", "the file is not valid JSON, so it was left alone: "},
      {"{\"servers\": {},}", "the file is not valid JSON, so it was left alone: "},
      {"garbage", "the file is not valid JSON, so it was left alone: "},
      {"[{\"servers\": {}}]", "the file does not hold a JSON object, so it was left alone;"},
      {"{\"servers\": \"none\"}",
       "\"servers\" in the file is not an object, so it was left alone;"},
  };
  for (const auto& c : cases) {
    write_text(vscode(), c.text);
    auto before = snapshot(home_.path());
    Finished run = install({"--agent", "VS Code"});
    EXPECT_EQ(run.status, 0);
    std::string head = "VS Code: skipped (" + c.reason;
    EXPECT_TRUE(run.out.starts_with(head)) << run.out;
    // Every skip ends with the file's path so the user can fix it by hand.
    EXPECT_TRUE(run.out.ends_with("; " + path + ")\n")) << run.out;
    // An unchanged snapshot means not even a backup was written for a skipped file.
    EXPECT_EQ(snapshot(home_.path()), before) << c.text;
  }
}

TEST_F(InstallCommand, UnknownAgentIsAnError) {
  write_text(cursor(), "{}");
  auto before = snapshot(home_.path());
  // The quote is escaped in the error, and the error goes to stderr with exit status 1 and nothing
  // on stdout.
  Finished run = install({"--agent", "no\"body"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: unknown agent \"no\\\"body\"; use one of: Claude Code, Claude Desktop, Cursor, "
            "VS Code\n");
  // A partial name such as "code" is refused rather than matched.
  EXPECT_EQ(install({"--agent", "code"}).status, 1);
  // A refused agent name stops the run before any file is touched.
  EXPECT_EQ(snapshot(home_.path()), before);
}

TEST_F(InstallCommand, NoHomeFolderIsAnError) {
  // HOME is left out on purpose; only PATH is passed.
  Finished run = run_binary({"install"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: cannot tell where your home folder is (HOME is not set)\n");
}

TEST_F(InstallCommand, RunsAtTheSameTimeNeverFailOneAnother) {
  // Every agent present; Claude Desktop's file kept in a dotfiles folder and
  // reached through a link.
  write_text(claude_code(), R"({"numStartups": 3})");
  fs::create_directories(cursor().parent_path());
  fs::create_directories(vscode().parent_path());
  const fs::path dotfiles = home_ / "dotfiles" / "claude_desktop_config.json";
  write_text(dotfiles, R"({"theme": "dark"})");
  fs::create_directories(desktop().parent_path());
  fs::create_symlink(dotfiles, desktop());

  for (const bool remove : {false, true}) {
    // All runs start before any is waited for, so they overlap. Each must still finish with status
    // 0 and no skip.
    constexpr int kRuns = 24;
    std::vector<Started> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.push_back(start_install(remove ? std::vector<std::string>{"--remove"}
                                          : std::vector<std::string>{}));
    }
    for (auto& started : runs) {
      Finished run = finish(started);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out.find("skipped"), std::string::npos) << run.out;
      EXPECT_EQ(run.err, "");
    }
    for (const fs::path& file : {claude_code(), desktop(), cursor(), vscode()}) {
      auto parsed = nv::parse_json(read_text(file));
      ASSERT_TRUE(parsed.ok()) << file;
      // VS Code keeps its entries under "servers"; the other three agents use "mcpServers".
      const char* servers = file == vscode() ? "servers" : "mcpServers";
      EXPECT_EQ((*parsed)[servers].contains("norvane-mcp"), !remove) << file;
    }
    // The link is still a link, to a file that kept its own settings.
    EXPECT_TRUE(fs::is_symlink(desktop()));
    // Writes go through the link to the dotfiles target, and its "theme" setting survives every
    // run.
    EXPECT_NE(read_text(dotfiles).find("\"theme\": \"dark\""), std::string::npos);
  }
  EXPECT_EQ(read_text(claude_code().string() + ".tessary-backup"), R"({"numStartups": 3})");
  // The backup sits beside the link, not beside its target, and holds the text from before the
  // first run.
  EXPECT_EQ(read_text(desktop().string() + ".tessary-backup"), R"({"theme": "dark"})");
  // No temporary file stays anywhere.
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    // A leftover .tmp name anywhere under HOME would mean some run did not clean up after itself.
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

}  // namespace
