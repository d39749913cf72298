// The change an intermediate review looks at, gathered from the repository:
// its unified diff, a title saying what it covers, the changed files with
// their current content and hash, and the paths the service should drop.
// The change is measured from the `base` the user names, else from the
// revision the service's evidence last reflected (unless history was
// rewritten since), else from HEAD when the tree has uncommitted changes;
// otherwise it is the last commit itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/cancellation.h"
#include "common/result.h"
#include "tessary/review/evidence_file.h"
#include "tessary/review/repository.h"

namespace nv::tessary {

// The largest change text one review takes, in bytes.
inline constexpr size_t kMaxChangeBytes = 524288;

struct ChangeEvidence {
  // Git's unified diff, then the new-file diffs of the untracked text files.
  std::string diff;
  // "uncommitted changes", "the last commit", "all changes since {base}" or
  // "all changes since the last reviewed revision ({short revision})".
  std::string title;
  // The working tree's revision, taken at the start.
  std::string revision;
  // Every changed or untracked file readable as evidence, in change order.
  std::vector<EvidenceFile> files;
  // Deleted paths and changed paths that cannot be read as evidence, never a
  // path of `files`; sorted by bytes, without duplicates.
  std::vector<std::string> deleted;
  // The last commit's subject line (last-commit case only).
  std::optional<std::string> subject;
  // The commit the change is measured from; the parent in the last-commit case.
  std::optional<std::string> base_commit;
  // Present only when the last reviewed revision is no longer in the repository.
  std::optional<std::string> note;
  bool history_rewritten = false;
};

// Gathers the change of the repository that holds `folder`. `base` is the
// user's argument, untrimmed; `last_revision` the revision the service's
// evidence reflects. Fails, with a text for the user, when there is nothing
// to review, when the change is larger than kMaxChangeBytes, or when git does.
Result<ChangeEvidence> change_evidence(const std::filesystem::path& folder,
                                       const std::optional<std::string>& base,
                                       const std::optional<std::string>& last_revision,
                                       const CancelToken* cancel = nullptr);
// The same with the facts of a repository the call has already opened. When
// the change is certainly over kMaxChangeBytes before the untracked files'
// diffs are run, the size it names is the least the change comes to.
Result<ChangeEvidence> change_evidence(Repository& repository,
                                       const std::optional<std::string>& base,
                                       const std::optional<std::string>& last_revision);

}  // namespace nv::tessary
