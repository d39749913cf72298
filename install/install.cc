#include "install/install.h"

#include <system_error>

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/build_platform.h"
#include "common/json.h"
#include "common/text.h"
#include "install/install_files.h"

namespace nv::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLegacyEntry = "tessary";
constexpr const char* kLegacyKeyVar = "TESSARY_API_KEY";

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// Following links; any failure to look counts as "no".
bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Equality of JSON values where the order of an object's members does not
// count (the ordered JSON type's own == compares objects in order).
bool same_json(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// The entry this program runs from: type (VS Code only), command and args,
// then whatever else the base entry holds, in its order.
Json new_entry(const AgentConfig& agent, const fs::path& executable, const Json* base) {
  Json entry = Json::object();
  if (agent.vscode_format) entry["type"] = "stdio";
  entry["command"] = path_text(executable);
  entry["args"] = Json::array({"serve"});
  if (base != nullptr && base->is_object()) {
    for (auto it = base->begin(); it != base->end(); ++it) {
      if (!entry.contains(it.key())) entry[it.key()] = it.value();
    }
  }
  return entry;
}

// The migration base of an old "tessary" entry: only its API key is taken over.
std::optional<Json> legacy_base(const Json& servers) {
  auto legacy = servers.find(kLegacyEntry);
  if (legacy == servers.end() || !legacy->is_object()) return std::nullopt;
  auto env = legacy->find("env");
  if (env == legacy->end() || !env->is_object()) return std::nullopt;
  auto key = env->find(kLegacyKeyVar);
  if (key == env->end()) return std::nullopt;
  Json base = Json::object();
  base["env"] = Json::object();
  base["env"][kLegacyKeyVar] = *key;
  return base;
}

Error skip_reason(std::string message, const Error& cause) {
  return Error(std::move(message), {cause.one_line()});
}

// What one agent's file becomes: the outcome and, for a changing outcome,
// the new top-level object to write.
struct Decision {
  OutcomeKind kind = OutcomeKind::NotSetUp;
  Json contents;
};

// Install mode on a parsed top-level object (steps that decide, no writing).
Result<Decision> decide_install(Json contents, const AgentConfig& agent,
                                const std::string& entry_name, const fs::path& executable) {
  const char* key = agent.vscode_format ? "servers" : "mcpServers";
  if (!contents.contains(key)) contents[key] = Json::object();
  Json& servers = contents[key];
  if (!servers.is_object()) {
    return make_error(std::string("\"") + key +
                      "\" in the file is not an object, so it was left alone");
  }
  auto existing = servers.find(entry_name);
  std::optional<Json> migrated;
  if (existing == servers.end() && entry_name != kLegacyEntry) migrated = legacy_base(servers);
  const Json* base = existing != servers.end() ? &*existing : (migrated ? &*migrated : nullptr);
  Json entry = new_entry(agent, executable, base);
  if (existing != servers.end()) {
    if (same_json(*existing, entry)) return Decision{OutcomeKind::AlreadySetUp, Json()};
    *existing = std::move(entry);  // keeps its place among the servers
    return Decision{OutcomeKind::Updated, std::move(contents)};
  }
  servers[entry_name] = std::move(entry);
  return Decision{OutcomeKind::Added, std::move(contents)};
}

Decision decide_remove(Json contents, const AgentConfig& agent, const std::string& entry_name) {
  const char* key = agent.vscode_format ? "servers" : "mcpServers";
  auto servers = contents.find(key);
  if (servers == contents.end() || !servers->is_object() || !servers->contains(entry_name)) {
    return Decision{OutcomeKind::NotSetUp, Json()};
  }
  // A plain erase keeps the other servers in their order; the servers object
  // stays even when it is left empty.
  servers->erase(entry_name);
  return Decision{OutcomeKind::Removed, std::move(contents)};
}

// Writes the new contents of the configuration `file` (the file its path
// stands for, a link followed): folders, the one-time backup at `backup`,
// then a temporary sibling of this run's own renamed over the file, so that
// runs at the same moment never take each other's.
Status write_config(const fs::path& file, const fs::path& backup, const Json& contents,
                    const std::optional<ConfigText>& previous) {
  fs::path parent = file.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Error("cannot create " + path_text(parent), {ec.message()});
  }
  mode_t mode = previous ? previous->mode : kNewConfigMode;
  if (previous) {
    if (Status saved = save_backup_once(backup, previous->text, mode); !saved) {
      return skip_reason("cannot save a backup at " + path_text(backup), saved.error());
    }
  }
  std::string bytes = to_pretty(contents) + "\n";
  if (auto written = write_file_atomically(file, bytes, {.mode = mode}); !written) {
    const WriteFailure& failure = written.failure();
    std::string what = failure.step == WriteFailure::Step::kTemporary
                           ? "cannot write " + path_text(failure.temp)
                           : "cannot replace " + path_text(file);
    return skip_reason(what, make_error(failure.text()));
  }
  return {};
}

// One agent's whole run; an error is the reason of a Skipped outcome.
Result<OutcomeKind> process_agent(const AgentConfig& agent, const std::string& entry_name,
                                  const fs::path& executable, bool remove, bool dry_run) {
  // A linked configuration (dotfiles) is edited where the link points; the
  // link itself is never replaced.
  auto target = config_file_target(agent.path);
  if (!target) return skip_reason("cannot read " + path_text(agent.path), target.error());
  const fs::path& file = *target;
  std::optional<ConfigText> previous;
  Json contents = Json::object();
  if (is_file(file)) {
    auto read = read_config_text(file);
    if (!read) return skip_reason("cannot read " + path_text(agent.path), read.error());
    previous = std::move(read).value();
    if (!is_blank(previous->text)) {
      auto parsed = parse_json(previous->text);
      if (!parsed) {
        return skip_reason("the file is not valid JSON, so it was left alone", parsed.error());
      }
      if (!parsed->is_object()) {
        return make_error("the file does not hold a JSON object, so it was left alone");
      }
      contents = std::move(parsed).value();
    }
  } else if (!agent.may_create || !is_folder(file.parent_path())) {
    return OutcomeKind::NotFound;
  }

  Decision decision;
  if (remove) {
    decision = decide_remove(std::move(contents), agent, entry_name);
  } else {
    auto decided = decide_install(std::move(contents), agent, entry_name, executable);
    if (!decided) return std::move(decided).take_error();
    decision = std::move(decided).value();
  }
  bool changes = decision.kind == OutcomeKind::Added || decision.kind == OutcomeKind::Updated ||
                 decision.kind == OutcomeKind::Removed;
  if (changes && !dry_run) {
    if (Status written = write_config(file, with_suffix(agent.path, ".tessary-backup"),
                                      decision.contents, previous);
        !written) {
      return std::move(written).take_error();
    }
  }
  return decision.kind;
}

}  // namespace

Result<InstallEnv> install_env() {
  InstallEnv env;
  if (auto home = env_var("HOME")) {
    env.home = *home;
  } else if (auto profile = env_var("USERPROFILE")) {
    env.home = *profile;
  } else {
    return make_error("cannot tell where your home folder is (HOME is not set)");
  }
  if (auto app_data = env_var("APPDATA")) env.app_data = fs::path(*app_data);
  env.os = kBuildOs;
  return env;
}

std::vector<AgentConfig> agent_configs(const InstallEnv& env) {
  fs::path config;
  if (env.os == "windows") {
    config = env.app_data ? *env.app_data : env.home / "AppData" / "Roaming";
  } else if (env.os == "macos") {
    config = env.home / "Library" / "Application Support";
  } else {
    config = env.home / ".config";
  }
  return {
      {"Claude Code", env.home / ".claude.json", false, false},
      {"Claude Desktop", config / "Claude" / "claude_desktop_config.json", false, true},
      {"Cursor", env.home / ".cursor" / "mcp.json", false, true},
      {"VS Code", config / "Code" / "User" / "mcp.json", true, true},
  };
}

std::string normalize_agent_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    }
  }
  return out;
}

Result<std::vector<AgentOutcome>> install_agents(const std::string& entry_name,
                                                 const InstallEnv& env, const fs::path& executable,
                                                 const std::optional<std::string>& agent_filter,
                                                 bool remove, bool dry_run) {
  std::vector<AgentConfig> agents = agent_configs(env);
  if (agent_filter) {
    std::string wanted = normalize_agent_name(*agent_filter);
    std::vector<AgentConfig> matching;
    for (auto& agent : agents) {
      if (normalize_agent_name(agent.name) == wanted) matching.push_back(std::move(agent));
    }
    if (matching.empty()) {
      std::string names;
      for (const auto& agent : agent_configs(env)) {
        if (!names.empty()) names += ", ";
        names += agent.name;
      }
      return make_error("unknown agent " + debug_quote(*agent_filter) + "; use one of: " + names);
    }
    agents = std::move(matching);
  }

  std::vector<AgentOutcome> outcomes;
  for (const auto& agent : agents) {
    AgentOutcome outcome{agent.name, agent.path, OutcomeKind::Skipped, {}};
    auto result = process_agent(agent, entry_name, executable, remove, dry_run);
    if (result) {
      outcome.outcome = *result;
    } else {
      outcome.reason = result.error().one_line();
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

}  // namespace nv::install
