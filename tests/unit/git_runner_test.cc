// The git runner against real repositories: running git and reading its
// errors, the top folder, untracked files, hashing many files in one run,
// the output splitters and the working tree's revision.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tessary/review/git_runner.h"
#include "tests/support/git_repo.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::GitRepo;
using test::ScopedEnv;

// What `git hash-object` says of one file, asked on its own.
std::string hash_of(const GitRepo& repo, const std::string& path) {
  // The reference hash for one path comes from a separate git run. git_output_text trims the
  // trailing line feed, so each value compares directly with an entry from hash_files.
  return git_output_text(repo.git({"hash-object", "--", path}));
}

// run_git hands back standard output exactly as git wrote it, line feed included. On failure its
// error message is git's standard error with the surrounding blanks trimmed.
TEST(GitRunnerTest, RunGitReturnsOutputUntrimmedAndErrorsTrimmed) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("first subject");

  // The %s format prints only the subject, and git ends it with a line feed, which is why the
  // expected text ends in "\n".
  Result<std::string> log = run_git(repo.root(), {"log", "-1", "--format=%s"});
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(*log, "first subject\n");

  // With --verify, an unknown name makes git exit non-zero and write to standard error. The
  // message is that text with its trailing line feed removed.
  Result<std::string> bad = run_git(repo.root(), {"rev-parse", "--verify", "nowhere"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "fatal: Needed a single revision");

  // An exit code of 1 with nothing on standard error: an empty error text,
  // unless 1 is the extra success code.
  repo.write("a.txt", "two\n");
  // a.txt was rewritten after the commit, so the working tree differs and diff --quiet exits with
  // 1 without writing anything.
  Result<std::string> quiet = run_git(repo.root(), {"diff", "--quiet"});
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().message, "");
  // The third argument names one more exit code to take as success besides 0, so the same command
  // now succeeds.
  EXPECT_TRUE(run_git(repo.root(), {"diff", "--quiet"}, 1).ok());
}

TEST(GitRunnerTest, GitThatCannotStart) {
  GitRepo repo;
  // PATH holds only the outside folder, so git cannot be found and the process never starts.
  ScopedEnv no_git({{"PATH", (repo.outside()).string()}});
  Result<std::string> result = run_git(repo.root(), {"status"});
  ASSERT_FALSE(result.ok());
  // The message joins a fixed prefix with the system's text for a missing executable.
  EXPECT_EQ(result.error().message, "could not run git: No such file or directory");

  // The top folder lookup hides why: any failure is the not-inside message.
  Result<fs::path> root = repository_root(repo.root());
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(
      root.error().message,
      repo.root().string() + " is not inside a git repository, so there is no change to review.");
}

// repository_root climbs from any nested folder to the top folder. The result compares equal to
// repo.root() itself, not to a path spelled another way.
TEST(GitRunnerTest, RepositoryRootFromAnyFolderInside) {
  GitRepo repo;
  repo.write("deep/er/file.txt", "x\n");
  // write created deep/er along with the file, so the lookup starts two levels down.
  Result<fs::path> root = repository_root(repo.root() / "deep" / "er");
  ASSERT_TRUE(root.ok()) << root.error().message;
  EXPECT_EQ(*root, repo.root());

  // For a folder in no repository, the error names the folder exactly as it was passed in.
  Result<fs::path> outside = repository_root(repo.outside());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message,
            repo.outside().string() +
                " is not inside a git repository, so there is no change to review.");
}

// untracked_files lists only files that are neither tracked nor ignored, as paths relative to the
// root. Spaces come back unquoted and folders are joined with a forward slash.
TEST(GitRunnerTest, UntrackedFilesLeaveOutTrackedAndIgnored) {
  GitRepo repo;
  repo.write(".gitignore", "*.log\n");
  repo.write("tracked.txt", "t\n");
  repo.commit_all();
  repo.write("new file.txt", "n\n");
  repo.write("sub/b.rs", "b\n");
  repo.write("debug.log", "ignored\n");
  // .gitignore is committed with tracked.txt, so it is tracked and left out. debug.log matches
  // *.log and is ignored.
  Result<std::vector<std::string>> untracked = untracked_files(repo.root());
  ASSERT_TRUE(untracked.ok());
  // The expected order is byte-wise by path, so "new file.txt" comes before "sub/b.rs".
  EXPECT_EQ(*untracked, (std::vector<std::string>{"new file.txt", "sub/b.rs"}));
}

TEST(GitRunnerTest, HashFilesGivesGitsHashOfEachPathInOneRun) {
  GitRepo repo;
  repo.write("a.txt", "alpha\n");
  repo.write("dir/b c.txt", "beta\n");
  repo.write("-dash.txt", "dash\n");
  Result<std::vector<std::string>> hashes =
      hash_files(repo.root(), {"dir/b c.txt", "a.txt", "-dash.txt"});
  ASSERT_TRUE(hashes.ok()) << hashes.error().message;
  EXPECT_EQ(*hashes, (std::vector<std::string>{hash_of(repo, "dir/b c.txt"), hash_of(repo, "a.txt"),
                                               hash_of(repo, "-dash.txt")}));

  // One missing path fails the whole call, and the error text names that path.
  Result<std::vector<std::string>> missing = hash_files(repo.root(), {"a.txt", "nowhere.txt"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("nowhere.txt"), std::string::npos);
}

TEST(GitRunnerTest, HashFilesHashesEveryPathAsItself) {
  // git C-unquotes an input line that begins with a double quote and drops a
  // carriage return before the line feed: such paths are sent quoted.
  GitRepo repo;
  repo.write("a", "plain a\n");
  repo.write("\"a\"", "quoted a\n");
  repo.write("b", "plain b\n");
  repo.write("b\r", "b with a carriage return\n");
  repo.write("\"c\\d\"e", "quotes and a backslash\n");
  // Each quoted or carriage-return name has a plain twin with different content, so a path that
  // got unquoted or stripped would hash the twin's content instead of its own.
  std::vector<std::string> paths = {"\"a\"", "b\r", "\"c\\d\"e", "a"};
  Result<std::vector<std::string>> hashes = hash_files(repo.root(), paths);
  ASSERT_TRUE(hashes.ok()) << hashes.error().message;
  ASSERT_EQ(hashes->size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ((*hashes)[i], hash_of(repo, paths[i])) << paths[i];
  }
  // Entry 0 is "\"a\"" and entry 3 is "a". Their contents differ, so equal hashes here would mean
  // the quotes had been dropped.
  EXPECT_NE((*hashes)[0], (*hashes)[3]);
}

TEST(GitRunnerTest, HashFilesStartsNoGitForNoPaths) {
  GitRepo repo;
  // With no git to be found, only an answer that never starts git succeeds.
  ScopedEnv no_git({{"PATH", repo.outside().string()}});
  // git cannot start here, so success with an empty list shows that an empty input returns before
  // any process is run.
  Result<std::vector<std::string>> none = hash_files(repo.root(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(GitRunnerTest, HashFilesHashesANameWithALineFeedAndRefusesWhatIsNotARegularFile) {
  GitRepo repo;
  repo.write("a.txt", "alpha\n");
  // This file name contains a line feed, yet it still gets its own hash in the right place beside
  // the other path.
  repo.write("b\nc.txt", "a name with a line feed\n");
  // The link points at a regular file. Its refusal below is therefore about the link itself, not
  // about what it points to.
  fs::create_symlink("a.txt", repo.root() / "link");
  // The FIFO is readable and writable only by its owner. ASSERT stops the test at once if it
  // cannot be made.
  ASSERT_EQ(::mkfifo((repo.root() / "fifo").c_str(), 0600), 0);

  Result<std::vector<std::string>> hashes = hash_files(repo.root(), {"b\nc.txt", "a.txt"});
  ASSERT_TRUE(hashes.ok()) << hashes.error().message;
  EXPECT_EQ(*hashes, (std::vector<std::string>{hash_of(repo, "b\nc.txt"), hash_of(repo, "a.txt")}));

  // A link or a FIFO is never opened: hashing either fails at once, naming it.
  for (const char* special : {"link", "fifo"}) {
    Result<std::vector<std::string>> refused = hash_files(repo.root(), {"a.txt", special});
    ASSERT_FALSE(refused.ok()) << special;
    EXPECT_NE(refused.error().message.find(special), std::string::npos);
  }
}

// parse_name_status reads NUL-separated pairs of status and path. In the cases, a status with no
// path after it is dropped, whether alone or at the end. A status with digits, such as R100, keeps
// only its first letter and reads a single path.
TEST(GitRunnerTest, ParseNameStatus) {
  using std::string_literals::operator""s;
  struct Case {
    std::string text;
    std::vector<NameStatus> entries;
  } cases[] = {
      {"M\0a.txt\0D\0b/c.rs\0"s, {{'M', "a.txt"}, {'D', "b/c.rs"}}},
      {"M\0"s, {}},
      {""s, {}},
      {"A\0new.txt\0T\0"s, {{'A', "new.txt"}}},
      {"R100\0x\0"s, {{'R', "x"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_name_status(c.text), c.entries) << c.text;
}

// output_lines splits at each line feed and removes one carriage return just before it. A final
// line feed adds no empty last line, so "\n" is one empty line, while a lone carriage return at
// the very end stays.
TEST(GitRunnerTest, OutputLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\nb\r", {"a", "b\r"}},
      {"\n", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(output_lines(c.text), c.lines) << c.text;
}

TEST(GitRunnerTest, TextHelpers) {
  // Trimming covers both ends and takes out Unicode blanks such as U+2003 as well as spaces, tabs
  // and line feeds.
  EXPECT_EQ(git_output_text(" \t abc\u2003\n"), "abc");
  EXPECT_EQ(git_output_text("abc"), "abc");

  // short_revision takes the part before any "+" and keeps at most ten characters of it. The count
  // is in characters, not bytes: thirteen "é" are 26 bytes in UTF-8, and the result is ten "é", 20
  // bytes.
  struct Case {
    std::string revision;
    std::string short_form;
  } cases[] = {
      {"0123456789abcdef+dirty.12345678", "0123456789"},
      {"0123456789abcdef", "0123456789"},
      {"abc", "abc"},
      {"+dirty.12345678", ""},
      {"ééééééééééééé", "éééééééééé"},
  };
  for (const Case& c : cases) EXPECT_EQ(short_revision(c.revision), c.short_form) << c.revision;

  // The helper puts a fixed sentence before git's message, separated by a colon and a space.
  EXPECT_EQ(no_commit_to_review_error("fatal: bad"),
            "there are no uncommitted changes and no commit to review: fatal: bad");
}

// A clean tree's fingerprint is exactly the commit hash that commit_all returned. The folder is
// given with a trailing "/." to show that an unnormalised path still works.
TEST(GitRunnerTest, FingerprintOfACleanTreeIsTheHeadCommit) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  std::string head = repo.commit_all();
  Result<std::string> revision = revision_fingerprint(repo.root() / ".");
  ASSERT_TRUE(revision.ok()) << revision.error().message;
  EXPECT_EQ(*revision, head);
}

TEST(GitRunnerTest, FingerprintOfADirtyTreeFollowsItsContent) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  std::string head = repo.commit_all();
  auto fingerprint = [&] {
    Result<std::string> revision = revision_fingerprint(repo.root());
    EXPECT_TRUE(revision.ok()) << revision.error().message;
    return revision.ok() ? *revision : std::string();
  };

  repo.write("new.txt", "first\n");
  std::string untracked = fingerprint();
  // A dirty fingerprint is the head hash, then "+dirty." (7 characters), then 8 more characters: 7
  // + 8 = 15 beyond the head hash.
  ASSERT_EQ(untracked.size(), head.size() + 15);
  EXPECT_EQ(untracked.substr(0, head.size() + 7), head + "+dirty.");
  // Two calls with nothing changed give the same string, so the suffix depends only on the tree's
  // content.
  EXPECT_EQ(fingerprint(), untracked) << "an unchanged tree gives the same revision";

  repo.write("new.txt", "second\n");
  std::string edited = fingerprint();
  EXPECT_NE(edited, untracked) << "an untracked file's content counts";

  repo.write("a.txt", "changed\n");
  std::string tracked = fingerprint();
  EXPECT_NE(tracked, edited) << "a tracked difference counts";

  // An untracked name with a line feed cannot be hashed; it is left out, and
  // the other untracked files still count.
  repo.write("odd\nname.txt", "odd\n");
  // The fingerprint equals the one from before this file was written. The unhashable name adds
  // nothing and causes no failure.
  EXPECT_EQ(fingerprint(), tracked);
}

TEST(GitRunnerTest, FingerprintFailures) {
  GitRepo repo;
  // A repository with no commit has no head to build on and gets its own message.
  Result<std::string> empty = revision_fingerprint(repo.root());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "the repository has no commits yet");

  // Outside a repository the fingerprint fails with the same message as repository_root.
  Result<std::string> outside = revision_fingerprint(repo.outside());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message,
            repo.outside().string() +
                " is not inside a git repository, so there is no change to review.");
}

// The token is cancelled before any call, so each operation answers kGitCancelled instead of doing
// its work.
TEST(GitRunnerTest, CancelledTokenFailsEveryOperation) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all();
  CancelToken token;
  token.cancel();
  // std::nullopt leaves the extra success code unset so that the token can be passed as the fourth
  // argument.
  EXPECT_EQ(run_git(repo.root(), {"status"}, std::nullopt, &token).error().message, kGitCancelled);
  EXPECT_EQ(repository_root(repo.root(), &token).error().message, kGitCancelled);
  EXPECT_EQ(revision_fingerprint(repo.root(), &token).error().message, kGitCancelled);
  EXPECT_EQ(hash_files(repo.root(), {"a.txt"}, &token).error().message, kGitCancelled);
}

}  // namespace
}  // namespace nv::tessary
