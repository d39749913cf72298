#include "tessary/review/change_evidence.h"

#include <algorithm>

#include "common/text.h"
#include "tessary/review/evidence_files.h"
#include "tessary/review/git_runner.h"

namespace nv::tessary {

namespace fs = std::filesystem;

namespace {

// What the chosen mode measured, before the untracked files are added.
struct Measured {
  std::string diff;
  std::vector<NameStatus> changes;
  std::vector<std::string> untracked;
};

// Range mode: everything from `target` (a ref that is never an option) to
// the working tree.
Result<Measured> measure_range(const fs::path& root, const std::string& target,
                               ChangeEvidence& change, const CancelToken* cancel) {
  Result<std::string> resolved =
      run_git(root, {"rev-parse", "--verify", target + "^{commit}"}, std::nullopt, cancel);
  if (is_cancelled(cancel)) return git_cancelled_error();
  if (!resolved) return Error("could not resolve " + target + ": " + resolved.error().message);
  change.base_commit = git_output_text(std::move(*resolved));

  Measured measured;
  Result<std::string> diff =
      run_git(root, {"diff", "--no-color", "--no-ext-diff", "--no-renames", target, "--"},
              std::nullopt, cancel);
  if (is_cancelled(cancel)) return git_cancelled_error();
  if (!diff) return Error("could not diff against " + target + ": " + diff.error().message);
  measured.diff = std::move(*diff);

  Result<std::string> names = run_git(
      root, {"diff", "--name-status", "-z", "--no-renames", target, "--"}, std::nullopt, cancel);
  if (!names) return names.take_error();
  measured.changes = parse_name_status(*names);

  Result<std::vector<std::string>> untracked = untracked_files(root, cancel);
  if (!untracked) return untracked.take_error();
  measured.untracked = std::move(*untracked);
  return measured;
}

// Fallback mode: the uncommitted changes when there are any, else the last commit.
Result<Measured> measure_fallback(const fs::path& root, ChangeEvidence& change,
                                  const CancelToken* cancel) {
  Measured measured;
  Result<std::string> diff =
      run_git(root, {"diff", "--no-color", "--no-ext-diff", "--no-renames", "HEAD", "--"},
              std::nullopt, cancel);
  if (is_cancelled(cancel)) return git_cancelled_error();
  if (diff) measured.diff = std::move(*diff);
  Result<std::vector<std::string>> untracked = untracked_files(root, cancel);
  if (!untracked) return untracked.take_error();

  if (!is_blank(measured.diff) || !untracked->empty()) {
    Result<std::string> names = run_git(
        root, {"diff", "--name-status", "-z", "--no-renames", "HEAD", "--"}, std::nullopt, cancel);
    if (is_cancelled(cancel)) return git_cancelled_error();
    if (names) measured.changes = parse_name_status(*names);
    change.title = "uncommitted changes";
    untracked = untracked_files(root, cancel);
    if (!untracked) return untracked.take_error();
    measured.untracked = std::move(*untracked);
    return measured;
  }

  Result<std::string> shown = run_git(
      root, {"show", "--no-color", "--no-ext-diff", "--no-renames", "--format=", "HEAD", "--"},
      std::nullopt, cancel);
  if (is_cancelled(cancel)) return git_cancelled_error();
  if (!shown) return Error(no_commit_to_review_error(shown.error().message));
  measured.diff = std::move(*shown);

  Result<std::string> names =
      run_git(root, {"show", "--name-status", "-z", "--no-renames", "--format=", "HEAD", "--"},
              std::nullopt, cancel);
  if (names) measured.changes = parse_name_status(*names);
  Result<std::string> subject = run_git(root, {"log", "-1", "--format=%s"}, std::nullopt, cancel);
  if (subject) {
    std::string text = git_output_text(std::move(*subject));
    if (!text.empty()) change.subject = std::move(text);
  }
  Result<std::string> parent =
      run_git(root, {"rev-parse", "--verify", "HEAD~1"}, std::nullopt, cancel);
  if (parent) change.base_commit = git_output_text(std::move(*parent));
  if (is_cancelled(cancel)) return git_cancelled_error();
  change.title = "the last commit";
  return measured;
}

// Appends the new-file diff of each untracked regular text file small enough
// to be evidence. The files left out here still count as untracked.
Status add_untracked_diffs(const fs::path& root, const RepositoryFiles& files,
                           const std::vector<std::string>& untracked, std::string& diff,
                           const CancelToken* cancel) {
  for (const std::string& path : untracked) {
    // Only a regular file: git would wait forever on a FIFO that no one writes.
    std::optional<uint64_t> size = files.regular_file_size(path);
    if (!size || *size > kMaxEvidenceFileBytes) continue;
    Result<std::string> output = run_git(
        root, {"diff", "--no-color", "--no-ext-diff", "--no-index", "--", "/dev/null", path}, 1,
        cancel);
    if (is_cancelled(cancel)) return git_cancelled_error();
    if (!output || output->find("Binary files") != std::string::npos) continue;
    diff += *output;
  }
  return {};
}

}  // namespace

Result<ChangeEvidence> change_evidence(const fs::path& folder,
                                       const std::optional<std::string>& base,
                                       const std::optional<std::string>& last_revision,
                                       const CancelToken* cancel) {
  Result<fs::path> root_result = repository_root(folder, cancel);
  if (!root_result) return root_result.take_error();
  const fs::path& root = *root_result;
  Result<std::string> current = root_revision_fingerprint(root, cancel);
  if (!current) return current.take_error();

  ChangeEvidence change;
  change.revision = *current;

  // The mode: a range from the base or from the last reviewed commit, or the fallback.
  std::optional<std::string> target;
  bool from_base = false;
  if (base && !is_blank(*base)) {
    target = std::string(trim(*base));
    // An option would change what git does; a ref never starts with "-".
    if (target->starts_with('-')) {
      return Error("base must be a git ref (a branch, tag, or commit), not an option.");
    }
    from_base = true;
  } else if (last_revision) {
    std::string commit = last_revision->substr(0, last_revision->find('+'));
    if (!commit.empty()) {
      bool known =
          !commit.starts_with('-') &&
          run_git(root, {"cat-file", "-e", commit + "^{commit}"}, std::nullopt, cancel).ok();
      if (is_cancelled(cancel)) return git_cancelled_error();
      if (!known) {
        change.note = "The revision the evidence reflects (" + first_characters(commit, 12) +
                      ") is not in this repository, so history was rewritten. The evidence was "
                      "reconciled with the files as they are now, and this review covers the "
                      "uncommitted changes or the last commit.";
        change.history_rewritten = true;
      } else if (*last_revision == *current) {
        return Error("Nothing has changed since the last reviewed revision (" +
                     short_revision(*current) + ").");
      } else {
        target = std::move(commit);
      }
    }
  }

  Result<Measured> measured = target ? measure_range(root, *target, change, cancel)
                                     : measure_fallback(root, change, cancel);
  if (!measured) return measured.take_error();
  if (target) {
    change.title = from_base ? "all changes since " + *target
                             : "all changes since the last reviewed revision (" +
                                   short_revision(*target) + ")";
  }

  RepositoryFiles files(root);
  std::string& diff = measured->diff;
  Status added = add_untracked_diffs(root, files, measured->untracked, diff, cancel);
  if (!added) return added.take_error();
  if (is_blank(diff) && measured->untracked.empty()) {
    return Error("There is no change to review (" + change.title + " is empty).");
  }
  if (diff.size() > kMaxChangeBytes) {
    return Error("The change (" + change.title + ") is " + std::to_string(diff.size() / 1024) +
                 " KiB; one review takes at most " + std::to_string(kMaxChangeBytes / 1024) +
                 " KiB. Review a smaller range, for example with a nearer `base`.");
  }
  change.diff = std::move(diff);

  std::vector<std::string> changed;
  std::vector<std::string> deleted;
  for (NameStatus& entry : measured->changes) {
    (entry.status == 'D' ? deleted : changed).push_back(std::move(entry.path));
  }
  changed.insert(changed.end(), measured->untracked.begin(), measured->untracked.end());

  std::vector<std::string> candidate_paths;
  for (std::string& path : changed) {
    if (is_cancelled(cancel)) return git_cancelled_error();
    std::optional<std::string> content = files.read(path);
    if (!content) {
      deleted.push_back(std::move(path));
      continue;
    }
    candidate_paths.push_back(path);
    change.files.push_back(EvidenceFile{std::move(path), std::move(*content), {}});
  }
  Result<std::vector<std::string>> hashes = hash_files(root, candidate_paths, cancel);
  if (!hashes) return hashes.take_error();
  for (size_t i = 0; i < change.files.size(); ++i) change.files[i].hash = std::move((*hashes)[i]);

  std::sort(candidate_paths.begin(), candidate_paths.end());
  std::erase_if(deleted, [&](const std::string& path) {
    return std::binary_search(candidate_paths.begin(), candidate_paths.end(), path);
  });
  std::sort(deleted.begin(), deleted.end());
  deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
  change.deleted = std::move(deleted);
  return change;
}

}  // namespace nv::tessary
