/*
 * Runs git as a child process and turns each run's outcome into a result. run_git_process builds
 * the argument list and an environment that adds the safe configuration, then the caller's, after
 * any GIT_CONFIG_* pairs the user's environment already numbers. git_run_result maps the outcome
 * to standard output, trimmed standard error or the cancellation error, and run_git joins the two
 * for callers with no input or sink. The remaining functions build on run_git or on Repository, or
 * split and trim git's text.
 */
#include "tessary/review/git_runner.h"

#include <algorithm>

#include <cstdlib>

#include "common/subprocess.h"
#include "common/text.h"
#include "tessary/review/repository.h"

namespace nv::tessary {

namespace fs = std::filesystem;

namespace {

// What every git run of ours sets over the repository's configuration:
// nothing a repository configures may start a program or take the user's
// locks while we only read.
constexpr std::pair<const char*, const char*> kSafeConfig[] = {
    {"core.fsmonitor", "false"},      // a configured fsmonitor is a program
    {"core.hooksPath", "/dev/null"},  // no hook (post-index-change and the rest) is found
    {"log.showSignature", "false"},   // no gpg run for "log" and "show"
};

// The configuration goes through the environment (GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_n, GIT_CONFIG_VALUE_n) rather than "-c": a key may hold "="
// (a filter driver's name can), which "-c key=value" cannot carry. Pairs the
// user's environment already gives keep their numbers.
std::vector<std::pair<std::string, std::string>> config_environment(const GitConfig& config) {
  // Our pairs are numbered after the user's own. With GIT_CONFIG_COUNT=2, ours become KEY_2, KEY_3
  // and so on. A count that is empty, not all digits, or 1000000 or more is ignored, and numbering
  // starts at 0.
  size_t first = 0;
  if (std::optional<std::string> count = env_var("GIT_CONFIG_COUNT")) {
    char* end = nullptr;
    unsigned long value = std::strtoul(count->c_str(), &end, 10);
    if (end && *end == '\0' && !count->empty() && value < 1000000) first = value;
  }
  std::vector<std::pair<std::string, std::string>> env;
  size_t n = first;
  auto add = [&](std::string key, std::string value) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(n), std::move(key));
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(n), std::move(value));
    ++n;
  };
  // The safe pairs go first and the caller's after them. For a single-valued key, git uses the
  // last value it reads.
  for (const auto& [key, value] : kSafeConfig) add(key, value);
  for (const auto& [key, value] : config) add(key, value);
  // The count is written last so it covers every pair. For example, 2 user pairs, 3 safe ones and
  // 1 caller pair give a count of 6.
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(n));
  return env;
}

}  // namespace

ProcessOutcome run_git_process(const fs::path& folder, const std::vector<std::string>& args,
                               GitOptions options) {
  // No optional locks: a status of ours never refreshes, and so never
  // locks, the user's index.
  std::vector<std::string> argv{"git", "--no-optional-locks", "-C", folder.string()};
  // Caller arguments follow the global options, each as its own argv entry.
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> env = config_environment(options.config);
  env.insert(env.end(), options.env.begin(), options.env.end());
  return run_process(ProcessRun{std::move(argv), std::move(options.input), options.cancel,
                                std::move(env), std::move(options.out_sink)});
}

Result<std::string> git_run_result(ProcessOutcome outcome, std::optional<int> extra_success_code) {
  // Git could not be started or waited for. A cancellation keeps its own error kind; anything else
  // gets the system's text.
  if (!outcome) {
    if (outcome.failure().kind == ProcessFailure::Kind::kCancelled) return git_cancelled_error();
    return Error("could not run git: " + outcome.failure().text());
  }
  const ProcessExit& exit = outcome.exit();
  // A caller passing 1 as extra_success_code gets the standard output of a run that exits with 1,
  // the same as one that exits with 0.
  if (exit.code == 0 || (extra_success_code && exit.code == *extra_success_code)) {
    return utf8_lossy(exit.out);
  }
  // Any other exit returns only the trimmed standard error, and the standard output is dropped.
  return Error(git_output_text(utf8_lossy(exit.err)));
}

Result<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args,
                            std::optional<int> extra_success_code, const CancelToken* cancel) {
  return git_run_result(run_git_process(folder, args, {.cancel = cancel}), extra_success_code);
}

Result<fs::path> repository_root(const fs::path& folder, const CancelToken* cancel) {
  Result<std::string> top = run_git(folder, {"rev-parse", "--show-toplevel"}, std::nullopt, cancel);
  if (!top) {
    // A failure caused by the token reports as cancelled. Every other failure, whatever git
    // printed, becomes the not-inside message.
    if (is_cancelled(cancel)) return git_cancelled_error();
    return Error(not_inside_error(folder));
  }
  // Trimming removes the newline that ends rev-parse's output.
  return fs::path(git_output_text(std::move(*top)));
}

Result<std::vector<std::string>> untracked_files(const fs::path& root, const CancelToken* cancel) {
  // With -z the paths are separated by NUL and are not quoted, so names holding newlines come
  // through as they are.
  Result<std::string> listing =
      run_git(root, {"ls-files", "--others", "--exclude-standard", "-z"}, std::nullopt, cancel);
  if (!listing) return listing.take_error();
  std::vector<std::string> paths;
  for (std::string_view field : split_nul_fields(*listing)) paths.emplace_back(field);
  return paths;
}

Result<std::vector<std::string>> hash_files(const fs::path& root,
                                            const std::vector<std::string>& paths,
                                            const CancelToken* cancel) {
  // Empty input returns before Repository::open, so no git run is made.
  if (paths.empty()) return std::vector<std::string>{};
  Result<Repository> repository = Repository::open(root, cancel);
  if (!repository) return repository.take_error();
  std::vector<std::string> hashes;
  hashes.reserve(paths.size());
  for (const std::string& path : paths) {
    Result<std::string> hash = repository->hash_file(path);
    if (!hash) {
      // The first path that fails stops the loop. A cancellation keeps its own error so callers
      // can still tell it apart by kind.
      if (hash.error().kind == ErrorKind::kCancelled) return hash.take_error();
      return Error("could not hash " + path + ": " + hash.error().message);
    }
    hashes.push_back(std::move(*hash));
  }
  return hashes;
}

std::vector<NameStatus> parse_name_status(std::string_view text) {
  std::vector<std::string_view> fields = split_nul_fields(text);
  std::vector<NameStatus> entries;
  // Fields come in pairs, a status and then a path, and i + 1 < size leaves out a lone last field.
  // Only the first character of the status is kept.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    entries.push_back(NameStatus{fields[i].front(), std::string(fields[i + 1])});
  }
  return entries;
}

std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text)) lines.emplace_back(line);
  return lines;
}

std::string git_output_text(std::string text) {
  std::string_view trimmed = trim(text);
  // When nothing was trimmed, the text is returned without making a copy.
  if (trimmed.size() == text.size()) return text;
  return std::string(trimmed);
}

std::string first_characters(std::string_view text, size_t count) {
  size_t end = 0;
  // Counts the bytes that start a character, that is, those not of the form 10xxxxxx. The loop
  // stops at the start of character count+1. For "héllo" with count 2, the loop breaks at "l"
  // (byte 3), giving "hé". With count 0 the result is empty.
  for (size_t seen = 0; end < text.size(); ++end) {
    bool starts_character = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) break;
  }
  return std::string(text.substr(0, end));
}

std::string short_revision(std::string_view revision) {
  // Cutting at "+" drops a dirty suffix: "abc1234567890+dirty.x" gives "abc1234567". With no "+",
  // find gives npos and the whole text is kept.
  return first_characters(revision.substr(0, revision.find('+')), 10);
}

std::string no_commit_to_review_error(std::string_view git_error) {
  return "there are no uncommitted changes and no commit to review: " + std::string(git_error);
}

Result<std::string> revision_fingerprint(const fs::path& folder, const CancelToken* cancel) {
  Result<Repository> repository = Repository::open(folder, cancel);
  // An error from the open or from revision() is passed through unchanged.
  if (!repository) return repository.take_error();
  return repository->revision();
}

std::string not_inside_error(const fs::path& folder) {
  return path_text(folder) + " is not inside a git repository, so there is no change to review.";
}

}  // namespace nv::tessary
