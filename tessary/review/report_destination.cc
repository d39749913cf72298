/*
 * Chooses the default reports folder. It walks up from the canonical folder looking for a .git
 * entry, and stops at the first one it finds. When there is none, it looks at the folder's child
 * directories and chooses between a ranked child and the folder itself. One listing from
 * child_folders serves both the repository test and the ranking. Each result carries the anchor
 * and the names below it.
 */
#include "tessary/review/report_destination.h"

#include <optional>
#include <string_view>
#include <system_error>

#include "common/text.h"

namespace nv::tessary {

namespace fs = std::filesystem;

namespace {

bool has_git_entry(const fs::path& folder) {
  std::error_code ec;
  // An entry of any kind counts. An error while checking it counts as absent.
  return fs::exists(folder / ".git", ec);
}

// 0 for an architecture folder, 1 for design, 2 for admin; none otherwise.
std::optional<int> folder_rank(std::string_view name) {
  // The checks run in this order, so a name holding both "design" and "admin" ranks 1.
  if (name.find("architecture") != std::string_view::npos) return 0;
  if (name.find("design") != std::string_view::npos) return 1;
  if (name.find("admin") != std::string_view::npos) return 2;
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> child_folders(const fs::path& folder) {
  std::vector<fs::path> children;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return children;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    // fs::status follows links, so a link to a directory counts. An entry whose status fails is
    // left out.
    if (fs::is_directory(fs::status(it->path(), status_ec)) && !status_ec) {
      children.push_back(it->path());
    }
  }
  return children;
}

ReportDestination default_reports_folder(const fs::path& repository_folder) {
  std::error_code ec;
  fs::path root = fs::canonical(repository_folder, ec);
  // A folder that cannot be made canonical, such as a missing one, is used as given.
  if (ec) root = repository_folder;

  // A relative folder that could not be made canonical stops before the
  // empty path, which would stand for the working folder.
  for (fs::path folder = root; !folder.empty(); folder = folder.parent_path()) {
    if (has_git_entry(folder)) {
      return {folder / "reviews",
              "inside the git repository " + path_text(folder),
              folder,
              {"reviews"}};
    }
    // At the filesystem root, parent_path gives the root itself, so this ends the walk there.
    if (folder == folder.parent_path()) break;
  }

  const std::string root_text = path_text(root);
  const std::vector<fs::path> children = child_folders(root);
  bool holds_repositories = false;
  for (const fs::path& child : children) {
    if (has_git_entry(child)) {
      holds_repositories = true;
      break;
    }
  }
  if (!holds_repositories) {
    return {root / "reviews",
            root_text + " is not in a git repository; reports go in its own reviews folder",
            root,
            {"reviews"}};
  }

  const fs::path* winner = nullptr;
  std::string winner_name;
  int winner_rank = 0;
  for (const fs::path& child : children) {
    if (!child.has_filename()) continue;
    std::string name = unicode_lower(utf8_lossy(child.filename().string()));
    // Hidden folders are never chosen, even when their name matches.
    if (name.empty() || name.starts_with(".")) continue;
    std::optional<int> rank = folder_rank(name);
    if (!rank) continue;
    // The lower rank wins. Between equal ranks the smaller lower-cased name wins: "Design-B" and
    // "design-a" both rank 1, and "design-a" is chosen.
    if (!winner || *rank < winner_rank || (*rank == winner_rank && name < winner_name)) {
      // winner points into children, which is not changed before the return.
      winner = &child;
      winner_name = std::move(name);
      winner_rank = *rank;
    }
  }
  if (winner) {
    return {
        *winner / "reviews",
        root_text + " holds several repositories; reports go in its \"" + winner_name + "\" folder",
        root,
        {winner->filename().string(), "reviews"}};
  }
  return {root / "reviews",
          root_text +
              " holds several repositories and no architecture, design or admin folder; reports "
              "go in its own reviews folder",
          root,
          {"reviews"}};
}

}  // namespace nv::tessary
