// The revision of a working tree and the text of its uncommitted change,
// computed step by step with plain git commands the way they are defined,
// for tests that compare the implementation with them. Only for plain test
// repositories: these runs obey the repository's configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/git_repo.h"

namespace nv::test {

// One git run in the repository, whatever its exit code.
struct GitRun {
  int code = -1;
  std::string out;
};
GitRun run_git_in(const GitRepo& repo, const std::vector<std::string>& args,
                  const std::optional<std::string>& input = std::nullopt);

// HEAD when "status --porcelain" lists nothing; otherwise HEAD, "+dirty."
// and the first 8 digits of the object hash of: the diff from HEAD, then a
// line "untracked {path} {hash}" for each untracked path without a line feed,
// sorted by bytes, the hashes from one "hash-object --no-filters
// --stdin-paths" run (no lines when that run fails).
std::string reference_revision(const GitRepo& repo);

// The diff from HEAD, then, for each untracked path in git's order that is a
// regular file of at most `max_bytes`, the output of "diff --no-index --
// /dev/null {path}" unless it says "Binary files".
std::string reference_uncommitted_diff(const GitRepo& repo, uint64_t max_bytes);

}  // namespace nv::test
