// One call's view of the repository it works on: found once (its top folder,
// object format and HEAD), and each git fact asked of git once and then
// reused by every step that needs it (the status, the difference from HEAD,
// the untracked and tracked files, the revision). The facts are those of
// the moment each was first asked for; a call is short and one picture of
// the tree keeps its steps consistent with each other.
//
// Every git run goes through the safe form of git_runner.h, and in addition
// turns off the content filters the repository's configuration names, so
// that reading the working tree never starts a program the repository chose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancellation.h"
#include "common/private_folder.h"
#include "common/result.h"
#include "tessary/review/git_object_hash.h"
#include "tessary/review/git_runner.h"
#include "tessary/review/repository_files.h"

namespace nv::tessary {

// A difference as git gives it: the unified diff and, from the same run,
// each file's status.
struct GitDiff {
  std::string patch;
  std::vector<NameStatus> changes;
};

// An index file of our own in a private folder, for git runs that must
// never touch the user's index; removed with its folder.
class PrivateIndex {
 public:
  // None when the folder cannot be made.
  static std::optional<PrivateIndex> create();

  // The file; it does not exist until something writes it.
  const std::filesystem::path& file() const { return file_; }
  // `options` with the run pointed at this index. A split index would write
  // its shared part beside the user's index, so it is turned off.
  GitOptions with(GitOptions options) const;

 private:
  explicit PrivateIndex(PrivateFolder folder)
      : folder_(std::move(folder)), file_(folder_.path() / "index") {}
  PrivateFolder folder_;
  std::filesystem::path file_;
};

class Repository {
 public:
  // Finds the repository that holds `folder`. Fails with the not-inside
  // message of repository_root (or as cancelled). A repository without
  // commits opens; its head() fails.
  static Result<Repository> open(const std::filesystem::path& folder,
                                 const CancelToken* cancel = nullptr);

  Repository(Repository&&) = default;
  Repository& operator=(Repository&&) = default;

  const std::filesystem::path& root() const { return root_; }
  ObjectFormat format() const { return format_; }
  const CancelToken* cancel() const { return cancel_; }
  // The files beneath the top folder, which is held open.
  const RepositoryFiles& files() const { return files_; }

  // git in the top folder, in the safe form and with the repository's
  // content filters turned off. As run_git.
  Result<std::string> run(const std::vector<std::string>& args,
                          std::optional<int> extra_success_code = std::nullopt);
  // The same with further options; the call's cancellation applies.
  ProcessOutcome run_with(const std::vector<std::string>& args, GitOptions options);
  // The prefixes "git diff --no-index" gives paths under the repository's
  // settings: "a/" and "b/", "1/" and "2/" with diff.mnemonicPrefix, none
  // with diff.noprefix.
  std::pair<std::string, std::string> no_index_prefixes();

  // The HEAD commit; "the repository has no commits yet" without one.
  Result<std::string> head() const;
  // Whether "git status --porcelain" would list anything.
  Result<bool> dirty();
  // The untracked, not ignored files, in git's order ("ls-files --others
  // --exclude-standard").
  Result<std::vector<std::string>> untracked();
  // The tracked files ("ls-files --cached"), in git's order; the texts live
  // as long as the repository.
  Result<std::vector<std::string_view>> tracked();
  // The working tree against HEAD; empty when git cannot give it.
  Result<GitDiff> head_diff();
  // The working tree against `target` (a ref that is not an option); git's
  // error text when it cannot.
  Result<GitDiff> diff_against(const std::string& target);
  // The revision of the working tree (see revision_fingerprint).
  Result<std::string> revision();
  // The object hash of a repository-relative file, read beneath the top
  // folder without following a link, only when it is a regular file.
  Result<std::string> hash_file(std::string_view path);

 private:
  Repository() = default;
  Status load_filters();
  Status read_settings(const std::filesystem::path& folder, bool top,
                       std::set<std::string>& drivers);
  // "ls-files -s -z" in `folder`.
  Result<std::string> stage_listing(const std::filesystem::path& folder);
  // git's porcelain diff refreshes the index it reads and writes it back,
  // taking index.lock, whatever --no-optional-locks says: it is given a
  // private copy of the index, so the user's is neither locked nor rewritten.
  ProcessOutcome run_on_index_copy(const std::vector<std::string>& args);
  // A diff of the working tree against `target`, patch and status in one.
  std::vector<std::string> diff_args(const std::string& target) const;
  Status load_status();

  // Checked-out submodules whose filters are gathered, at most.
  static constexpr size_t kMaxSubmodules = 256;

  std::filesystem::path root_;
  std::filesystem::path index_file_;  // absolute; empty when unknown
  RepositoryFiles files_{std::filesystem::path()};
  ObjectFormat format_ = ObjectFormat::kSha1;
  const CancelToken* cancel_ = nullptr;
  Result<std::string> head_ = Error("");
  // "-c" pairs that turn the configured content filters off.
  std::optional<std::vector<std::pair<std::string, std::string>>> filters_;
  bool untracked_hidden_ = false;  // status.showUntrackedFiles is "no"
  // Checked-out submodules are not looked into (see load_filters).
  bool submodules_unseen_ = false;
  bool no_prefix_ = false;        // diff.noprefix
  bool mnemonic_prefix_ = false;  // diff.mnemonicPrefix
  // "ls-files -s" of the top folder, the tracked files with their modes,
  // when the submodules were looked for.
  std::optional<std::string> staged_;

  std::optional<Status> status_;
  bool tracked_changes_ = false;
  std::vector<std::string> untracked_;
  std::string tracked_listing_;
  std::optional<GitDiff> head_diff_;
  std::optional<Result<std::string>> revision_;
};

// The revision of the working tree from the facts of `repository`: its HEAD
// when the tree is clean, else "{head}+dirty.{digest}", the digest being the
// first 8 digits of the object hash of the difference from HEAD followed by
// one line "untracked {path} {hash}" per untracked regular file (by the
// bytes of the paths; a path with a line feed, and what is not a regular
// file, gives no line).
Result<std::string> repository_revision(Repository& repository);

}  // namespace nv::tessary
