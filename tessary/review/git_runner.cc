#include "tessary/review/git_runner.h"

#include <algorithm>

#include "common/subprocess.h"
#include "common/text.h"

namespace nv::tessary {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> git_argv(const fs::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", folder.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A path as one line of "hash-object --stdin-paths" input. git C-unquotes a
// line that begins with a double quote and drops a carriage return before the
// line feed, so such a path is sent C-quoted and is hashed as itself.
void append_path_line(std::string& input, const std::string& path) {
  bool quote = (!path.empty() && path.front() == '"') || (!path.empty() && path.back() == '\r');
  if (!quote) {
    input += path;
    input += '\n';
    return;
  }
  input += '"';
  for (unsigned char c : path) {
    if (c == '"' || c == '\\') {
      input += '\\';
      input += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                            static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7))};
      input.append(octal, sizeof octal);
    } else {
      input += static_cast<char>(c);
    }
  }
  input += "\"\n";
}

// One "hash-object" run in root fed `input` on its standard input; its output.
Result<std::string> run_hash_object(const fs::path& root, std::vector<std::string> args,
                                    std::string input, const CancelToken* cancel) {
  ProcessRun run{git_argv(root, args), std::move(input), cancel};
  ProcessOutcome outcome = run_process(run);
  if (!outcome) {
    const ProcessFailure& failure = outcome.failure();
    switch (failure.kind) {
      case ProcessFailure::Kind::kStart:
        return Error("could not run git: " + failure.text());
      case ProcessFailure::Kind::kRun:
        return Error("git hash-object failed: " + failure.text());
      case ProcessFailure::Kind::kCancelled:
        return git_cancelled_error();
    }
  }
  if (outcome.exit().code != 0) return Error(git_output_text(utf8_lossy(outcome.exit().err)));
  return utf8_lossy(outcome.exit().out);
}

}  // namespace

Result<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args,
                            std::optional<int> extra_success_code, const CancelToken* cancel) {
  ProcessOutcome outcome = run_process(ProcessRun{git_argv(folder, args), std::nullopt, cancel});
  if (!outcome) {
    if (outcome.failure().kind == ProcessFailure::Kind::kCancelled) return git_cancelled_error();
    return Error("could not run git: " + outcome.failure().text());
  }
  const ProcessExit& exit = outcome.exit();
  if (exit.code == 0 || (extra_success_code && exit.code == *extra_success_code)) {
    return utf8_lossy(exit.out);
  }
  return Error(git_output_text(utf8_lossy(exit.err)));
}

Result<fs::path> repository_root(const fs::path& folder, const CancelToken* cancel) {
  Result<std::string> top = run_git(folder, {"rev-parse", "--show-toplevel"}, std::nullopt, cancel);
  if (!top) {
    if (is_cancelled(cancel)) return git_cancelled_error();
    return Error(utf8_lossy(folder.string()) +
                 " is not inside a git repository, so there is no change to review.");
  }
  return fs::path(git_output_text(std::move(*top)));
}

Result<std::vector<std::string>> untracked_files(const fs::path& root, const CancelToken* cancel) {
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
  if (paths.empty()) return std::vector<std::string>{};
  for (const std::string& path : paths) {
    if (path.find('\n') != std::string::npos) return Error("a file name contains a newline");
  }
  std::string input;
  size_t size = 0;
  for (const std::string& path : paths) size += path.size() + 1;
  input.reserve(size);
  for (const std::string& path : paths) append_path_line(input, path);

  Result<std::string> output =
      run_hash_object(root, {"hash-object", "--stdin-paths"}, std::move(input), cancel);
  if (!output) return output.take_error();
  std::vector<std::string> hashes = output_lines(*output);
  if (hashes.size() != paths.size()) {
    return Error("git hash-object returned the wrong number of hashes");
  }
  return hashes;
}

std::vector<NameStatus> parse_name_status(std::string_view text) {
  std::vector<std::string_view> fields = split_nul_fields(text);
  std::vector<NameStatus> entries;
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
  if (trimmed.size() == text.size()) return text;
  return std::string(trimmed);
}

std::string first_characters(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; end < text.size(); ++end) {
    bool starts_character = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) break;
  }
  return std::string(text.substr(0, end));
}

std::string short_revision(std::string_view revision) {
  return first_characters(revision.substr(0, revision.find('+')), 10);
}

std::string no_commit_to_review_error(std::string_view git_error) {
  return "there are no uncommitted changes and no commit to review: " + std::string(git_error);
}

Result<std::string> revision_fingerprint(const fs::path& folder, const CancelToken* cancel) {
  Result<fs::path> root = repository_root(folder, cancel);
  if (!root) return root.take_error();
  return root_revision_fingerprint(*root, cancel);
}

Result<std::string> root_revision_fingerprint(const fs::path& root, const CancelToken* cancel) {
  Result<std::string> head = run_git(root, {"rev-parse", "HEAD"}, std::nullopt, cancel);
  if (!head) {
    if (is_cancelled(cancel)) return git_cancelled_error();
    return Error("the repository has no commits yet");
  }
  std::string head_text = git_output_text(std::move(*head));

  Result<std::string> status = run_git(root, {"status", "--porcelain"}, std::nullopt, cancel);
  if (!status) return status.take_error();
  if (is_blank(*status)) return head_text;

  // The tree is dirty: the digest covers the tracked differences and each
  // untracked file's path and content, in an order that does not depend on git's.
  Result<std::string> diff =
      run_git(root, {"diff", "--no-color", "--no-ext-diff", "--no-renames", "HEAD", "--"},
              std::nullopt, cancel);
  std::string change = diff ? std::move(*diff) : std::string();
  if (is_cancelled(cancel)) return git_cancelled_error();

  Result<std::vector<std::string>> untracked = untracked_files(root, cancel);
  if (!untracked) return untracked.take_error();
  std::vector<std::string> hashable = std::move(*untracked);
  std::sort(hashable.begin(), hashable.end());
  std::erase_if(hashable,
                [](const std::string& path) { return path.find('\n') != std::string::npos; });

  Result<std::vector<std::string>> hashes = hash_files(root, hashable, cancel);
  if (is_cancelled(cancel)) return git_cancelled_error();
  if (hashes) {
    for (size_t i = 0; i < hashable.size(); ++i) {
      change += "untracked " + hashable[i] + " " + (*hashes)[i] + "\n";
    }
  }

  Result<std::string> digest =
      run_hash_object(root, {"hash-object", "--stdin"}, std::move(change), cancel);
  if (!digest) return digest.take_error();
  return head_text + "+dirty." + first_characters(git_output_text(std::move(*digest)), 8);
}

}  // namespace nv::tessary
