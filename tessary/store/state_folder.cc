#include "tessary/store/state_folder.h"

#include <cerrno>

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/text.h"

namespace nv::tessary {

namespace {

std::optional<std::string> non_empty_env(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> state_folder() {
  if (auto home = non_empty_env("TESSARY_MCP_HOME")) return std::filesystem::path(*home);
  if (auto app_data = non_empty_env("APPDATA")) {
    return std::filesystem::path(*app_data) / "tessary-mcp";
  }
  // Without APPDATA (Linux, macOS) the per-user configuration folder stands in
  // for it; the base directory rules ignore a relative XDG_CONFIG_HOME.
  if (auto config = non_empty_env("XDG_CONFIG_HOME"); config && config->front() == '/') {
    return std::filesystem::path(*config) / "tessary-mcp";
  }
  if (auto home = non_empty_env("HOME")) {
    return std::filesystem::path(*home) / ".config" / "tessary-mcp";
  }
  return std::nullopt;
}

Status create_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return make_error(system_error_text(ENOENT));
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (part == partial.root_path() || part == partial.root_name() ||
        part == partial.root_directory()) {
      continue;
    }
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int code = errno;
    struct stat info {};
    if (code == EEXIST && ::stat(partial.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      code = ENOTDIR;  // something other than a folder stands in the way
    }
    return make_error(system_error_text(code));
  }
  return {};
}

}  // namespace nv::tessary
