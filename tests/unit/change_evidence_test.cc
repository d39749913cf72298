// The change evidence against real repositories: each way of choosing what
// to measure from, with its title and note, the untracked-file rules, the
// size limit, and a base that must never reach git as an option.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "common/text.h"
#include "tessary/review/change_evidence.h"
#include "tessary/review/evidence_files.h"
#include "tessary/review/git_runner.h"
#include "tests/support/git_repo.h"
#include "tests/support/reference_git.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::GitRepo;
using test::ScopedEnv;

// Keeps the order of `files`, so comparing with a vector checks the order as well as the paths.
std::vector<std::string> paths_of(const std::vector<EvidenceFile>& files) {
  std::vector<std::string> paths;
  for (const EvidenceFile& file : files) paths.push_back(file.path);
  return paths;
}

// Asks git for the blob hash of the working-tree file; the tests compare it with
// `EvidenceFile::hash`, so a file's hash is git's hash of its current content. The `--` keeps git
// from reading the path as an option.
std::string hash_of(const GitRepo& repo, const std::string& path) {
  return git_output_text(repo.git({"hash-object", "--", path}));
}

// Every test starts from a repository with one commit holding a.txt and b.txt.
class ChangeEvidenceTest : public ::testing::Test {
 protected:
  GitRepo repo;
  std::string first;  // the first commit

  void SetUp() override {
    repo.write("a.txt", "alpha\n");
    repo.write("b.txt", "beta\n");
    first = repo.commit_all("first commit");
  }

  // Records a test failure with the error text when `change_evidence` fails, and returns an empty
  // `ChangeEvidence` so the test can go on to its other checks.
  ChangeEvidence change(std::optional<std::string> base = std::nullopt,
                        std::optional<std::string> last = std::nullopt) {
    Result<ChangeEvidence> result = change_evidence(repo.root(), base, last);
    EXPECT_TRUE(result.ok()) << result.error().message;
    return result.ok() ? std::move(*result) : ChangeEvidence{};
  }
  // The reverse of `change`: it expects a failure and returns its message, or an empty string when
  // the call unexpectedly succeeded.
  std::string failure(std::optional<std::string> base = std::nullopt,
                      std::optional<std::string> last = std::nullopt) {
    Result<ChangeEvidence> result = change_evidence(repo.root(), base, last);
    EXPECT_FALSE(result.ok());
    return result.ok() ? std::string() : result.error().message;
  }
  // The fingerprint of the repository as it is now, which the tests compare with
  // `ChangeEvidence::revision` or pass back in as the last reviewed revision.
  std::string revision() {
    Result<std::string> revision = revision_fingerprint(repo.root());
    EXPECT_TRUE(revision.ok());
    return revision.ok() ? *revision : std::string();
  }
};

// With a clean tree and no base, the evidence is the last commit. A first commit has no parent, so
// there is no base commit, both files count as added, and `revision` is the commit ID itself.
TEST_F(ChangeEvidenceTest, CleanTreeWithOneCommitIsTheLastCommit) {
  ChangeEvidence last = change();
  EXPECT_EQ(last.title, "the last commit");
  EXPECT_EQ(last.subject, "first commit");
  EXPECT_EQ(last.base_commit, std::nullopt);
  EXPECT_EQ(last.revision, first);
  EXPECT_NE(last.diff.find("+alpha"), std::string::npos);
  EXPECT_EQ(paths_of(last.files), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(last.files[0].hash, hash_of(repo, "a.txt"));
  EXPECT_TRUE(last.deleted.empty());
  EXPECT_FALSE(last.history_rewritten);
  EXPECT_EQ(last.note, std::nullopt);
}

// The commit deletes b.txt and adds c.txt: removed paths go to `deleted`, never to `files`, and
// `subject` keeps only the first line of the message.
TEST_F(ChangeEvidenceTest, LastCommitNamesItsParentAndDeletions) {
  fs::remove(repo.root() / "b.txt");
  repo.write("c.txt", "gamma\n");
  std::string second = repo.commit_all("second commit\n\nbody");
  // A blank base is no base.
  ChangeEvidence last = change(" \t");
  EXPECT_EQ(last.title, "the last commit");
  EXPECT_EQ(last.subject, "second commit");
  EXPECT_EQ(last.base_commit, first);
  EXPECT_EQ(paths_of(last.files), (std::vector<std::string>{"c.txt"}));
  EXPECT_EQ(last.deleted, (std::vector<std::string>{"b.txt"}));
}

// A dirty tree with tracked edits, a tracked deletion and three untracked files, one of them with
// a space in its name.
TEST_F(ChangeEvidenceTest, UncommittedChanges) {
  repo.write("a.txt", "alpha two\n");
  fs::remove(repo.root() / "b.txt");
  repo.write("z new.txt", "new file\n");
  // The length is given because the string starts with NUL bytes, which would end a plain C string
  // at once.
  repo.write("bin.dat", std::string("\0\0binary", 8));
  // 300001 bytes, over the 256 KiB (262144-byte) limit on one file.
  repo.write("big.txt", std::string(300000, 'x') + "\n");
  ChangeEvidence uncommitted = change();
  EXPECT_EQ(uncommitted.title, "uncommitted changes");
  EXPECT_EQ(uncommitted.subject, std::nullopt);
  EXPECT_EQ(uncommitted.base_commit, std::nullopt);
  EXPECT_EQ(uncommitted.revision, revision());
  EXPECT_NE(uncommitted.revision.find("+dirty."), std::string::npos);
  // The tracked diff, then the new-file diff of the small untracked text file
  // only: the binary one and the one over 256 KiB get none.
  EXPECT_NE(uncommitted.diff.find("+alpha two"), std::string::npos);
  EXPECT_NE(uncommitted.diff.find("+++ b/z new.txt"), std::string::npos);
  EXPECT_EQ(uncommitted.diff.find("bin.dat"), std::string::npos);
  EXPECT_EQ(uncommitted.diff.find("big.txt"), std::string::npos);
  EXPECT_EQ(paths_of(uncommitted.files), (std::vector<std::string>{"a.txt", "z new.txt"}));
  EXPECT_EQ(uncommitted.files[1].content, "new file\n");
  EXPECT_EQ(uncommitted.files[1].hash, hash_of(repo, "z new.txt"));
  // Untracked files that get no content (here the binary and the oversized one) are listed with
  // the deletions, and the list is sorted by path: b.txt, big.txt, bin.dat.
  EXPECT_EQ(uncommitted.deleted, (std::vector<std::string>{"b.txt", "big.txt", "bin.dat"}));
}

// An untracked file too large to send still makes the tree dirty, so no "no change" error comes
// back. The diff stays blank and the file appears only under `deleted`.
TEST_F(ChangeEvidenceTest, OnlyAnUntrackedFileTooLargeToDiffIsStillAChange) {
  repo.write("big.txt", std::string(300000, 'x') + "\n");
  ChangeEvidence uncommitted = change();
  EXPECT_EQ(uncommitted.title, "uncommitted changes");
  EXPECT_TRUE(is_blank(uncommitted.diff));
  EXPECT_TRUE(uncommitted.files.empty());
  EXPECT_EQ(uncommitted.deleted, (std::vector<std::string>{"big.txt"}));
}

// `rm --cached` stages b.txt as deleted while a file of that name sits untracked in the tree. The
// evidence sends the new content and does not list the path as deleted.
TEST_F(ChangeEvidenceTest, DeletedPathBackAsAnUntrackedFileIsSentNotDropped) {
  repo.git({"rm", "-q", "--cached", "b.txt"});
  repo.write("b.txt", "beta again\n");
  ChangeEvidence uncommitted = change();
  EXPECT_EQ(paths_of(uncommitted.files), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(uncommitted.files[0].content, "beta again\n");
  EXPECT_TRUE(uncommitted.deleted.empty());
}

// The branch `start` marks the first commit. The range covers the committed a.txt edit and the
// uncommitted b.txt edit. The base is trimmed before use and in the title, and a last revision is
// ignored once a base is given.
TEST_F(ChangeEvidenceTest, RangeFromABaseWithBlanksAround) {
  repo.git({"branch", "start"});
  repo.write("a.txt", "alpha two\n");
  repo.commit_all("second");
  repo.write("b.txt", "beta two\n");
  ChangeEvidence range = change("  start \n", "ignored-when-a-base-is-given");
  EXPECT_EQ(range.title, "all changes since start");
  EXPECT_EQ(range.base_commit, first);
  EXPECT_NE(range.diff.find("+alpha two"), std::string::npos);
  EXPECT_NE(range.diff.find("+beta two"), std::string::npos);
  EXPECT_EQ(paths_of(range.files), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_FALSE(range.history_rewritten);
}

// An unknown ref fails with git's own error after the prefix. `HEAD` on a clean tree gives an
// empty range. A base that begins with `-` once trimmed is refused before any git call.
TEST_F(ChangeEvidenceTest, RangeFailures) {
  std::string unknown = failure("no-such-branch");
  EXPECT_TRUE(unknown.starts_with("could not resolve no-such-branch: fatal: "));
  EXPECT_EQ(failure("HEAD"), "There is no change to review (all changes since HEAD is empty).");
  EXPECT_EQ(failure(" -x"), "base must be a git ref (a branch, tag, or commit), not an option.");
}

// Puts a wrapper in front of git to prove that an option-like base or last revision never reaches
// git's command line.
TEST_F(ChangeEvidenceTest, BaseThatLooksLikeAnOptionNeverReachesGit) {
  // A git on PATH that records its arguments before running the real one.
  std::string real_git;
  // Takes the first executable git in PATH order, the one the process would otherwise run.
  std::stringstream path_dirs(std::getenv("PATH"));
  for (std::string dir; std::getline(path_dirs, dir, ':');) {
    if (::access((fs::path(dir) / "git").c_str(), X_OK) == 0) {
      real_git = (fs::path(dir) / "git").string();
      break;
    }
  }
  ASSERT_FALSE(real_git.empty());
  fs::path bin = repo.outside() / "bin";
  fs::path log = repo.outside() / "git.log";
  fs::path written = repo.outside() / "written.txt";
  // The wrapper appends its whole argument list to the log, then runs the real git with the same
  // arguments.
  test::write_text(bin / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() +
                                    "'\nexec '" + real_git + "' \"$@\"\n");
  // Without the execute bit the shell would skip the wrapper and find the real git.
  fs::permissions(bin / "git", fs::perms::owner_all);
  ScopedEnv wrapped({{"PATH", bin.string() + ":" + std::getenv("PATH")}});

  // The tree is made dirty so the rewritten-history fallback has uncommitted changes to report.
  repo.write("a.txt", "changed\n");
  // Had this reached a `git diff` call, git would have written the diff to `written`, so the test
  // checks both the log and that file.
  const std::string option = "--output=" + written.string();
  EXPECT_EQ(failure("  " + option + " "),
            "base must be a git ref (a branch, tag, or commit), not an option.");
  // A last revision that looks like an option counts as rewritten history.
  ChangeEvidence rewritten = change(std::nullopt, "-" + option);
  EXPECT_TRUE(rewritten.history_rewritten);
  EXPECT_EQ(rewritten.title, "uncommitted changes");
  std::string calls = test::read_text(log);
  EXPECT_FALSE(calls.empty()) << "the wrapper ran";
  // The log must not be empty, which shows the wrapper was the git being run, yet no call may
  // carry the option.
  EXPECT_EQ(calls.find("--output"), std::string::npos) << calls;
  EXPECT_FALSE(fs::exists(written));
}

// Only the commit part before `+dirty.` counts as the base, and the title shows its first 10
// characters.
TEST_F(ChangeEvidenceTest, LastReviewedRevisionStillInTheRepository) {
  repo.write("a.txt", "alpha two\n");
  repo.commit_all("second");
  ChangeEvidence since = change(std::nullopt, first + "+dirty.12345678");
  EXPECT_EQ(since.title,
            "all changes since the last reviewed revision (" + first.substr(0, 10) + ")");
  EXPECT_EQ(since.base_commit, first);
  EXPECT_EQ(paths_of(since.files), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(since.note, std::nullopt);
}

// The last reviewed commit with a clean tree is refused as unchanged. So is the dirty fingerprint
// of the current state, since nothing changed after it was taken.
TEST_F(ChangeEvidenceTest, NothingChangedSinceTheLastReviewedRevision) {
  EXPECT_EQ(failure(std::nullopt, first),
            "Nothing has changed since the last reviewed revision (" + first.substr(0, 10) + ").");
  repo.write("new.txt", "new\n");
  std::string dirty = revision();
  EXPECT_EQ(failure(std::nullopt, dirty),
            "Nothing has changed since the last reviewed revision (" + first.substr(0, 10) + ").");
}

// A commit that is not in the repository sets `history_rewritten` and a fixed note quoting its
// first 12 characters. The evidence falls back to the last commit on a clean tree and to the
// uncommitted changes on a dirty one.
TEST_F(ChangeEvidenceTest, RewrittenHistoryFallsBackWithANote) {
  const std::string gone = "0123456789abcdef0123456789abcdef01234567";
  const std::string note =
      "The revision the evidence reflects (0123456789ab) is not in this repository, so history "
      "was rewritten. The evidence was reconciled with the files as they are now, and this review "
      "covers the uncommitted changes or the last commit.";
  ChangeEvidence clean = change(std::nullopt, gone + "+dirty.abcdefgh");
  EXPECT_TRUE(clean.history_rewritten);
  EXPECT_EQ(clean.note, note);
  EXPECT_EQ(clean.title, "the last commit");

  repo.write("a.txt", "alpha two\n");
  ChangeEvidence dirty = change(std::nullopt, gone);
  EXPECT_TRUE(dirty.history_rewritten);
  EXPECT_EQ(dirty.note, note);
  EXPECT_EQ(dirty.title, "uncommitted changes");
}

// A last revision made of the dirty suffix alone has no commit to look up, so it is treated as
// absent rather than as rewritten history.
TEST_F(ChangeEvidenceTest, LastRevisionWithoutACommitIsNoLastRevision) {
  ChangeEvidence last = change(std::nullopt, "+dirty.12345678");
  EXPECT_EQ(last.title, "the last commit");
  EXPECT_FALSE(last.history_rewritten);
  EXPECT_EQ(last.note, std::nullopt);
}

// Each file is 2027 × 100 = 202700 bytes, under the per-file limit, so all three get diffs. Only
// their total goes over the 512 KiB (524288-byte) limit on one review.
TEST_F(ChangeEvidenceTest, ChangeOverTheLimitIsRefused) {
  // Three new files of 2027 lines of 100 bytes: their new-file diffs come to
  // 614556 bytes, 600 KiB in whole KiB.
  std::string lines;
  for (int i = 0; i < 2027; ++i) lines += std::string(99, 'x') + "\n";
  for (int i = 0; i < 3; ++i) repo.write("big" + std::to_string(i) + ".txt", lines);
  EXPECT_EQ(failure(),
            "The change (uncommitted changes) is 600 KiB; one review takes at most 512 KiB. Review "
            "a smaller range, for example with a nearer `base`.");
}

// A folder outside any repository and a repository without commits each fail with their own
// message.
TEST_F(ChangeEvidenceTest, NotARepositoryOrNoCommits) {
  Result<ChangeEvidence> outside = change_evidence(repo.outside(), std::nullopt, std::nullopt);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message,
            repo.outside().string() +
                " is not inside a git repository, so there is no change to review.");
  GitRepo empty;
  Result<ChangeEvidence> none = change_evidence(empty.root(), std::nullopt, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "the repository has no commits yet");
}

// The change text of an untracked mess is the tracked diff followed by each
// file's own "diff --no-index" against /dev/null, also under settings of
// the repository that change how git writes a diff.
struct DiffSettings {
  // Used as the test name suffix and printed by `PrintTo`.
  const char* name;
  // Pairs of `git config` keys and values, set after the first commit.
  std::vector<std::pair<std::string, std::string>> config;
};

// Lets GoogleTest print the parameter by its name in failure output instead of its raw bytes.
void PrintTo(const DiffSettings& settings, std::ostream* out) {
  *out << settings.name;
}

class ChangeEvidenceDiffTest : public ::testing::TestWithParam<DiffSettings> {};

// Compares the evidence diff byte for byte with the reference built by
// `test::reference_uncommitted_diff` under the same per-file limit, for untracked files that each
// make git write a diff differently.
TEST_P(ChangeEvidenceDiffTest, UntrackedFilesDiffAsGitDiffsThemOneByOne) {
  GitRepo repo;
  // `.dat` files are marked as not diffable, and `.crlf` files are normalized to LF line endings.
  repo.write(".gitattributes", "*.dat -diff\n*.crlf text eol=lf\n");
  // The order file is ignored so that it is not itself an untracked change.
  repo.write(".gitignore", "order\n");
  repo.write("a.txt", "alpha\n");
  repo.write("z.txt", "zeta\n");
  repo.commit_all("first");
  // An order file (when the settings name it) puts z.txt first.
  repo.write("order", "z.txt\n*\n");
  // Applied after the commit, so only the diff of the uncommitted changes sees these settings.
  for (const auto& [key, value] : GetParam().config) repo.git({"config", key, value});
  repo.write("a.txt", "alpha two\n");
  repo.write("z.txt", "zeta two\n");

  repo.write("empty.txt", "");
  repo.write("no-final-line-feed.txt", "last line");
  repo.write("run.sh", "#!/bin/sh\necho run\n");
  // The added execute bit shows up as a file mode in the new-file diff unless `core.fileMode` is
  // false.
  fs::permissions(repo.root() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  repo.write("nul.bin", std::string("abc\0def\n", 8));
  repo.write("marked.dat", "text that the attributes call binary\n");
  repo.write("windows.crlf", "one\r\ntwo\r\n");
  repo.write("caf\u00e9.txt", "caf\u00e9\n");
  repo.write("quo\"te.txt", "quoted\n");
  repo.write("tab\there.txt", "tab\n");
  repo.write("with space.txt", "space\n");
  repo.write("dir/sub file.txt", "below\n");
  // Its content reads like git's notice for a binary file, but it is plain text and must still
  // diff as the reference does.
  repo.write("says-binary.txt", "Binary files a and b differ\n");
  // One byte over `kMaxEvidenceFileBytes`, so this file is the one left out.
  repo.write("big.txt", std::string(kMaxEvidenceFileBytes, 'x') + "\n");

  Result<ChangeEvidence> change = change_evidence(repo.root(), std::nullopt, std::nullopt);
  ASSERT_TRUE(change.ok()) << change.error().message;
  EXPECT_EQ(change->title, "uncommitted changes");
  EXPECT_EQ(change->diff, test::reference_uncommitted_diff(repo, kMaxEvidenceFileBytes));
}

// Runs once with git's defaults and once with settings that change file modes, path prefixes and
// file order.
INSTANTIATE_TEST_SUITE_P(Settings, ChangeEvidenceDiffTest,
                         ::testing::Values(DiffSettings{"Plain", {}},
                                           DiffSettings{"NoFileModeMnemonicPrefixOrderFile",
                                                        {{"core.fileMode", "false"},
                                                         {"diff.mnemonicPrefix", "true"},
                                                         {"diff.orderFile", "order"}}}),
                         [](const ::testing::TestParamInfo<DiffSettings>& info) {
                           // GoogleTest test names may use only letters, digits and underscores,
                           // as both names here do.
                           return info.param.name;
                         });

}  // namespace
}  // namespace nv::tessary

namespace nv::tessary {
namespace {

TEST(ChangeEvidenceRacyTest, AnEditInTheClockTickTheIndexWasWrittenInIsSeen) {
  // git tells such an edit (same size, same times) from an unchanged file
  // only because the index file is as new as the file. Change times are
  // not compared here, as where the file system cannot keep them apart.
  test::GitRepo repo;
  // With change times out of the comparison, only size and modification time can reveal the edit.
  repo.git({"config", "core.trustctime", "false"});
  repo.write("a.rs", "one\n");
  repo.commit_all("first");
  // Access and modification times both set to the same whole second, 100 seconds ago.
  const timespec tick[2] = {{std::time(nullptr) - 100, 0}, {std::time(nullptr) - 100, 0}};
  auto set_tick = [&](const fs::path& path) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), tick, 0), 0) << path;
  };
  // The refresh records this stat data in the index. The index itself is then given the same time,
  // so its entry looks racily clean.
  set_tick(repo.root() / "a.rs");
  repo.git({"update-index", "--refresh"});
  set_tick(repo.root() / ".git" / "index");
  // "two\n" has the same 4 bytes as "one\n", and resetting the time makes the stat data match the
  // index entry exactly.
  repo.write("a.rs", "two\n");
  set_tick(repo.root() / "a.rs");

  Result<ChangeEvidence> change = change_evidence(repo.root(), std::nullopt, std::nullopt);
  ASSERT_TRUE(change.ok()) << change.error().message;
  EXPECT_EQ(change->title, "uncommitted changes");
  EXPECT_NE(change->diff.find("+two"), std::string::npos) << change->diff;
}

}  // namespace
}  // namespace nv::tessary
