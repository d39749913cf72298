// The report of `install`: one line per agent, then the closing hint.
#include "common/text.h"
#include "install/install.h"

namespace nv::install {

namespace {

// The outcomes that mean the file was written, or in a dry run would be; only these earn the
// restart hint.
bool changes_file(OutcomeKind kind) {
  return kind == OutcomeKind::Added || kind == OutcomeKind::Updated || kind == OutcomeKind::Removed;
}

// Words one outcome; in a dry run `prefix` is "would be ", which turns "added" into "would be
// added". The path goes through utf8_lossy, so a path that is not UTF-8 still prints.
std::string outcome_line(const std::string& product, const AgentOutcome& outcome,
                         const std::string& prefix) {
  std::string path = utf8_lossy(outcome.path.string());
  std::string head = outcome.agent + ": ";
  switch (outcome.outcome) {
    case OutcomeKind::Added:
      return head + product + " " + prefix + "added (" + path + ")";
    case OutcomeKind::Updated:
      return head + product + " " + prefix + "updated to this program (" + path + ")";
    case OutcomeKind::AlreadySetUp:
      return head + "already set up";
    case OutcomeKind::Removed:
      return head + product + " " + prefix + "removed (" + path + ")";
    case OutcomeKind::NotSetUp:
      return head + product + " was not set up";
    case OutcomeKind::NotFound:
      return head + "not found on this machine";
    case OutcomeKind::Skipped:
      return head + "skipped (" + outcome.reason + "; " + path + ")";
  }
  // Reached only for a value outside the enum's listed kinds.
  return head;
}

}  // namespace

std::string install_report(const std::string& display_name,
                           const std::vector<AgentOutcome>& outcomes, bool remove, bool dry_run) {
  std::string prefix = dry_run ? "would be " : "";
  std::string out;
  // Stays true for an empty list as well, so no outcomes at all also gets the by-hand hint when
  // installing.
  bool all_not_found = true;
  bool any_change = false;
  for (const auto& outcome : outcomes) {
    out += outcome_line(display_name, outcome, prefix);
    out += "\n";
    if (outcome.outcome != OutcomeKind::NotFound) all_not_found = false;
    if (changes_file(outcome.outcome)) any_change = true;
  }
  // Once any agent is found, the only hint is the restart advice, and only after a real change; a
  // dry run, or a run where nothing changed, ends with no hint.
  if (!all_not_found) {
    if (!dry_run && any_change) {
      out += remove ? "\nRestart your agent to finish.\n"
                    : "\nRestart your agent, then ask it to set up " + display_name + ".\n";
    }
  } else if (!remove) {
    // Here every agent was not found: removing has nothing to advise, while installing prints the
    // command and args to add by hand.
    out +=
        "\nNo supported agent was found. Add this to your agent's MCP configuration by hand:\n"
        "  command: this program's full path\n"
        "  args: [\"serve\"]\n";
  }
  return out;
}

}  // namespace nv::install
