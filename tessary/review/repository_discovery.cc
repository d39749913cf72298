/*
 * Pairs Tessary projects with git repositories near a working folder by matching each project's
 * name against repository folder names. discover_project_repositories first gathers candidates:
 * the nearest repository at or above the canonical working folder, then those
 * find_nested_repositories finds below it. It then walks the answer's projects in order, giving
 * each the first candidate whose last folder name matches. Malformed entries and unreadable
 * folders only mean fewer pairs.
 */
#include "tessary/review/repository_discovery.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/text.h"
#include "tessary/review/report_destination.h"

namespace nv::tessary {

namespace {

namespace fs = std::filesystem;

// Besides these names, any folder whose name starts with "." is skipped, ".git" among them.
constexpr std::array<std::string_view, 8> kDiscoverySkippedFolders = {
    "dist", "venv", "build", "target", "vendor", "__pycache__", "node_modules", "site-packages"};

bool is_skipped_folder(const std::string& name) {
  return name.starts_with('.') ||
         std::find(kDiscoverySkippedFolders.begin(), kDiscoverySkippedFolders.end(), name) !=
             kDiscoverySkippedFolders.end();
}

// A folder holding a ".git" entry, file or folder (a link counts when its
// target exists).
bool is_repository(const fs::path& folder) {
  std::error_code ec;
  // The error-code form makes an unreadable folder count as no repository instead of throwing.
  return fs::exists(folder / ".git", ec);
}

std::optional<std::pair<std::string, fs::path>> pair_projects_with_repositories(
    const Json& element, const std::vector<fs::path>& repositories) {
  if (!element.is_object()) return std::nullopt;
  const std::string* id = string_member(element, "projectId");
  const std::string* name = string_member(element, "name");
  if (!id || !name) return std::nullopt;
  // Only the project name is trimmed; both sides are lowered, so the name " App " matches the
  // folder "app" or "APP".
  std::string wanted = unicode_lower(trim(*name));
  for (const fs::path& folder : repositories) {
    fs::path last = folder.filename();
    // The filesystem root has an empty filename and can match nothing.
    if (last.empty()) continue;
    // The first match in list order wins, so the ancestor repository beats a nested one with the
    // same name.
    if (unicode_lower(utf8_lossy(last.native())) == wanted) return std::pair(*id, folder);
  }
  return std::nullopt;
}

}  // namespace

void find_nested_repositories(const fs::path& folder, unsigned depth, std::vector<fs::path>& list) {
  // Depth 0 lists the root's children, so with kDiscoveryDepth 3 the children at depths 0, 1 and 2
  // are checked.
  if (depth >= kDiscoveryDepth) return;
  std::vector<fs::path> children = child_folders(folder);
  // Sorting by name bytes keeps the order independent of the directory listing.
  std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const fs::path& child : children) {
    if (is_skipped_folder(child.filename().native())) continue;
    // A repository is recorded but not entered, so repositories inside it are never found.
    if (is_repository(child)) {
      list.push_back(child);
    } else {
      find_nested_repositories(child, depth + 1, list);
    }
  }
}

std::vector<std::pair<std::string, fs::path>> discover_project_repositories(
    const Json& answer, const fs::path& working_folder) {
  std::vector<std::pair<std::string, fs::path>> pairs;
  if (!answer.is_object()) return pairs;
  auto projects = answer.find("projects");
  if (projects == answer.end() || !projects->is_array()) return pairs;

  std::error_code ec;
  fs::path root = fs::canonical(working_folder, ec);
  // When the path cannot be resolved, the folder is used as given.
  if (ec) root = working_folder;

  std::vector<fs::path> repositories;
  // The nearest repository at or above the root comes first.
  for (fs::path folder = root; !folder.empty();) {
    if (is_repository(folder)) {
      repositories.push_back(folder);
      break;
    }
    fs::path parent = folder.parent_path();
    // At the filesystem root the parent equals the folder. A relative path ends instead when the
    // parent becomes empty.
    if (parent == folder) break;
    folder = std::move(parent);
  }
  // Only folders below the root are searched, so no repository is listed twice.
  find_nested_repositories(root, 0, repositories);

  for (const Json& element : *projects) {
    if (auto pair = pair_projects_with_repositories(element, repositories)) {
      pairs.push_back(std::move(*pair));
    }
  }
  return pairs;
}

}  // namespace nv::tessary
