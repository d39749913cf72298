// The default reports folder of a repository folder, with its reason, and
// the child folders it ranks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tessary/review/report_destination.h"
#include "tests/support/temp_dir.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// A folder counts as a repository here once it holds a ".git" directory.
void make_repository(const fs::path& folder) {
  fs::create_directories(folder / ".git");
}

TEST(ReportDestinationTest, TheNearestGitEntryWins) {
  TempDir dir;
  make_repository(dir / "outer");
  // A worktree or submodule has a ".git" file, which counts as well.
  write_text(dir / "outer" / "inner" / ".git", "gitdir: ../.git/modules/inner\n");
  fs::create_directories(dir / "outer" / "inner" / "src");
  // The link leads into the nested repository, so its case checks that the search starts from
  // where the link points, not from the link's own parent, which is in no repository.
  fs::create_directory_symlink(dir / "outer" / "inner" / "src", dir / "link");

  struct Case {
    fs::path given;
    fs::path repository;
  };
  // Each given folder maps to its nearest enclosing repository: inner wins over outer for
  // everything below inner.
  for (const Case& c :
       {Case{dir / "outer" / "inner" / "src", dir / "outer" / "inner"},
        Case{dir / "link", dir / "outer" / "inner"}, Case{dir / "outer", dir / "outer"}}) {
    SCOPED_TRACE(c.given.string());
    ReportDestination destination = default_reports_folder(c.given);
    EXPECT_EQ(destination.folder, c.repository / "reviews");
    EXPECT_EQ(destination.reason, "inside the git repository " + c.repository.string());
    // The anchor is the repository and below lists the folders beneath it, so anchor joined with
    // below gives folder.
    EXPECT_EQ(destination.anchor, c.repository);
    EXPECT_EQ(destination.below, std::vector<std::string>{"reviews"});
  }
}

TEST(ReportDestinationTest, AFolderOfRepositoriesUsesItsArchitectureDesignOrAdminChild) {
  struct Case {
    const char* name;
    std::vector<std::string> children;  // a trailing "/.git" makes a repository
    std::string chosen;                 // as listed; empty: the folder itself
    std::string reason_name;
  };
  // Child names match ignoring case and as substrings ("sysadmin" counts as admin); architecture
  // ranks before design and design before admin, ties go by byte order, hidden names are skipped,
  // and a matching child may itself be a repository. below keeps the name as listed, while the
  // reason shows it lower-cased.
  std::vector<Case> cases = {
      {"design before admin",
       {"service/.git", "Design-Docs", "admin"},
       "Design-Docs",
       "design-docs"},
      {"architecture first, then byte order",
       {"service/.git", "architecture-b", "design", "architecture-a"},
       "architecture-a",
       "architecture-a"},
      {"hidden names are skipped", {"service/.git", ".design", "sysadmin"}, "sysadmin", "sysadmin"},
      {"a repository may be the winner", {"service/.git", "design/.git"}, "design", "design"},
      {"no matching child", {"service/.git", "web/.git", "docs"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "projects";
    // Each case holds at least one child repository; compare OutsideAnyRepository, where a design
    // child with no repository beside it is not chosen.
    for (const std::string& child : c.children) fs::create_directories(root / child);
    ReportDestination destination = default_reports_folder(root);
    // The writers reach the folder from the canonical folder of repositories.
    EXPECT_EQ(destination.anchor, root);
    const std::vector<std::string> below = c.chosen.empty()
                                               ? std::vector<std::string>{"reviews"}
                                               : std::vector<std::string>{c.chosen, "reviews"};
    EXPECT_EQ(destination.below, below);
    if (c.chosen.empty()) {
      EXPECT_EQ(destination.folder, root / "reviews");
      EXPECT_EQ(destination.reason, root.string() +
                                        " holds several repositories and no architecture, design "
                                        "or admin folder; reports go in its own reviews folder");
    } else {
      EXPECT_EQ(destination.folder, root / c.chosen / "reviews");
      EXPECT_EQ(destination.reason, root.string() +
                                        " holds several repositories; reports go in "
                                        "its \"" +
                                        c.reason_name + "\" folder");
    }
  }
}

TEST(ReportDestinationTest, OutsideAnyRepository) {
  TempDir dir;
  fs::create_directories(dir / "plain" / "design");
  // A missing folder gets the same answer as an existing one, and the plain folder's design child
  // is not chosen.
  for (const fs::path& folder : {dir / "plain", dir / "missing"}) {
    SCOPED_TRACE(folder.string());
    ReportDestination destination = default_reports_folder(folder);
    EXPECT_EQ(destination.folder, folder / "reviews");
    EXPECT_EQ(
        destination.reason,
        folder.string() + " is not in a git repository; reports go in its own reviews folder");
  }
  // Choosing a destination creates nothing on disk.
  EXPECT_FALSE(fs::exists(dir / "plain" / "reviews"));
}

TEST(ReportDestinationTest, ChildFoldersFollowLinksAndLeaveOutFiles) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  write_text(dir / "file", "");
  fs::create_directory_symlink(dir / "b", dir / "to-b");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // A link to a folder counts as a child folder and is listed by the link's own path, not its
  // target; plain files and a dangling link are left out.
  std::vector<fs::path> children = child_folders(dir.path());
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<fs::path>{dir / "a", dir / "b", dir / "to-b"}));
  // A missing folder gives an empty list rather than an error.
  EXPECT_TRUE(child_folders(dir / "missing").empty());
}

}  // namespace
}  // namespace nv::tessary
