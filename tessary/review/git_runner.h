// Everything the evaluate tool learns about a repository it learns from the
// `git` program, run as a child process: this is that layer. It runs git in a
// folder, finds the repository's top folder, lists untracked files, hashes
// files as git does, splits git's outputs and states the revision of the
// working tree (the HEAD commit, plus a short digest of the difference when
// the tree is dirty).
//
// A repository is outside input: its own configuration could make git start
// programs (an fsmonitor, hooks, text conversion and external diff drivers,
// signature checks) or take the user's index lock. Every git run of ours
// therefore has the safe form: no optional locks, no fsmonitor, no hooks, no
// signature display, and text conversion and external diff are turned off
// by each diff run's own options. Repository (repository.h) also turns off
// the content filters the repository names.
//
// Every operation blocks the calling thread until git has finished. Git's
// bytes are decoded as UTF-8, each invalid sequence becoming U+FFFD. An
// optional cancellation token, when cancelled, kills the running git and
// fails the operation with kGitCancelled (of kind kCancelled).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancellation.h"
#include "common/result.h"
#include "common/subprocess.h"

namespace nv::tessary {

// The error text of an operation whose token was cancelled.
inline constexpr std::string_view kGitCancelled = "the git run was cancelled";

// The error of such an operation.
inline Error git_cancelled_error() {
  return Error(ErrorKind::kCancelled, std::string(kGitCancelled));
}

// One entry of git's "--name-status -z" output.
struct NameStatus {
  char status = 0;   // the first character of the status field: 'A', 'M', 'D', 'T'...
  std::string path;  // repository-relative, "/" separators, as git prints it
  bool operator==(const NameStatus&) const = default;
};

// Configuration a git run takes over the repository's own: (key, value).
using GitConfig = std::vector<std::pair<std::string, std::string>>;

// How one git run is made besides its arguments.
struct GitOptions {
  // Configuration on top of the safe form's own.
  GitConfig config;
  // Standard input; none: empty.
  std::optional<std::string> input;
  // Further environment variables (GIT_INDEX_FILE, say).
  std::vector<std::pair<std::string, std::string>> env;
  // When set, standard output is handed to it as it arrives (see ProcessRun).
  std::function<void(std::string_view)> out_sink;
  const CancelToken* cancel = nullptr;
};

// Starts git in the safe form with "-C", folder, then args (each one
// argument, never through a shell), and returns how it ended.
ProcessOutcome run_git_process(const std::filesystem::path& folder,
                               const std::vector<std::string>& args, GitOptions options);

// The result of a run as run_git gives it.
Result<std::string> git_run_result(ProcessOutcome outcome,
                                   std::optional<int> extra_success_code = std::nullopt);

// Runs git in the safe form with "-C", folder, then args (each one argument,
// never through a shell; standard input empty). Success, when git exits with 0 or with
// `extra_success_code`: its whole standard output, untrimmed. Otherwise the
// error is git's standard error, trimmed (possibly empty); "could not run git:
// {reason}" when git could not be started or waited for.
Result<std::string> run_git(const std::filesystem::path& folder,
                            const std::vector<std::string>& args,
                            std::optional<int> extra_success_code = std::nullopt,
                            const CancelToken* cancel = nullptr);

// The top folder of the repository that holds `folder`. Any failure gives
// "{folder} is not inside a git repository, so there is no change to review."
Result<std::filesystem::path> repository_root(const std::filesystem::path& folder,
                                              const CancelToken* cancel = nullptr);

// The untracked, not ignored files below `root`, in git's order.
Result<std::vector<std::string>> untracked_files(const std::filesystem::path& root,
                                                 const CancelToken* cancel = nullptr);

// Git's object hash of each path (relative to `root`, read beneath it
// without following a link; only regular files), in the order of the paths,
// as "git hash-object --no-filters" gives it. No paths: an empty list
// without running git. Fails naming the first path that cannot be hashed.
Result<std::vector<std::string>> hash_files(const std::filesystem::path& root,
                                            const std::vector<std::string>& paths,
                                            const CancelToken* cancel = nullptr);

// The entries of a "--name-status -z" output, in git's order; a lone last
// field is ignored.
std::vector<NameStatus> parse_name_status(std::string_view text);

// The lines of a text: split at "\n", a "\r" before it dropped with it; a
// last line without "\n" counts, the empty piece after a final "\n" does not.
std::vector<std::string> output_lines(std::string_view text);

// The text without leading and trailing Unicode white space.
std::string git_output_text(std::string text);

// The part of a revision before its first "+", cut to 10 characters.
std::string short_revision(std::string_view revision);

// The first `count` characters (not bytes) of a UTF-8 text; all of it when shorter.
std::string first_characters(std::string_view text, size_t count);

// "{folder} is not inside a git repository, so there is no change to review."
std::string not_inside_error(const std::filesystem::path& folder);

// "there are no uncommitted changes and no commit to review: {git_error}"
std::string no_commit_to_review_error(std::string_view git_error);

// The revision of the working tree of the repository that holds `folder`:
// the HEAD commit when the tree is clean, else "{head}+dirty.{digest}", the
// digest changing with the tracked differences, the set of untracked paths
// and their contents.
Result<std::string> revision_fingerprint(const std::filesystem::path& folder,
                                         const CancelToken* cancel = nullptr);

}  // namespace nv::tessary
