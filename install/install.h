// The installer: adds, updates or removes this server's entry in the MCP
// configuration files of the coding agents found on the machine, and words
// the report that `install` prints.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace nv::install {

// What the editing needs from the environment, gathered once so that the
// editing itself can run against any folders.
struct InstallEnv {
  std::filesystem::path home;
  std::optional<std::filesystem::path> app_data;  // Windows per-user application data
  std::string os;                                 // "windows", "macos", "linux", ...
};

// One agent whose MCP configuration file the installer edits.
struct AgentConfig {
  std::string name;  // display name; also what the agent filter matches
  std::filesystem::path path;
  bool vscode_format = false;  // servers under "servers", entries carry "type": "stdio"
  bool may_create = false;     // the file may be created when its folder exists
};

enum class OutcomeKind { Added, Updated, AlreadySetUp, Removed, NotSetUp, NotFound, Skipped };

// What happened (or, in a dry run, would happen) to one agent's file.
struct AgentOutcome {
  std::string agent;  // display name, e.g. "Claude Code"
  std::filesystem::path path;
  OutcomeKind outcome = OutcomeKind::NotFound;
  std::string reason;  // why the file was left alone; only for Skipped

  bool operator==(const AgentOutcome&) const = default;
};

// Reads HOME (else USERPROFILE) and APPDATA. Fails only when neither home
// variable is set.
Result<InstallEnv> install_env();

// The four agents, always in the same order, with their files for env.os.
std::vector<AgentConfig> agent_configs(const InstallEnv& env);

// The ASCII letters and digits of a name, lower-cased ("VS Code" -> "vscode").
std::string normalize_agent_name(std::string_view name);

// Adds (or with `remove` takes out) the entry `entry_name` in each agent's
// file, or only in the one agent that `agent_filter` names. One outcome per
// agent considered; a problem with one file becomes that agent's Skipped
// outcome. Fails only when the filter names no agent, touching nothing.
// A dry run reads and decides everything but writes nothing.
Result<std::vector<AgentOutcome>> install_agents(const std::string& entry_name,
                                                 const InstallEnv& env,
                                                 const std::filesystem::path& executable,
                                                 const std::optional<std::string>& agent_filter,
                                                 bool remove, bool dry_run);

// The text `install` prints: one line per outcome, then a closing hint when
// one helps. Never fails.
std::string install_report(const std::string& display_name,
                           const std::vector<AgentOutcome>& outcomes, bool remove, bool dry_run);

}  // namespace nv::install
