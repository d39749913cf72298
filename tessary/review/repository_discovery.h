// A guess, made once when the review sync starts, of which of the user's
// Tessary projects live in git repositories around the working folder: a
// project pairs with a repository whose folder has the project's name. The
// pairs are offered to the review-sync targets as not explicit, so they
// never displace a folder that a tool recorded.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace nv::tessary {

// How deep below the working folder repositories are looked for.
inline constexpr unsigned kDiscoveryDepth = 3;

// (project id, repository folder) pairs for the answer of GET "/projects"
// ({"projects": [{"projectId", "name"}, ...]}), in the answer's order, at
// most one per project. The candidates are the nearest repository at or
// above the working folder, then the repositories up to three levels below
// it. Never fails: what cannot be read gives fewer pairs.
std::vector<std::pair<std::string, std::filesystem::path>> discover_project_repositories(
    const Json& answer, const std::filesystem::path& working_folder);

// Appends the repositories below `folder` (depth-first, each level in byte
// order of the names), not entering a repository, a hidden folder or a
// dependency or build folder, and not going deeper than three levels.
void find_nested_repositories(const std::filesystem::path& folder, unsigned depth,
                              std::vector<std::filesystem::path>& list);

}  // namespace nv::tessary
