#include "tessary/review/project_version.h"

#include <algorithm>

#include <fcntl.h>

#include "common/beneath.h"
#include "common/json.h"
#include "common/regular_file.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace nv::tessary {

namespace fs = std::filesystem;

namespace {

// Larger than any real build file; a larger one is passed over rather than
// read into memory.
constexpr size_t kBuildFileBound = 4 * 1024 * 1024;

// The build file `name` of the open folder `dir_fd` as UTF-8 text, when it is
// a regular file within the bound. A link counts as missing: it could lead
// out of the repository.
std::optional<std::string> read_utf8(int dir_fd, const char* name) {
  UniqueFd fd(open_beneath(dir_fd, name));
  if (fd.get() < 0) return std::nullopt;
  Result<std::string> text = read_open_regular_file(fd.get(), kBuildFileBound);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The project's own <version>: a <parent> block names the parent's version,
// so every such block is cut out first. A property reference ("${...}") is
// not a version.
std::optional<std::string> pom_version(std::string text) {
  constexpr std::string_view kOpen = "<parent>", kClose = "</parent>";
  while (true) {
    size_t open = text.find(kOpen);
    size_t close = text.find(kClose);
    if (open == std::string::npos || close == std::string::npos || close < open) break;
    text.erase(open, close + kClose.size() - open);
  }
  constexpr std::string_view kVersion = "<version>";
  size_t start = text.find(kVersion);
  if (start == std::string::npos) return std::nullopt;
  start += kVersion.size();
  size_t end = text.find("</version>", start);
  if (end == std::string::npos) return std::nullopt;
  std::string_view value = trim(std::string_view(text).substr(start, end - start));
  if (value.empty() || value.find("${") != std::string_view::npos) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> package_json_version(std::string_view text) {
  Result<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const std::string* version = string_member(*parsed, "version");
  if (!version) return std::nullopt;
  return *version;
}

std::string_view strip_quotes(std::string_view value) {
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
  return value;
}

}  // namespace

std::optional<std::string> toml_section_value(std::string_view text,
                                              const std::vector<std::string_view>& sections) {
  constexpr std::string_view kKey = "version";
  bool inside = false;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (line.size() > 1 && line.starts_with('[') && line.ends_with(']')) {
      std::string_view name = trim(line.substr(1, line.size() - 2));
      inside = std::find(sections.begin(), sections.end(), name) != sections.end();
      continue;
    }
    if (!inside || !line.starts_with(kKey)) continue;
    // "version.workspace = true" or "versions = ..." is another key.
    std::string_view rest = trim(line.substr(kKey.size()));
    if (!rest.starts_with('=')) continue;
    std::string_view value = strip_quotes(trim(rest.substr(1)));
    if (!value.empty() && !value.starts_with('{')) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> detect_project_version(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  if (auto text = read_utf8(dir.get(), "pom.xml")) {
    if (auto version = pom_version(std::move(*text))) return std::pair{*version, "pom.xml"};
  }
  if (auto text = read_utf8(dir.get(), "package.json")) {
    if (auto version = package_json_version(*text)) return std::pair{*version, "package.json"};
  }
  if (auto text = read_utf8(dir.get(), "Cargo.toml")) {
    if (auto version = toml_section_value(*text, {"package"})) {
      return std::pair{*version, "Cargo.toml"};
    }
  }
  if (auto text = read_utf8(dir.get(), "pyproject.toml")) {
    if (auto version = toml_section_value(*text, {"project", "tool.poetry"})) {
      return std::pair{*version, "pyproject.toml"};
    }
  }
  return std::nullopt;
}

}  // namespace nv::tessary
