// Where a repository's review reports go when the caller names no folder:
// the "reviews" folder of the enclosing git repository, or, for a folder
// that holds several repositories, of its architecture, design or admin
// child; with the sentence that tells the user why.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nv::tessary {

struct ReportDestination {
  // The reports folder, without the review-kind subfolder.
  std::filesystem::path folder;
  // One of:
  //   "inside the git repository {}"
  //   "{} holds several repositories; reports go in its \"{}\" folder"
  //   "{} holds several repositories and no architecture, design or admin
  //    folder; reports go in its own reviews folder"
  //   "{} is not in a git repository; reports go in its own reviews folder"
  std::string reason;
  // `folder` as writers reach it: the folder the search settled on (the
  // repository top, or the folder asked about; canonical unless the folder
  // asked about could not be made so), and the names from it down to
  // `folder`. Each of those names must be a real folder beneath the anchor:
  // a clone may carry a "reviews" link to anywhere.
  std::filesystem::path anchor;
  std::vector<std::string> below;

  bool operator==(const ReportDestination&) const = default;
};

// The default reports folder of `repository_folder` (made canonical when it
// can be): "reviews" in the nearest folder at or above it that has a ".git"
// entry (folder or file); else, when a child folder has one, "reviews" in
// the child whose lower-cased name contains "architecture", else "design",
// else "admin" (the smallest name in byte order among equals), or in the
// folder itself. Never fails and creates nothing.
ReportDestination default_reports_folder(const std::filesystem::path& repository_folder);

// The entries of `folder` that are directories (links followed), joined to
// it, in listing order. What cannot be read is left out.
std::vector<std::filesystem::path> child_folders(const std::filesystem::path& folder);

}  // namespace nv::tessary
