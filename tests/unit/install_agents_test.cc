/*
 * Tests install_agents, which adds, updates or removes one named server entry in each agent's JSON
 * config file under a home folder, along with the helpers it relies on. The InstallAgents fixture
 * builds an InstallEnv rooted at a fresh temporary folder, so each test starts from an empty home.
 * Each test then reads back the files and the AgentOutcome list the call returns. The tests cover
 * the per-OS path table, the name filter, merges into existing JSON, remove and dry-run modes,
 * backups, symlinks, planted temporary names and a failed write. The snapshot helper lets tests
 * show that skipped and dry runs change nothing, down to modes and mtimes, and InstallEnvVars
 * checks how install_env reads environment variables.
 */
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>
#include <vector>

#include "common/atomic_file.h"
#include "common/json.h"
#include "install/install.h"
#include "install/install_files.h"
#include "tests/support/temp_dir.h"

namespace nv::install {
namespace {

namespace fs = std::filesystem;
using K = OutcomeKind;
using test::read_text;
using test::write_text;

// Executable path written as the command of each entry; the tests only compare it as text, and the
// install succeeds although nothing exists there.
const char* kExe = "/opt/norvane/bin/norvane-mcp";

// lstat makes a symlink report its own mode, not its target's. The mask drops the file-type bits
// and keeps permission, setuid, setgid and sticky bits, so a regular file at 0100640 gives 0640.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Everything under a folder: kind, permissions, mtime and contents per path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Nanosecond mtime is part of each record, so a rewrite with identical text and mode still
    // counts as a change; lstat records a link as a link without reading its target.
    std::string info = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    // Only regular files add their contents; directories and links compare by mode and time alone.
    if (S_ISREG(st.st_mode)) info += " " + read_text(it->path());
    // Keys are full paths, so comparing two snapshots also catches entries that were added or
    // removed.
    out[it->path().string()] = info;
  }
  return out;
}

// The temporary names that the next `count` whole-file writes of this
// process give a sibling of `path`: the writer numbers them in turn, and a
// write that fails shows the number it took.
std::vector<fs::path> next_temporary_names(const fs::path& path, int count) {
  test::TempDir scratch;
  // Writing under a folder that does not exist makes the writer fail after it has picked a
  // temporary name. The error reveals the process id and counter it used, and no real file is
  // touched.
  auto probe = write_file_atomically(scratch / "missing" / "x", "");
  EXPECT_FALSE(probe.ok());
  // An unexpected success returns early so that failure() is never called on a good result.
  if (probe.ok()) return {};
  std::string name = probe.failure().temp.filename().string();  // x.{pid}.{n}.tmp
  static const std::regex form("x\\.([0-9]+)\\.([0-9]+)\\.tmp");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(name, match, form)) << name;
  std::vector<fs::path> names;
  // The probe used counter n, so the next writes take n+1 onward; a probe name x.4242.7.tmp with
  // count 4 gives path.4242.8.tmp through path.4242.11.tmp.
  for (int i = 1; i <= count; ++i) {
    names.push_back(path.string() + "." + match[1].str() + "." +
                    std::to_string(std::stoul(match[2].str()) + i) + ".tmp");
  }
  return names;
}

// The fixture's TempDir acts as the home folder, and the four accessors give the paths that the
// linux table yields under it.
class InstallAgents : public ::testing::Test {
 protected:
  // The os is fixed to linux and no app-data folder is given, so the paths are the same on any
  // machine that runs the tests.
  InstallEnv env() const { return InstallEnv{dir_.path(), std::nullopt, "linux"}; }
  fs::path claude_code() const { return dir_ / ".claude.json"; }
  fs::path desktop() const { return dir_ / ".config/Claude/claude_desktop_config.json"; }
  fs::path cursor() const { return dir_ / ".cursor/mcp.json"; }
  fs::path vscode() const { return dir_ / ".config/Code/User/mcp.json"; }

  // Runs the whole install with the fixture's server name and executable. A failed call is
  // reported once here and returns an empty list, so a caller's size check fails instead of
  // indexing past the end.
  std::vector<AgentOutcome> run(std::optional<std::string> agent = std::nullopt,
                                bool remove = false, bool dry_run = false) {
    auto result = install_agents("norvane-mcp", env(), kExe, agent, remove, dry_run);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().one_line());
    return result.ok() ? result.value() : std::vector<AgentOutcome>{};
  }
  // The single outcome of one agent.
  AgentOutcome run_one(const std::string& agent, bool remove = false, bool dry_run = false) {
    auto outcomes = run(agent, remove, dry_run);
    EXPECT_EQ(outcomes.size(), 1u);
    // A default outcome on a wrong count lets the test go on to its other checks after the size
    // failure.
    return outcomes.empty() ? AgentOutcome{} : outcomes[0];
  }
  // Parses a file back so tests can compare structure where the layout does not matter; a parse
  // failure is reported and yields a default Json.
  Json read_json(const fs::path& path) const {
    auto parsed = parse_json(read_text(path));
    EXPECT_TRUE(parsed.ok()) << path;
    return parsed.ok() ? parsed.value() : Json();
  }

  test::TempDir dir_;
};

// Compact form of a freshly written entry: command, then args, and no type member. It is compared
// with to_compact output, so member order matters.
std::string entry_text() {
  return std::string(R"({"command":")") + kExe + R"(","args":["serve"]})";
}

TEST_F(InstallAgents, TablePathsFollowTheOperatingSystem) {
  auto paths = [](const InstallEnv& env) {
    std::vector<std::string> out;
    for (const auto& a : agent_configs(env)) out.push_back(a.name + "=" + a.path.string());
    return out;
  };
  // There are four agents in a fixed order. Linux and unknown systems such as freebsd use .config,
  // and macos uses Library/Application Support and ignores the app-data folder. Windows uses the
  // app-data folder when one is given and AppData/Roaming under home otherwise.
  EXPECT_EQ(paths({"/h", std::nullopt, "linux"}),
            (std::vector<std::string>{"Claude Code=/h/.claude.json",
                                      "Claude Desktop=/h/.config/Claude/claude_desktop_config.json",
                                      "Cursor=/h/.cursor/mcp.json",
                                      "VS Code=/h/.config/Code/User/mcp.json"}));
  EXPECT_EQ(paths({"/h", "/ignored", "macos"})[1],
            "Claude Desktop=/h/Library/Application Support/Claude/claude_desktop_config.json");
  EXPECT_EQ(paths({"/h", "/ignored", "macos"})[3],
            "VS Code=/h/Library/Application Support/Code/User/mcp.json");
  EXPECT_EQ(paths({"/h", "/ad", "windows"})[3], "VS Code=/ad/Code/User/mcp.json");
  EXPECT_EQ(paths({"/h", std::nullopt, "windows"})[1],
            "Claude Desktop=/h/AppData/Roaming/Claude/claude_desktop_config.json");
  EXPECT_EQ(paths({"/h", std::nullopt, "freebsd"})[3], "VS Code=/h/.config/Code/User/mcp.json");
  auto table = agent_configs({"/h", std::nullopt, "linux"});
  // Only the first agent refuses to create its file, so its file must already exist.
  EXPECT_EQ((std::vector<bool>{table[0].may_create, table[1].may_create, table[2].may_create,
                               table[3].may_create}),
            (std::vector<bool>{false, true, true, true}));
  // Only the fourth agent uses the editor format: a "servers" object whose entries carry a type
  // member.
  EXPECT_TRUE(table[3].vscode_format);
  EXPECT_FALSE(table[0].vscode_format || table[1].vscode_format || table[2].vscode_format);
}

TEST_F(InstallAgents, AgentFilterMatchesLettersAndDigitsOnly) {
  // Normalizing keeps ASCII letters and digits, lowercased. Spaces, dashes, underscores and the
  // escaped bytes all drop out, so the third sample gives vscde2.
  EXPECT_EQ(normalize_agent_name("Claude Code"), "claudecode");
  EXPECT_EQ(normalize_agent_name("claude-code"), "claudecode");
  EXPECT_EQ(normalize_agent_name("V_S c\xC3\xB6"
                                 "de 2"),
            "vscde2");
  for (const char* name : {"VS Code", "vscode", "VSCODE", "vs-code"}) {
    auto outcomes = run(std::string(name));
    ASSERT_EQ(outcomes.size(), 1u) << name;
    EXPECT_EQ(outcomes[0].agent, "VS Code");
  }
  // A filter must equal one normalized name exactly. A prefix such as code or claude, an empty
  // string and a non-match all fail with the same message listing every agent.
  for (const char* name : {"code", "", "claude", "nobody"}) {
    auto result = install_agents("norvane-mcp", env(), kExe, std::string(name), false, false);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().one_line(),
              "unknown agent \"" + std::string(name) +
                  "\"; use one of: Claude Code, Claude Desktop, Cursor, VS Code");
  }
  // The rejected name is echoed with quote, backslash and newline turned into backslash sequences,
  // so the quoting of the message stays intact.
  auto quoted = install_agents("norvane-mcp", env(), kExe, std::string("a\"b\\c\n"), false, false);
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().message,
            "unknown agent \"a\\\"b\\\\c\\n\"; use one of: Claude Code, Claude Desktop, Cursor, "
            "VS Code");
}

TEST_F(InstallAgents, AgentsAbsentOrPresent) {
  // Nothing on the machine: every agent is NotFound, and nothing is created.
  auto outcomes = run();
  ASSERT_EQ(outcomes.size(), 4u);
  for (const auto& o : outcomes) EXPECT_EQ(o.outcome, K::NotFound) << o.agent;
  EXPECT_EQ(outcomes[0].path, claude_code());
  EXPECT_EQ(outcomes[3].path, vscode());
  // NotFound creates nothing, not even parent folders.
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  // Folders present: the three that may create their file do so, with no
  // backup; Claude Code needs its file.
  fs::create_directories(desktop().parent_path());
  fs::create_directories(cursor().parent_path());
  fs::create_directories(vscode().parent_path());
  outcomes = run();
  EXPECT_EQ(outcomes[0].outcome, K::NotFound);
  // A present parent folder is enough for an agent that may create its file to write a fresh one.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(outcomes[i].outcome, K::Added) << outcomes[i].agent;
  EXPECT_EQ(read_text(cursor()),
            "{\n  \"mcpServers\": {\n    \"norvane-mcp\": {\n      \"command\": \"" +
                std::string(kExe) +
                "\",\n      \"args\": [\n        \"serve\"\n      ]\n    }\n  }\n}\n");
  EXPECT_EQ(read_text(vscode()),
            "{\n  \"servers\": {\n    \"norvane-mcp\": {\n      \"type\": \"stdio\",\n"
            "      \"command\": \"" +
                std::string(kExe) +
                "\",\n      \"args\": [\n        \"serve\"\n      ]\n    }\n  }\n}\n");
  // A newly created file is readable and writable by its owner only.
  EXPECT_EQ(mode_of(cursor()), 0600u);
  // There was no earlier content, so no backup is made.
  EXPECT_FALSE(fs::exists(cursor().string() + ".tessary-backup"));
  // The folder holds only the new file, so no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(cursor().parent_path()), {}), 1);

  // A second run changes nothing.
  auto before = snapshot(dir_.path());
  outcomes = run();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(outcomes[i].outcome, K::AlreadySetUp);
  // Equal snapshots, mtimes included, show that the second run did not rewrite even identical
  // text.
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(InstallAgents, PresentFileKeepsItsMembersAndGetsOneBackup) {
  std::string original =
      R"({"theme":"dark","mcpServers":{"other":{"command":"x"},"later":1},"n":1.5,"z":"é"})";
  write_text(claude_code(), original);
  ::chmod(claude_code().c_str(), 0640);
  // The filter claude-code normalizes to the first agent, whose file exists here, so it is edited.
  EXPECT_EQ(run_one("claude-code").outcome, K::Added);
  // Members keep their order, and the new server is appended to its object. The number 1.5 and
  // non-ASCII text come through unchanged, and the output uses two-space indenting with a trailing
  // newline.
  EXPECT_EQ(read_text(claude_code()),
            "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": "
            "\"x\"\n    },\n    \"later\": 1,\n    \"norvane-mcp\": {\n      \"command\": \"" +
                std::string(kExe) +
                "\",\n      \"args\": [\n        \"serve\"\n      ]\n    }\n  },\n  \"n\": 1.5,\n  "
                "\"z\": \"é\"\n}\n");
  fs::path backup = claude_code().string() + ".tessary-backup";
  // The backup holds the original bytes exactly, not a reformatted copy.
  EXPECT_EQ(read_text(backup), original);
  // Neither the backup nor the rewritten file is more open than the original.
  EXPECT_EQ(mode_of(claude_code()), 0640u);
  // The backup may be stricter than 0640 but never has a bit the original lacked.
  EXPECT_EQ(mode_of(backup) & ~0640u, 0u);

  // A later change leaves the first backup as it was.
  EXPECT_EQ(run_one("claude code", true).outcome, K::Removed);
  EXPECT_EQ(read_text(backup), original);
  // After removal, the servers object holds exactly its former members again.
  EXPECT_EQ(read_json(claude_code())["mcpServers"],
            Json::parse(R"({"other":{"command":"x"},"later":1})"));
}

TEST_F(InstallAgents, ExistingEntries) {
  struct Case {
    std::string servers;  // the "mcpServers" object before
    K kind;
    std::string expected;  // the "mcpServers" object after (compact)
  };
  std::string exe = kExe;
  // A legacy entry is migrated by copying only its one legacy env key, null included, into a new
  // entry. Its command, cwd and other env members stay behind, and an env that is not an object
  // carries nothing over. A wrong-typed own entry is replaced whole, and an existing entry keeps
  // its place among the others.
  const Case cases[] = {
      // Same members in another order: already set up.
      {R"({"norvane-mcp":{"args":["serve"],"command":")" + exe + R"("}})", K::AlreadySetUp, ""},
      // Old command and args give way; env stays, after them; the place is kept.
      {R"({"a":1,"norvane-mcp":{"env":{"K":"v"},"command":"/old","args":[]},"b":2})", K::Updated,
       R"({"a":1,"norvane-mcp":{"command":")" + exe +
           R"(","args":["serve"],"env":{"K":"v"}},"b":2})"},
      {R"({"norvane-mcp":"text"})", K::Updated, R"({"norvane-mcp":)" + entry_text() + "}"},
      {R"({"norvane-mcp":[1,2]})", K::Updated, R"({"norvane-mcp":)" + entry_text() + "}"},
      // Legacy entry: only its key is taken over; it stays in place.
      {R"({"tessary":{"command":"t","env":{"TESSARY_API_KEY":"sk-1","OTHER":"o"},"cwd":"/"}})",
       K::Added,
       R"({"tessary":{"command":"t","env":{"TESSARY_API_KEY":"sk-1","OTHER":"o"},"cwd":"/"},)"
       R"("norvane-mcp":{"command":")" +
           exe + R"(","args":["serve"],"env":{"TESSARY_API_KEY":"sk-1"}}})"},
      {R"({"tessary":{"env":{"TESSARY_API_KEY":null}}})", K::Added,
       R"({"tessary":{"env":{"TESSARY_API_KEY":null}},"norvane-mcp":{"command":")" + exe +
           R"(","args":["serve"],"env":{"TESSARY_API_KEY":null}}})"},
      {R"({"tessary":{"env":{"OTHER":"o"}}})", K::Added,
       R"({"tessary":{"env":{"OTHER":"o"}},"norvane-mcp":)" + entry_text() + "}"},
      {R"({"tessary":{"env":"sk"}})", K::Added,
       R"({"tessary":{"env":"sk"},"norvane-mcp":)" + entry_text() + "}"},
      // An entry of our own already there: nothing is migrated.
      {R"({"tessary":{"env":{"TESSARY_API_KEY":"sk-1"}},"norvane-mcp":{"command":"/old"}})",
       K::Updated,
       R"({"tessary":{"env":{"TESSARY_API_KEY":"sk-1"}},"norvane-mcp":)" + entry_text() + "}"},
  };
  // Deleting the backup after each case lets the next case start as on a machine with no earlier
  // backup.
  for (const auto& c : cases) {
    std::string original = R"({"mcpServers":)" + c.servers + "}";
    write_text(cursor(), original);
    EXPECT_EQ(run_one("cursor").outcome, c.kind) << c.servers;
    if (c.kind == K::AlreadySetUp) {
      // AlreadySetUp must leave the exact bytes, compact layout included, so the file was not
      // rewritten.
      EXPECT_EQ(read_text(cursor()), original);
    } else {
      // Only the servers object is compared, in compact form, so the layout of the whole file does
      // not matter here.
      EXPECT_EQ(to_compact(read_json(cursor())["mcpServers"]), c.expected) << c.servers;
    }
    fs::remove(cursor().string() + ".tessary-backup");
  }
}

TEST_F(InstallAgents, EmptyOrBlankFileIsAnEmptyObject) {
  // Empty text, ASCII whitespace and the escaped sample all count as an empty object, and each
  // gets an entry added.
  for (std::string blank : {"", " \n\t\r\n", "\xC2\xA0\n"}) {
    write_text(cursor(), blank);
    EXPECT_EQ(run_one("cursor").outcome, K::Added);
    EXPECT_EQ(to_compact(read_json(cursor())),
              R"({"mcpServers":{"norvane-mcp":)" + entry_text() + "}}");
    // Even blank content is saved as a backup, byte for byte.
    EXPECT_EQ(read_text(cursor().string() + ".tessary-backup"), blank);
    fs::remove(cursor().string() + ".tessary-backup");
  }
  // Removing from a blank file finds nothing to remove and writes nothing.
  write_text(cursor(), "  ");
  EXPECT_EQ(run_one("cursor", true).outcome, K::NotSetUp);
  EXPECT_EQ(read_text(cursor()), "  ");
}

TEST_F(InstallAgents, UnusableFilesAreLeftAsTheyWere) {
  struct Case {
    std::string text;
    bool remove;
    std::string reason;  // the reason, or its beginning when it ends with ": "
  };
  std::string path = vscode().string();
  // Bytes that are not valid UTF-8 fail as a read error naming the path. Comments, trailing
  // commas, the escaped leading bytes and trailing text fail JSON parsing. A non-object top level
  // or a non-object servers member gives a fixed reason.
  const Case cases[] = {
      {"{\"servers\":{}} \xff", false, "cannot read " + path + ": the file is not valid UTF-8"},
      {"{\"servers\":{}} // mine", false, "the file is not valid JSON, so it was left alone: "},
      {"{\"servers\":{},}", false, "the file is not valid JSON, so it was left alone: "},
      {"\xEF\xBB\xBF{\"servers\":{}}", false, "the file is not valid JSON, so it was left alone: "},
      {"{\"servers\":{}} {}", true, "the file is not valid JSON, so it was left alone: "},
      {"not json", true, "the file is not valid JSON, so it was left alone: "},
      {"[1,2]", false, "the file does not hold a JSON object, so it was left alone"},
      {"null", true, "the file does not hold a JSON object, so it was left alone"},
      {"\"text\"", false, "the file does not hold a JSON object, so it was left alone"},
      {"{\"servers\":null}", false,
       "\"servers\" in the file is not an object, so it was left alone"},
      {"{\"servers\":[]}", false, "\"servers\" in the file is not an object, so it was left alone"},
  };
  for (const auto& c : cases) {
    write_text(vscode(), c.text);
    auto before = snapshot(dir_.path());
    AgentOutcome o = run_one("vscode", c.remove);
    EXPECT_EQ(o.outcome, K::Skipped) << c.text;
    // For the parse cases, the reason must carry parser detail after the colon.
    if (c.reason.ends_with(": ")) {
      EXPECT_TRUE(o.reason.starts_with(c.reason) && o.reason.size() > c.reason.size()) << o.reason;
    } else {
      EXPECT_EQ(o.reason, c.reason);
    }
    // Equal snapshots mean neither the file nor any backup was written.
    EXPECT_EQ(snapshot(dir_.path()), before) << c.text;
  }
  // Without a JSON object as servers, remove mode has nothing to take out.
  write_text(claude_code(), R"({"mcpServers":null})");
  // In add mode the same file is Skipped, and its reason names mcpServers, the key this agent uses
  // instead of servers.
  EXPECT_EQ(run_one("Claude Code", true).outcome, K::NotSetUp);
  EXPECT_EQ(run_one("Claude Code").reason,
            "\"mcpServers\" in the file is not an object, so it was left alone");
}

TEST_F(InstallAgents, RemoveMode) {
  write_text(cursor(), R"({"mcpServers":{"a":1,"norvane-mcp":{},"b":2,"c":3}})");
  write_text(claude_code(), R"({"x":1,"mcpServers":{"norvane-mcp":{"command":"y"}}})");
  fs::create_directories(vscode().parent_path());
  // This key differs from the server name only in letter case.
  write_text(desktop(), R"({"mcpServers":{"Norvane-mcp":{}}})");
  auto outcomes = run(std::nullopt, true);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0].outcome, K::Removed);
  EXPECT_EQ(outcomes[1].outcome, K::NotSetUp);  // names are case-sensitive
  EXPECT_EQ(outcomes[2].outcome, K::Removed);
  EXPECT_EQ(outcomes[3].outcome, K::NotSetUp);  // no file, and none is created
  EXPECT_FALSE(fs::exists(vscode()));
  EXPECT_EQ(to_compact(read_json(cursor())), R"({"mcpServers":{"a":1,"b":2,"c":3}})");
  // Removing the last server keeps an empty mcpServers object rather than dropping the key.
  EXPECT_EQ(read_text(claude_code()), "{\n  \"x\": 1,\n  \"mcpServers\": {}\n}\n");
}

TEST_F(InstallAgents, DryRunWritesNothing) {
  write_text(claude_code(), R"({"mcpServers":{"norvane-mcp":{"command":"/old"}}})");
  write_text(cursor(), R"({"mcpServers":{"norvane-mcp":)" + entry_text() + "}}");
  fs::create_directories(vscode().parent_path());
  write_text(desktop(), "[]");
  ::chmod(dir_.path().c_str(), 0755);
  auto before = snapshot(dir_.path());
  auto outcomes = run(std::nullopt, false, true);
  std::vector<K> kinds;
  for (const auto& o : outcomes) kinds.push_back(o.outcome);
  // A dry run still reports what would happen: the old command gives Updated, the array file is
  // Skipped, the matching entry is AlreadySetUp, and the empty editor folder would get a new file.
  EXPECT_EQ(kinds, (std::vector<K>{K::Updated, K::Skipped, K::AlreadySetUp, K::Added}));
  EXPECT_EQ(snapshot(dir_.path()), before);

  outcomes = run(std::nullopt, true, true);
  kinds.clear();
  for (const auto& o : outcomes) kinds.push_back(o.outcome);
  // A dry remove still skips the array file, and the missing file is NotSetUp.
  EXPECT_EQ(kinds, (std::vector<K>{K::Removed, K::Skipped, K::Removed, K::NotSetUp}));
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(InstallAgents, BackupIsNeverOverwrittenNorWrittenThroughALink) {
  fs::path backup = cursor().string() + ".tessary-backup";
  write_text(cursor(), "{}");
  write_text(backup, "older backup");
  EXPECT_EQ(run_one("cursor").outcome, K::Added);
  // An existing backup is kept unchanged, yet the config itself is still changed.
  EXPECT_EQ(read_text(backup), "older backup");

  // A link at the backup path counts as something there: not followed.
  fs::remove(backup);
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_symlink(elsewhere, backup);
  write_text(cursor(), "{}");
  EXPECT_EQ(run_one("cursor").outcome, K::Added);
  // The link at the backup path is not followed, so its missing target is never created.
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(backup));
}

TEST_F(InstallAgents, PlantedTemporaryNamesAreNeverWrittenThrough) {
  fs::path victim = dir_ / "victim";
  write_text(victim, "keep me");
  write_text(cursor(), "{}");
  ::chmod(cursor().c_str(), 0600);
  // The old fixed name, and the names this process's next writes will take.
  std::vector<fs::path> planted = next_temporary_names(cursor(), 4);
  planted.push_back(cursor().string() + ".tessary-tmp");
  // Each planted name links to victim, so writing through any of them would change its text.
  for (const auto& name : planted) fs::create_symlink(victim, name);
  EXPECT_EQ(run_one("cursor").outcome, K::Added);
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_EQ(read_json(cursor())["mcpServers"]["norvane-mcp"]["command"], kExe);
  EXPECT_EQ(mode_of(cursor()), 0600u);
  // A link at a name that was used is gone; the others are left as they were.
  int links = 0;
  for (const auto& name : planted) links += fs::is_symlink(name) ? 1 : 0;
  // Exactly one of the five links is gone, and victim kept its text; the fixed old name and the
  // unused counters stay links.
  EXPECT_EQ(links, static_cast<int>(planted.size()) - 1);
}

TEST_F(InstallAgents, FailedWriteLeavesTheFileAndReportsWhy) {
  write_text(cursor(), "{\"keep\":true}");
  // Files may grow only a little: the backup fits, the new text does not.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which would end the test process; ignoring it makes
  // the write fail with EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // 40 bytes: the 13-byte original fits as a backup, but the indented file with the new entry does
  // not.
  small.rlim_cur = 40;
  ::setrlimit(RLIMIT_FSIZE, &small);
  AgentOutcome o = run_one("cursor");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(o.outcome, K::Skipped);
  // The reason names the temporary file: the config path, then pid and counter.
  static const std::regex reason("cannot write (.*)\\.[0-9]+\\.[0-9]+\\.tmp: File too large");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(o.reason, match, reason)) << o.reason;
  EXPECT_EQ(match[1].str(), cursor().string());
  EXPECT_EQ(read_text(cursor()), "{\"keep\":true}");
  EXPECT_EQ(read_text(cursor().string() + ".tessary-backup"), "{\"keep\":true}");
  // The temporary file does not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(cursor().parent_path()), {}), 2);
}

TEST_F(InstallAgents, ALinkedConfigStaysALinkAndItsFileIsReplaced) {
  // Dotfiles kept in their own repository, reached through a relative link
  // and then an absolute one.
  fs::path real = dir_ / "dotfiles/cursor/mcp.json";
  write_text(real, "{\"theirs\": 1}");
  ::chmod(real.c_str(), 0640);
  fs::create_directories(cursor().parent_path());
  fs::create_symlink(real, dir_ / "dotfiles/current");
  // The relative link is resolved from the config's own folder and leads through a second,
  // absolute link to the real file.
  fs::create_symlink("../dotfiles/current", cursor());
  EXPECT_EQ(run_one("cursor").outcome, K::Added);
  EXPECT_TRUE(fs::is_symlink(cursor()));
  // Both links keep their exact text; only the file at the end of the chain is replaced.
  EXPECT_EQ(fs::read_symlink(cursor()), "../dotfiles/current");
  EXPECT_TRUE(fs::is_symlink(dir_ / "dotfiles/current"));
  EXPECT_EQ(read_json(real)["theirs"], 1);
  EXPECT_EQ(read_json(real)["mcpServers"]["norvane-mcp"]["command"], kExe);
  // The real file keeps its 0640 mode after being rewritten.
  EXPECT_EQ(mode_of(real), 0640u);
  // The backup stays beside the path the agent reads; the dotfiles folder
  // gains nothing else.
  EXPECT_EQ(read_text(cursor().string() + ".tessary-backup"), "{\"theirs\": 1}");
  // The dotfiles folder holds only the real file, so no backup or temporary file was left beside
  // the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), {}), 1);
  EXPECT_EQ(run_one("cursor").outcome, K::AlreadySetUp);
  EXPECT_EQ(run_one("cursor", true).outcome, K::Removed);
  EXPECT_TRUE(fs::is_symlink(cursor()));

  // A link to a file not yet there: the file is made where it points.
  fs::path planned = dir_ / "dotfiles/vscode.json";
  fs::create_directories(vscode().parent_path());
  fs::create_symlink(planned, vscode());
  // A dangling link to a file inside an existing folder still gets its file written where it
  // points.
  EXPECT_EQ(run_one("vscode").outcome, K::Added);
  EXPECT_TRUE(fs::is_symlink(vscode()));
  EXPECT_EQ(read_json(planned)["servers"]["norvane-mcp"]["type"], "stdio");

  // A link to a folder is not a file; links in a loop are left alone.
  fs::create_directories(dir_ / "somewhere");
  fs::create_symlink(dir_ / "somewhere", claude_code());
  // A link to a folder counts as no file, and this agent may not create one, so the result is
  // NotFound.
  EXPECT_EQ(run_one("claude-code").outcome, K::NotFound);
  fs::create_directories(desktop().parent_path());
  // A link to itself makes resolution fail with ELOOP, which is reported as a read error; the link
  // is left in place.
  fs::create_symlink(desktop(), desktop());
  AgentOutcome loop = run_one("claude desktop");
  EXPECT_EQ(loop.outcome, K::Skipped);
  EXPECT_EQ(loop.reason,
            "cannot read " + desktop().string() + ": Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(desktop()));
}

TEST_F(InstallAgents, NonUnicodeExecutablePathIsWrittenWithReplacement) {
  fs::create_directories(cursor().parent_path());
  // The byte 0xff is not valid UTF-8, and the install still succeeds; the written command holds
  // the three-byte sequence from the expectation in its place.
  auto result = install_agents("norvane-mcp", env(), std::string("/opt/\xff/norvane-mcp"),
                               std::string("cursor"), false, false);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(read_json(cursor())["mcpServers"]["norvane-mcp"]["command"],
            "/opt/\xEF\xBF\xBD/norvane-mcp");
}

TEST(InstallFiles, BackupFailureLeavesNothingBehind) {
  test::TempDir dir;
  // With a missing parent folder, the error message is the bare system error text.
  Status saved = save_backup_once(dir / "missing/backup", "text", 0600);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "No such file or directory");
  EXPECT_TRUE(save_backup_once(dir / "backup", "text", 0640).ok());
  EXPECT_EQ(read_text(dir / "backup"), "text");
  // Mode 0640 is an upper bound for the backup's permissions.
  EXPECT_EQ(mode_of(dir / "backup") & ~0640u, 0u);
  EXPECT_TRUE(save_backup_once(dir / "backup", "other", 0640).ok());
  // A second call with a backup already present returns ok and leaves the first content in place.
  EXPECT_EQ(read_text(dir / "backup"), "text");
}

// Saves and clears the three variables install_env reads, so each test starts with none set;
// TearDown clears them again and restores only those that were set.
class InstallEnvVars : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "USERPROFILE", "APPDATA"}) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : {"HOME", "USERPROFILE", "APPDATA"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(InstallEnvVars, HomeThenUserProfile) {
  auto none = install_env();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().one_line(), "cannot tell where your home folder is (HOME is not set)");

  ::setenv("USERPROFILE", "/profile", 1);
  // With HOME unset, USERPROFILE is used as home, and no app-data folder is reported when APPDATA
  // is unset.
  EXPECT_EQ(install_env()->home, "/profile");
  EXPECT_EQ(install_env()->app_data, std::nullopt);
  ::setenv("HOME", "", 1);  // set, though empty, still wins
  ::setenv("APPDATA", "/appdata", 1);
  auto env = install_env();
  ASSERT_TRUE(env.ok());
  // HOME wins over USERPROFILE even when it is set to an empty string.
  EXPECT_EQ(env->home, "");
  EXPECT_EQ(env->app_data, fs::path("/appdata"));
  // The os field reports the platform the tests run on, which this expectation takes to be linux.
  EXPECT_EQ(env->os, "linux");
}

}  // namespace
}  // namespace nv::install
