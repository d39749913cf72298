/*
 * Checks install_report, which turns per-agent outcomes plus the remove and dry-run flags into the
 * text shown to the user. Each outcome gives one line built from the agent name and its kind;
 * changed and skipped agents also show their configuration path. A closing text may follow, chosen
 * from all the outcomes and both flags together. The tests build outcomes through the outcome
 * helper, so every path reads /home/u/<agent>.json, and they compare whole reports or only the
 * first line.
 */
#include <gtest/gtest.h>

#include "install/install.h"

namespace nv::install {
namespace {

using K = OutcomeKind;

// Derives the path from the agent name, so agent "A" gets "/home/u/A.json" and the expected lines
// below need no separate path argument.
AgentOutcome outcome(const std::string& agent, K kind, std::string reason = {}) {
  return AgentOutcome{agent, "/home/u/" + agent + ".json", kind, std::move(reason)};
}

// Expected closing text when no agent is found in install mode; the closing-text cases append it
// after the lines, and its byte length is pinned at the end of that test.
const char* kHandText =
    "\nNo supported agent was found. Add this to your agent's MCP configuration by hand:\n"
    "  command: this program's full path\n"
    "  args: [\"serve\"]\n";

TEST(InstallReport, EachOutcomeHasItsLine) {
  struct Case {
    K kind;
    bool dry_run;
    std::string line;
  };
  // One row per kind and mode; every row passes the reason "why: because: deep", but only the
  // Skipped line prints it, colons included, before its path.
  const Case cases[] = {
      {K::Added, false, "Cursor: Norvane added (/home/u/Cursor.json)\n"},
      {K::Added, true, "Cursor: Norvane would be added (/home/u/Cursor.json)\n"},
      {K::Updated, false, "Cursor: Norvane updated to this program (/home/u/Cursor.json)\n"},
      {K::Updated, true,
       "Cursor: Norvane would be updated to this program (/home/u/Cursor.json)\n"},
      {K::Removed, false, "Cursor: Norvane removed (/home/u/Cursor.json)\n"},
      {K::Removed, true, "Cursor: Norvane would be removed (/home/u/Cursor.json)\n"},
      {K::AlreadySetUp, true, "Cursor: already set up\n"},
      {K::NotSetUp, true, "Cursor: Norvane was not set up\n"},
      {K::Skipped, true, "Cursor: skipped (why: because: deep; /home/u/Cursor.json)\n"},
  };
  for (const auto& c : cases) {
    // The first line; a closing text may follow.
    std::string report = install_report(
        "Norvane", {outcome("Cursor", c.kind, "why: because: deep")}, false, c.dry_run);
    // Keeps the report up to and including its first newline, so a restart hint or hand text after
    // the line does not affect the comparison; the kind is printed as a number to name a failing
    // row.
    EXPECT_EQ(report.substr(0, report.find('\n') + 1), c.line) << static_cast<int>(c.kind);
  }
}

TEST(InstallReport, RealRunWithChangesEndsWithTheRestartHint) {
  std::vector<AgentOutcome> outcomes = {
      outcome("Claude Code", K::Added),
      outcome("Claude Desktop", K::NotFound),
      outcome("Cursor", K::AlreadySetUp),
      outcome("VS Code", K::Skipped, "the file does not hold a JSON object, so it was left alone"),
  };
  // A real install with one change ends with a blank line and the restart hint; lines keep the
  // order of the outcomes, and the NotFound and AlreadySetUp lines carry no path.
  EXPECT_EQ(install_report("Norvane", outcomes, false, false),
            "Claude Code: Norvane added (/home/u/Claude Code.json)\n"
            "Claude Desktop: not found on this machine\n"
            "Cursor: already set up\n"
            "VS Code: skipped (the file does not hold a JSON object, so it was left alone; "
            "/home/u/VS Code.json)\n"
            "\n"
            "Restart your agent, then ask it to set up Norvane.\n");
  // In remove mode the same kind of change ends with a shorter hint that only asks for a restart.
  EXPECT_EQ(install_report("Norvane", {outcome("Cursor", K::Removed)}, true, false),
            "Cursor: Norvane removed (/home/u/Cursor.json)\n\nRestart your agent to finish.\n");
}

// The line of agent "A" (only the kinds the closing-text cases use).
std::string line_of(K kind, bool dry_run) {
  // Only the changing kinds take the "would be " prefix in a dry run; for example, Added with
  // dry_run gives "A: Norvane would be added (/home/u/A.json)\n".
  std::string prefix = dry_run ? "would be " : "";
  switch (kind) {
    case K::Added:
      return "A: Norvane " + prefix + "added (/home/u/A.json)\n";
    case K::Updated:
      return "A: Norvane " + prefix + "updated to this program (/home/u/A.json)\n";
    case K::Removed:
      return "A: Norvane " + prefix + "removed (/home/u/A.json)\n";
    case K::AlreadySetUp:
      return "A: already set up\n";
    case K::NotSetUp:
      return "A: Norvane was not set up\n";
    case K::NotFound:
      return "A: not found on this machine\n";
    case K::Skipped:
      // The helper passes no reason, so the skip line shows an empty reason before the separator.
      return "A: skipped (; /home/u/A.json)\n";
  }
  // Reached only for a kind not handled above; it yields an empty line.
  return {};
}

TEST(InstallReport, ClosingTextDependsOnOutcomesAndMode) {
  struct Case {
    std::vector<K> kinds;
    bool remove;
    bool dry_run;
    std::string closing;  // what follows the lines
  };
  // A dry run never gets a restart hint, and outcomes that changed nothing get no closing text.
  // The hand-configuration text appears only when no agent was found at all (every kind NotFound,
  // or an empty list) and the mode is not remove.
  const Case cases[] = {
      // A dry run never asks for a restart.
      {{K::Added, K::Updated}, false, true, ""},
      {{K::Removed}, true, true, ""},
      {{K::AlreadySetUp, K::AlreadySetUp}, false, false, ""},
      {{K::NotSetUp, K::NotFound}, true, false, ""},
      {{K::Skipped, K::NotFound}, false, false, ""},
      // Nothing found: the hand-configuration text, also in a dry run; not in remove mode.
      {{K::NotFound, K::NotFound, K::NotFound, K::NotFound}, false, false, kHandText},
      {{K::NotFound, K::NotFound, K::NotFound, K::NotFound}, false, true, kHandText},
      {{K::NotFound}, false, false, kHandText},
      {{K::NotFound, K::NotFound, K::NotFound, K::NotFound}, true, false, ""},
      {{}, false, false, kHandText},
      {{}, true, false, ""},
  };
  for (const auto& c : cases) {
    std::vector<AgentOutcome> outcomes;
    std::string lines;
    for (K kind : c.kinds) {
      outcomes.push_back(outcome("A", kind));
      lines += line_of(kind, c.dry_run);
    }
    std::string report = install_report("Norvane", outcomes, c.remove, c.dry_run);
    EXPECT_EQ(report, lines + c.closing)
        << "kinds=" << c.kinds.size() << " remove=" << c.remove << " dry=" << c.dry_run;
  }
  // Pins the byte length of the expected hand text.
  EXPECT_EQ(std::string(kHandText).size(), 137u);
}

TEST(InstallReport, InvalidUtf8InAPathIsReplaced) {
  // The path holds a byte that is not valid UTF-8; the report replaces it with the sequence shown
  // in the expected text. A dry run with one Added outcome gives only the line, with no closing
  // text.
  AgentOutcome o{"Cursor", std::string("/home/\xff/mcp.json"), K::Added, {}};
  EXPECT_EQ(install_report("Norvane", {o}, false, true),
            "Cursor: Norvane would be added (/home/\xEF\xBF\xBD/mcp.json)\n");
}

}  // namespace
}  // namespace nv::install
