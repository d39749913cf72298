#include "tessary/review/change_evidence.h"

#include <algorithm>

#include "common/text.h"
#include "tessary/review/evidence_files.h"
#include "tessary/review/git_runner.h"

namespace nv::tessary {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBinaryMarker = "Binary files";

// What the chosen mode measured, before the untracked files are added.
struct Measured {
  std::string diff;
  std::vector<NameStatus> changes;
  std::vector<std::string> untracked;
};

std::string too_large_error(const std::string& title, size_t bytes) {
  return "The change (" + title + ") is " + std::to_string(bytes / 1024) +
         " KiB; one review takes at most " + std::to_string(kMaxChangeBytes / 1024) +
         " KiB. Review a smaller range, for example with a nearer `base`.";
}

// Range mode: everything from `target` (a ref that is never an option) to
// the working tree. `resolved` is the target's commit when it is known already.
Result<Measured> measure_range(Repository& repository, const std::string& target,
                               std::optional<std::string> resolved, ChangeEvidence& change) {
  if (!resolved) {
    Result<std::string> commit = repository.run({"rev-parse", "--verify", target + "^{commit}"});
    if (!commit) {
      if (commit.error().kind == ErrorKind::kCancelled) return commit.take_error();
      return Error("could not resolve " + target + ": " + commit.error().message);
    }
    resolved = std::move(*commit);
  }
  change.base_commit = git_output_text(std::move(*resolved));

  // The patch and each file's status come from one diff of the tree.
  Result<GitDiff> diff = repository.diff_against(target);
  if (!diff) {
    if (diff.error().kind == ErrorKind::kCancelled) return diff.take_error();
    return Error("could not diff against " + target + ": " + diff.error().message);
  }
  Result<std::vector<std::string>> untracked = repository.untracked();
  if (!untracked) return untracked.take_error();
  return Measured{std::move(diff->patch), std::move(diff->changes), std::move(*untracked)};
}

// Fallback mode: the uncommitted changes when there are any, else the last commit.
Result<Measured> measure_fallback(Repository& repository, ChangeEvidence& change) {
  Result<GitDiff> diff = repository.head_diff();
  if (!diff) return diff.take_error();
  Result<std::vector<std::string>> untracked = repository.untracked();
  if (!untracked) return untracked.take_error();

  if (!is_blank(diff->patch) || !untracked->empty()) {
    change.title = "uncommitted changes";
    return Measured{std::move(diff->patch), std::move(diff->changes), std::move(*untracked)};
  }

  Measured measured;
  Result<std::string> shown =
      repository.run({"show", "--no-color", "--no-ext-diff", "--no-textconv", "--no-renames",
                      "--format=", "HEAD", "--"});
  if (!shown) {
    if (shown.error().kind == ErrorKind::kCancelled) return shown.take_error();
    return Error(no_commit_to_review_error(shown.error().message));
  }
  measured.diff = std::move(*shown);

  Result<std::string> names =
      repository.run({"show", "--name-status", "-z", "--no-renames", "--format=", "HEAD", "--"});
  if (names) measured.changes = parse_name_status(*names);
  Result<std::string> subject = repository.run({"log", "-1", "--format=%s"});
  if (subject) {
    std::string text = git_output_text(std::move(*subject));
    if (!text.empty()) change.subject = std::move(text);
  }
  Result<std::string> parent = repository.run({"rev-parse", "--verify", "HEAD~1"});
  if (parent) change.base_commit = git_output_text(std::move(*parent));
  if (is_cancelled(repository.cancel())) return git_cancelled_error();
  change.title = "the last commit";
  return measured;
}

// The change text grows by the new-file diffs of the untracked files; the
// diffs are cut into one piece per file (each begins with a "diff --git"
// line, which no line of a diff's body can be), and a piece that shows
// "Binary files" is left out. Past the size limit the pieces are only
// counted, so that the size named in the message is exact while memory
// stays bounded.
class UntrackedDiffs {
 public:
  // `diff` receives the pieces kept; `already` is the size of the change
  // text before them.
  UntrackedDiffs(std::string& diff, size_t already) : diff_(diff), size_(already) {}

  void take(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    for (;;) {
      size_t next = pending_.find("\ndiff --git ", start + 1);
      if (next == std::string::npos) break;
      finish(std::string_view(pending_).substr(start, next + 1 - start));
      start = next + 1;
    }
    pending_.erase(0, start);
  }
  // Ends the output; the number of pieces it held.
  size_t end() {
    if (!pending_.empty()) finish(pending_);
    pending_.clear();
    return pieces_;
  }
  // The size of the whole change text with every piece so far.
  size_t size() const { return size_; }

 private:
  void finish(std::string_view piece) {
    ++pieces_;
    if (piece.find(kBinaryMarker) != std::string_view::npos) return;
    size_ += piece.size();
    if (size_ <= kMaxChangeBytes) diff_ += utf8_lossy(piece);
  }

  std::string& diff_;
  std::string pending_;
  size_t size_;
  size_t pieces_ = 0;
};

// All the new-file diffs from one git run: the files go into a temporary
// index of their own as intended additions, and the index's difference from
// the working tree is then exactly their new-file diffs, in path order,
// each as "diff --no-index /dev/null {path}" gives it (the settings below
// keep the two alike). The user's index is never touched. None when it
// cannot be done this way.
std::optional<size_t> diff_untracked_in_one_run(Repository& repository,
                                                const std::vector<const std::string*>& paths,
                                                std::string& diff) {
  std::optional<PrivateIndex> index = PrivateIndex::create();
  if (!index) return std::nullopt;
  // As "--no-index" does: the file's own executable bit, its prefixes, no
  // reordering.
  const GitConfig alike = {{"core.fileMode", "true"},
                           {"core.untrackedCache", "false"},
                           {"diff.relative", "false"},
                           {"diff.orderFile", "/dev/null"}};
  const auto [source_prefix, destination_prefix] = repository.no_index_prefixes();
  std::string listed;
  for (const std::string* path : paths) {
    listed += *path;
    listed += '\0';
  }
  ProcessOutcome added =
      repository.run_with({"--literal-pathspecs", "add", "--intent-to-add",
                           "--pathspec-from-file=-", "--pathspec-file-nul"},
                          index->with({.config = alike, .input = std::move(listed)}));
  if (!added || added.exit().code != 0) return std::nullopt;

  std::string text;
  UntrackedDiffs pieces(text, diff.size());
  ProcessOutcome shown = repository.run_with(
      {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--no-renames",
       "--src-prefix=" + source_prefix, "--dst-prefix=" + destination_prefix},
      index->with(
          {.config = alike, .out_sink = [&](std::string_view bytes) { pieces.take(bytes); }}));
  if (!shown || shown.exit().code != 0) return std::nullopt;
  if (pieces.end() != paths.size()) return std::nullopt;
  diff += text;
  return pieces.size();
}

// Appends the new-file diff of each untracked regular text file small enough
// to be evidence. The files left out here still count as untracked. Returns
// the size of the whole change text, which may be larger than what `diff`
// holds once it is past the limit.
Result<size_t> add_untracked_diffs(Repository& repository, const RepositoryFiles& files,
                                   const std::vector<std::string>& untracked, std::string& diff) {
  std::vector<const std::string*> diffed;
  for (const std::string& path : untracked) {
    // Only a regular file: git would wait forever on a FIFO that no one writes.
    std::optional<uint64_t> size = files.regular_file_size(path);
    if (size && *size <= kMaxEvidenceFileBytes) diffed.push_back(&path);
  }
  if (diffed.empty()) return diff.size();
  if (std::optional<size_t> total = diff_untracked_in_one_run(repository, diffed, diff)) {
    return *total;
  }
  if (is_cancelled(repository.cancel())) return git_cancelled_error();

  // One diff per file, as a last resort.
  UntrackedDiffs pieces(diff, diff.size());
  for (const std::string* path : diffed) {
    Result<std::string> output =
        repository.run({"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--no-index", "--",
                        "/dev/null", *path},
                       1);
    if (!output) {
      if (output.error().kind == ErrorKind::kCancelled) return output.take_error();
      continue;
    }
    pieces.take(*output);
    pieces.end();
  }
  return pieces.size();
}

}  // namespace

Result<ChangeEvidence> change_evidence(const fs::path& folder,
                                       const std::optional<std::string>& base,
                                       const std::optional<std::string>& last_revision,
                                       const CancelToken* cancel) {
  Result<Repository> repository = Repository::open(folder, cancel);
  if (!repository) return repository.take_error();
  return change_evidence(*repository, base, last_revision);
}

Result<ChangeEvidence> change_evidence(Repository& repository,
                                       const std::optional<std::string>& base,
                                       const std::optional<std::string>& last_revision) {
  // The revision's own failures come first, as when it is taken at the
  // start; its digest (a hash of every untracked file) is only worked out
  // once the change is known to fit, unless the mode needs it sooner.
  if (Result<std::string> head = repository.head(); !head) return head.take_error();
  if (Result<bool> dirty = repository.dirty(); !dirty) return dirty.take_error();

  ChangeEvidence change;

  // The mode: a range from the base or from the last reviewed commit, or the fallback.
  std::optional<std::string> target;
  std::optional<std::string> resolved;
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
      // Resolving the commit both tells whether it is still in the
      // repository and gives the range its base.
      Result<std::string> known =
          commit.starts_with('-') ? Result<std::string>(Error(""))
                                  : repository.run({"rev-parse", "--verify", commit + "^{commit}"});
      if (!known && known.error().kind == ErrorKind::kCancelled) return known.take_error();
      Result<std::string> current = known ? repository.revision() : Result<std::string>("");
      if (!current) return current.take_error();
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
        resolved = std::move(*known);
      }
    }
  }

  Result<Measured> measured = target ? measure_range(repository, *target, resolved, change)
                                     : measure_fallback(repository, change);
  if (!measured) return measured.take_error();
  if (target) {
    change.title = from_base ? "all changes since " + *target
                             : "all changes since the last reviewed revision (" +
                                   short_revision(*target) + ")";
  }

  const RepositoryFiles& files = repository.files();
  std::string& diff = measured->diff;
  Result<size_t> size = add_untracked_diffs(repository, files, measured->untracked, diff);
  if (!size) return size.take_error();
  if (is_blank(diff) && measured->untracked.empty()) {
    return Error("There is no change to review (" + change.title + " is empty).");
  }
  if (*size > kMaxChangeBytes) return Error(too_large_error(change.title, *size));
  change.diff = std::move(diff);
  Result<std::string> current = repository.revision();
  if (!current) return current.take_error();
  change.revision = std::move(*current);

  std::vector<std::string> changed;
  std::vector<std::string> deleted;
  for (NameStatus& entry : measured->changes) {
    (entry.status == 'D' ? deleted : changed).push_back(std::move(entry.path));
  }
  changed.insert(changed.end(), measured->untracked.begin(), measured->untracked.end());

  std::vector<std::string> candidate_paths;
  for (std::string& path : changed) {
    if (is_cancelled(repository.cancel())) return git_cancelled_error();
    std::optional<std::string> content = files.read(path);
    if (!content) {
      deleted.push_back(std::move(path));
      continue;
    }
    candidate_paths.push_back(path);
    change.files.push_back(EvidenceFile{std::move(path), std::move(*content), {}});
  }
  if (Status hashed = hash_contents(repository.format(), change.files); !hashed) {
    return hashed.take_error();
  }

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
