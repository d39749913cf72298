/*
 * Creates a throwaway git repository for tests and runs git commands in it. The constructor makes
 * repo, outside and home directories under dir_, inits the repository on branch main, and sets an
 * author identity. Every command goes through run, which prefixes git -C with the repository root.
 * run turns a failed launch or a nonzero exit into a non-fatal test failure.
 */
#include "tests/support/git_repo.h"

#include <gtest/gtest.h>

#include "common/subprocess.h"

namespace nv::test {

GitRepo::GitRepo() : GitRepo(std::string()) {}

GitRepo::GitRepo(const std::string& object_format)
    : env_({{"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "home").string()},
            {"GIT_CEILING_DIRECTORIES", dir_.path().string()},
            {"GIT_DIR", std::nullopt},
            {"GIT_WORK_TREE", std::nullopt},
            {"GIT_INDEX_FILE", std::nullopt},
            {"GIT_OBJECT_DIRECTORY", std::nullopt},
            {"LANG", "C"},
            {"LC_ALL", "C"}}),
      root_(dir_ / "repo"),
      outside_(dir_ / "outside") {
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(outside_);
  std::filesystem::create_directories(dir_ / "home");
  // An empty format leaves the choice to git's default; otherwise, e.g., sha256 is passed as
  // --object-format=sha256.
  if (object_format.empty()) {
    git({"init", "-q", "-b", "main"});
  } else {
    git({"init", "-q", "-b", "main", "--object-format=" + object_format});
  }
  // Author identity is set in the repository so commits work without any user configuration.
  git({"config", "user.name", "Test Author"});
  git({"config", "user.email", "author@example.invalid"});
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
  return run(args, std::nullopt);
}

std::string GitRepo::git_with_input(const std::vector<std::string>& args,
                                    const std::string& input) const {
  return run(args, input);
}

std::string GitRepo::run(const std::vector<std::string>& args,
                         const std::optional<std::string>& input) const {
  std::vector<std::string> argv{"git", "-C", root_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOutcome outcome = run_process(ProcessRun{argv, input, nullptr});
  // A launch failure is reported and yields an empty string, so callers go on and the test is
  // marked failed at the end.
  if (!outcome) {
    ADD_FAILURE() << "git did not run: " << outcome.failure().text();
    return {};
  }
  if (outcome.exit().code != 0) {
    // A nonzero exit is reported, but its stdout is still returned.
    ADD_FAILURE() << "git " << args.front() << " failed: " << outcome.exit().err;
  }
  return outcome.exit().out;
}

void GitRepo::write(const std::string& path, const std::string& contents) const {
  write_text(root_ / path, contents);
}

std::string GitRepo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  // add -A also stages deletions, and --allow-empty lets the commit succeed when nothing changed.
  git({"commit", "-q", "--allow-empty", "-m", message});
  return head();
}

std::string GitRepo::head() const {
  // The trailing newline is trimmed so the hash can be compared directly.
  std::string out = git({"rev-parse", "HEAD"});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace nv::test
