/*
 * Runs git as a child process in a GitRepo's root and builds, from its output, the two reference
 * values declared in the header. Both start from the same tracked diff and the same untracked
 * listing, so a change to either command changes both references.
 */
#include "tests/support/reference_git.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>

#include "common/subprocess.h"

namespace nv::test {

namespace {

// Strips trailing line feeds, carriage returns and spaces only: "abc \r\n" gives "abc".
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Empty pieces are dropped, so "a\0\0b\0" gives {"a", "b"}; the last piece needs no closing
// separator.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    size_t end = text.find(separator);
    if (end == std::string_view::npos) end = text.size();
    if (end > 0) pieces.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return pieces;
}

const std::vector<std::string> kTrackedDiff = {"diff",         "--no-color", "--no-ext-diff",
                                               "--no-renames", "HEAD",       "--"};

}  // namespace

// A non-zero exit code is returned, not failed. Only a git that cannot start fails the test, and
// that run has code -1 and no output.
GitRun run_git_in(const GitRepo& repo, const std::vector<std::string>& args,
                  const std::optional<std::string>& input) {
  std::vector<std::string> argv{"git", "-C", repo.root().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOutcome outcome = run_process(ProcessRun{argv, input, nullptr});
  if (!outcome) {
    ADD_FAILURE() << "git did not run: " << outcome.failure().text();
    return {};
  }
  return GitRun{outcome.exit().code, std::move(outcome.exit().out)};
}

std::string reference_revision(const GitRepo& repo) {
  const std::string head = trimmed(run_git_in(repo, {"rev-parse", "HEAD"}).out);
  GitRun status = run_git_in(repo, {"status", "--porcelain"});
  if (trimmed(status.out).empty()) return head;

  GitRun diff = run_git_in(repo, kTrackedDiff);
  std::string change = diff.code == 0 ? diff.out : std::string();
  std::vector<std::string> untracked =
      split(run_git_in(repo, {"ls-files", "--others", "--exclude-standard", "-z"}).out, '\0');
  std::sort(untracked.begin(), untracked.end());
  // --stdin-paths reads one path per line, so a path holding a line feed could not be passed and
  // is left out.
  std::erase_if(untracked,
                [](const std::string& path) { return path.find('\n') != std::string::npos; });
  if (!untracked.empty()) {
    std::string paths;
    for (const std::string& path : untracked) paths += path + "\n";
    GitRun hashed = run_git_in(repo, {"hash-object", "--no-filters", "--stdin-paths"}, paths);
    std::vector<std::string> hashes = split(hashed.out, '\n');
    // All or nothing: when the hash run fails or returns a different count, no untracked line is
    // added.
    if (hashed.code == 0 && hashes.size() == untracked.size()) {
      for (size_t i = 0; i < untracked.size(); ++i) {
        change += "untracked " + untracked[i] + " " + hashes[i] + "\n";
      }
    }
  }
  // The digest is git's object hash of the change text; its first 8 characters follow "+dirty.".
  std::string digest = trimmed(run_git_in(repo, {"hash-object", "--stdin"}, change).out);
  return head + "+dirty." + digest.substr(0, 8);
}

std::string reference_uncommitted_diff(const GitRepo& repo, uint64_t max_bytes) {
  GitRun tracked = run_git_in(repo, kTrackedDiff);
  std::string diff = tracked.code == 0 ? tracked.out : std::string();
  for (const std::string& path :
       split(run_git_in(repo, {"ls-files", "--others", "--exclude-standard", "-z"}).out, '\0')) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link is skipped as not regular; files larger than
    // max_bytes are skipped too.
    if (::lstat((repo.root() / path).c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > max_bytes) {
      continue;
    }
    GitRun one = run_git_in(
        repo, {"diff", "--no-color", "--no-ext-diff", "--no-index", "--", "/dev/null", path});
    // With --no-index, exit code 1 means the files differ, which is the usual case against
    // /dev/null.
    if ((one.code == 0 || one.code == 1) && one.out.find("Binary files") == std::string::npos) {
      diff += one.out;
    }
  }
  return diff;
}

}  // namespace nv::test
