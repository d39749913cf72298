// The repository layer against repositories that try to misuse it: a
// configuration that names programs, untracked entries that are not regular
// files, names that hold line feeds; and the revision against the same steps
// taken with plain git.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessary/review/change_evidence.h"
#include "tessary/review/evidence_files.h"
#include "tessary/review/git_runner.h"
#include "tessary/review/repository.h"
#include "tests/support/forked.h"
#include "tests/support/git_repo.h"
#include "tests/support/hostile_repo.h"
#include "tests/support/reference_git.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::GitRepo;
using test::HostileRepo;

// The object id that `git hash-object --no-filters` gives, which is the hash of the file's bytes
// as they lie in the tree with no clean filter applied. A filter named in a repository's
// configuration therefore cannot change the value the tests compare against.
std::string git_hash(const GitRepo& repo, const std::string& path) {
  return git_output_text(repo.git({"hash-object", "--no-filters", "--", path}));
}

// Keeps the order of the result, so comparing two path lists also checks the order in which the
// evidence lists its files.
std::vector<std::string> paths_of(const std::vector<EvidenceFile>& files) {
  std::vector<std::string> paths;
  for (const EvidenceFile& file : files) paths.push_back(file.path);
  return paths;
}

// Everything a result says, as one text, so that two results compare whole.
std::string files_text(const std::vector<EvidenceFile>& files) {
  // Each file becomes "file <path> <hash>", a line feed, its content and another line feed. For
  // example, {path "a", hash "h", content "x\n"} gives "file a h\nx\n\n". An empty list gives "".
  std::string text;
  for (const EvidenceFile& file : files) {
    text += "file " + file.path + " " + file.hash + "\n" + file.content + "\n";
  }
  return text;
}

// Prefixes every entry with the label and a space. For example, ("missing", {"a", "b"}) gives
// "missing a\nmissing b\n", and an empty list gives "".
std::string lines_text(const char* label, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += std::string(label) + " " + line + "\n";
  return text;
}

// Turns a result into text: `what` of the value on success, "error: " and the message on failure.
// A failing read then compares as text with the same read on the plain copy instead of stopping
// the test, and a mismatch shows which side failed.
template <typename T>
std::string described(const Result<T>& result, const std::function<std::string(const T&)>& what) {
  return result ? what(*result) : "error: " + result.error().message;
}

// The revision string unchanged, or its error text.
std::string revision_text(const fs::path& root) {
  return described<std::string>(revision_fingerprint(root),
                                [](const std::string& revision) { return revision; });
}

// The revision line, each file as files_text writes it, then the skipped count and the total byte
// count, so every field of the snapshot takes part in a comparison.
std::string snapshot_text(const fs::path& root) {
  return described<SourceSnapshot>(source_snapshot(root), [](const SourceSnapshot& snapshot) {
    return snapshot.revision + "\n" + files_text(snapshot.files) + "skipped " +
           std::to_string(snapshot.skipped) + " bytes " + std::to_string(snapshot.total_bytes);
  });
}

// The revision line, the files found, then one "missing" line per path the result lists as
// missing.
std::string held_text(const fs::path& root, const std::vector<HeldFile>& held) {
  return described<FilesByPath>(files_by_path(root, held), [](const FilesByPath& result) {
    return result.revision + "\n" + files_text(result.files) +
           lines_text("missing", result.missing);
  });
}

// Title, revision, subject and base commit on their own lines, with "-" for an absent subject or
// base commit. The diff follows with no separator, then the files and one "deleted" line per
// deleted path.
std::string change_text(const fs::path& root, const std::optional<std::string>& base,
                        const std::optional<std::string>& last = std::nullopt) {
  return described<ChangeEvidence>(
      change_evidence(root, base, last), [](const ChangeEvidence& change) {
        return change.title + "\n" + change.revision + "\n" + change.subject.value_or("-") + "\n" +
               change.base_commit.value_or("-") + "\n" + change.diff + files_text(change.files) +
               lines_text("deleted", change.deleted);
      });
}

// What identifies the index file: a rewrite replaces it (a new inode) or at
// least gives it a new modification time.
struct IndexStamp {
  ino_t inode = 0;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  // The size is part of the stamp too, so a rewrite that kept the inode and the time but changed
  // the length is still caught.
  off_t size = 0;
  // Defaulted equality compares all four fields, so a change in any one of them fails the
  // comparison in expect_harmless.
  bool operator==(const IndexStamp&) const = default;
};

// Stamp of .git/index. A failed stat is recorded as a test failure and the stamp is then built
// from the zero-initialised struct.
IndexStamp index_stamp(const fs::path& root) {
  struct stat info {};
  EXPECT_EQ(::stat((root / ".git" / "index").c_str(), &info), 0);
  return {info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size};
}

// ---- a repository whose configuration names programs ------------------------------

TEST(HostileRepositoryTest, PlainGitWouldStartEveryProgramItNames) {
  // The fixture is what it claims: git run the ordinary way starts each of
  // its programs. (These runs may fail; only the programs started count.)
  HostileRepo hostile;
  // Stat-dirty first, so that status cannot trust the index and has to read the files again, which
  // is where the configured programs come in.
  hostile.make_stat_dirty();
  test::run_git_in(hostile.repo(), {"status", "--porcelain"});
  hostile.make_changes();
  test::run_git_in(hostile.repo(), {"diff", "HEAD", "--", "notes.txt"});
  test::run_git_in(hostile.repo(), {"diff", "--no-ext-diff", "HEAD", "--", "notes.txt"});
  test::run_git_in(hostile.repo(), {"log", "-1", "--format=%s"});
  {
    // Read-tree rewrites whichever index GIT_INDEX_FILE names. Pointing it at a scratch file
    // outside the repository leaves the repository's own index alone, and the setting is held only
    // inside this block.
    test::ScopedEnv scratch_index(
        {{"GIT_INDEX_FILE", (hostile.repo().outside() / "scratch-index").string()}});
    test::run_git_in(hostile.repo(), {"read-tree", "HEAD"});
  }
  // Each started program is looked for as its name followed by a line feed, so a longer name that
  // merely begins with it does not count.
  const std::string started = hostile.marker_text();
  for (const char* program :
       {"fsmonitor", "process", "clean-eq", "diff-command", "textconv", "gpg", "hook"}) {
    EXPECT_NE(started.find(std::string(program) + "\n"), std::string::npos)
        << program << " did not start; it wrote:\n"
        << started;
  }
}

// Each reading operation, on a tree whose index is stat-dirty before each of
// them: no program starts, the index is neither locked nor rewritten, and the
// result is the one a copy of the repository without that configuration gives.
class HostileRepositoryReads : public ::testing::Test {
 protected:
  HostileRepo hostile;
  // Counts the plain copies, so each call of expect_harmless copies to a fresh folder: plain-1,
  // plain-2, and so on.
  int copies = 0;

  // A named read: the name labels failures, and run returns the whole result as text for a given
  // repository root.
  struct Operation {
    std::string name;
    std::function<std::string(const fs::path&)> run;
  };

  // The plain copy is taken once, before any operation runs. Each operation then gets the same
  // sequence: make the tree stat-dirty, stamp the index, run, check that no program started and
  // the index is unchanged and unlocked, and compare the result with the same read of the copy.
  void expect_harmless(const std::vector<Operation>& operations) {
    const fs::path plain = hostile.repo().outside() / ("plain-" + std::to_string(++copies));
    hostile.copy_plain(plain);
    const fs::path root = hostile.root();
    for (const Operation& operation : operations) {
      SCOPED_TRACE(operation.name);
      hostile.make_stat_dirty();
      const IndexStamp before = index_stamp(root);
      const std::string result = operation.run(root);
      EXPECT_EQ(hostile.marker_text(), "") << "programs started";
      // Cleared after every operation, so a program started by one operation is not blamed on the
      // next.
      fs::remove(hostile.marker());
      EXPECT_EQ(index_stamp(root), before) << "the index was rewritten";
      EXPECT_FALSE(fs::exists(root / ".git" / "index.lock"));
      EXPECT_EQ(result.find(HostileRepo::kConverted), std::string::npos) << result;
      // The copy is not made stat-dirty, so the result must not depend on whether the index's stat
      // data is stale.
      EXPECT_EQ(result, operation.run(plain));
    }
  }

  // Built at call time: Cargo.toml gets the hash of its contents at that moment. The other entries
  // carry fixed strings ("stale", "0") or no hash at all.
  std::vector<HeldFile> held() const {
    return {{"notes.txt", "stale"},       {"src/lib.rs", std::nullopt},
            {"docs/guide.md", "0"},       {"Cargo.toml", git_hash(hostile.repo(), "Cargo.toml")},
            {"new.txt", std::nullopt},    {"src/new.rs", std::nullopt},
            {"docs/new.md", std::nullopt}};
  }
};

TEST_F(HostileRepositoryReads, CleanTree) {
  // Computed once and captured by reference, so the hostile repository and the plain copy are
  // asked about the same held files.
  const std::vector<HeldFile> held_files = held();
  expect_harmless({
      {"revision", revision_text},
      {"snapshot", snapshot_text},
      {"held files", [&](const fs::path& root) { return held_text(root, held_files); }},
      {"last commit", [](const fs::path& root) { return change_text(root, std::nullopt); }},
      {"range from a base", [](const fs::path& root) { return change_text(root, "base"); }},
  });
  // What the last commit's evidence holds is the files' own text.
  const std::string last = change_text(hostile.root(), std::nullopt);
  // change_text puts the title, revision and subject first, so the start of the text pins all
  // three for the last commit.
  EXPECT_TRUE(last.starts_with("the last commit\n" + hostile.head() + "\nsigned change\n")) << last;
  EXPECT_NE(last.find("+second raw line\n"), std::string::npos) << last;
}

TEST_F(HostileRepositoryReads, UncommittedChanges) {
  // Made before held() is called, so the Cargo.toml hash in the held list follows the changed
  // tree.
  hostile.make_changes();
  const std::vector<HeldFile> held_files = held();
  expect_harmless({
      {"revision", revision_text},
      {"snapshot", snapshot_text},
      {"held files", [&](const fs::path& root) { return held_text(root, held_files); }},
      {"uncommitted changes", [](const fs::path& root) { return change_text(root, std::nullopt); }},
      {"range from a base", [](const fs::path& root) { return change_text(root, "base"); }},
      {"since the last reviewed revision",
       [&](const fs::path& root) { return change_text(root, std::nullopt, hostile.base()); }},
  });
  const std::string uncommitted = change_text(hostile.root(), std::nullopt);
  for (const char* line :
       {"+uncommitted raw line\n", "+new raw text\n", "+fn new() {}\n", "+# New\n"}) {
    EXPECT_NE(uncommitted.find(line), std::string::npos) << line << " in\n" << uncommitted;
  }
  // HostileRepo::kEnvSecret must not appear anywhere in the text of the uncommitted evidence.
  EXPECT_EQ(uncommitted.find(HostileRepo::kEnvSecret), std::string::npos);
}

TEST(HostileRepositoryTest, SubmoduleConfigurationStartsNoProgramEither) {
  // Status and diff look into a submodule with a git run of its own, under
  // the submodule's configuration: a filter it names would run there. Also
  // where the submodule is checked out but not registered in .gitmodules.
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "registered" : "not registered");
    GitRepo repo;
    const fs::path inner = repo.outside() / "inner";
    const fs::path marker = repo.outside() / "marker";
    // Writes a shell script that appends its own name to the marker and copies its input to its
    // output, readable, writable and runnable only by the owner. Finding the marker file therefore
    // means at least one script ran.
    auto program = [&](const std::string& name) {
      const fs::path path = repo.outside() / name;
      test::write_text(path, "#!/bin/sh\necho " + name + " >> '" + marker.string() + "'\ncat\n");
      fs::permissions(path, fs::perms::owner_all);
      return path.string();
    };
    test::write_text(inner / "a.rs", "fn a() {}\n");
    test::write_text(inner / ".gitattributes", "*.rs filter=sub\n");
    repo.git({"-C", inner.string(), "init", "-q", "-b", "main"});
    repo.git({"-C", inner.string(), "add", "-A"});
    // The identity is passed with -c for this one commit, so the inner commit does not depend on
    // any global git configuration.
    repo.git({"-C", inner.string(), "-c", "user.name=n", "-c", "user.email=n@example.invalid",
              "commit", "-q", "-m", "inner"});
    repo.write("top.rs", "fn top() {}\n");
    // git refuses the local file transport for submodules unless protocol.file.allow permits it;
    // the -c allows it for this one command only.
    repo.git(
        {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.string(), "inner"});
    repo.commit_all("with a submodule");
    // Unregistered case: .gitmodules is deleted and committed, while the checked-out submodule
    // stays in the tree.
    if (!registered) {
      fs::remove(repo.root() / ".gitmodules");
      repo.commit_all("without .gitmodules");
    }
    // The filter and fsmonitor are set in the submodule's configuration only after both commits,
    // so nothing they do can affect how the repositories were built.
    repo.git({"-C", "inner", "config", "filter.sub.clean", program("clean")});
    // A required filter that fails to run is an error for git, not something it skips.
    repo.git({"-C", "inner", "config", "filter.sub.required", "true"});
    repo.git({"-C", "inner", "config", "core.fsmonitor", program("fsmonitor")});
    // The submodule's file stat-dirty, so that its status reads it again.
    timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 7200, 0}};
    // Access time is left as it is (UTIME_OMIT) and the modification time is set 7200 seconds
    // back. The file's stat then no longer matches what the submodule's index recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, (repo.root() / "inner/a.rs").c_str(), times, 0), 0);
    // A top-level edit gives change_evidence something to report while the submodule is
    // stat-dirty.
    repo.write("top.rs", "fn top() { two() }\n");

    Result<std::string> revision = revision_fingerprint(repo.root());
    ASSERT_TRUE(revision.ok()) << revision.error().message;
    Result<ChangeEvidence> change = change_evidence(repo.root(), std::nullopt, std::nullopt);
    ASSERT_TRUE(change.ok()) << change.error().message;
    EXPECT_FALSE(fs::exists(marker)) << test::read_text(marker);
  }
}

// ---- untracked entries that are not regular files ------------------------------

class SpecialEntriesTest : public ::testing::Test {
 protected:
  GitRepo repo;

  // The untracked entries are one regular file, a FIFO inside the tree, a link to /dev/zero, a
  // link to a FIFO outside the tree, a link to a folder outside the tree, and a nested repository
  // with its own commit.
  void SetUp() override {
    repo.write("src/lib.rs", "fn lib() {}\n");
    repo.commit_all("first");
    repo.write("src/notes.rs", "// first notes\n");
    const fs::path outside_fifo = repo.outside() / "fifo";
    // The outside FIFO is made before the link to it, so that link resolves to a FIFO rather than
    // to nothing.
    ASSERT_EQ(::mkfifo(outside_fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((repo.root() / "src/pipe.rs").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", repo.root() / "src/zero.rs");
    fs::create_symlink(outside_fifo, repo.root() / "src/fifo_link.rs");
    fs::create_directory_symlink(repo.outside(), repo.root() / "folder_link");
    test::write_text(repo.root() / "nested/inner.rs", "fn inner() {}\n");
    repo.git({"-C", "nested", "init", "-q", "-b", "main"});
    repo.git({"-C", "nested", "add", "-A"});
    repo.git({"-C", "nested", "-c", "user.name=n", "-c", "user.email=n@example.invalid", "commit",
              "-q", "-m", "nested"});
  }
};

TEST_F(SpecialEntriesTest, EveryReadFinishesAndTheRevisionFollowsTheRegularFiles) {
  const fs::path root = repo.root();
  // In a child first: a read of the link to /dev/zero or of a FIFO would
  // never end, and must not hang the test run.
  test::ChildEnd end = test::run_guarded(std::chrono::seconds(60), [&] {
    // The four reads run in order in the child, and && stops at the first one that fails.
    return revision_fingerprint(root).ok() && source_snapshot(root).ok() &&
           change_evidence(root, std::nullopt, std::nullopt).ok() &&
           files_by_path(root, {{"src/zero.rs", std::nullopt}, {"src/pipe.rs", std::nullopt}}).ok();
  });
  // An assert, so the reads below run in this process only once the child has shown that none of
  // them hangs.
  ASSERT_EQ(end, test::ChildEnd::kSucceeded)
      << (end == test::ChildEnd::kTimedOut ? "a read hung" : "a read failed");

  Result<std::string> first = revision_fingerprint(root);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The untracked notes.rs makes the tree dirty, so the fingerprint is the head commit followed by
  // "+dirty.".
  EXPECT_TRUE(first->starts_with(repo.head() + "+dirty.")) << *first;

  Result<SourceSnapshot> snapshot = source_snapshot(root);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  // Only regular files are listed. The links, the FIFO, the folder link and the nested repository
  // are all left out.
  EXPECT_EQ(paths_of(snapshot->files), (std::vector<std::string>{"src/lib.rs", "src/notes.rs"}));
  EXPECT_EQ(snapshot->skipped, 2u);  // the two links; git does not list a FIFO

  Result<ChangeEvidence> change = change_evidence(root, std::nullopt, std::nullopt);
  ASSERT_TRUE(change.ok()) << change.error().message;
  // lib.rs is committed and unchanged, so the only file in the uncommitted evidence is the
  // untracked notes.rs.
  EXPECT_EQ(paths_of(change->files), (std::vector<std::string>{"src/notes.rs"}));
  EXPECT_NE(change->diff.find("+// first notes\n"), std::string::npos) << change->diff;

  // Editing the regular untracked file moves the revision, so the next
  // review sees a change rather than "nothing has changed".
  repo.write("src/notes.rs", "// second notes\n");
  Result<std::string> second = revision_fingerprint(root);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_NE(*second, *first);
  // Asked for the change since the first fingerprint, the evidence reports the new fingerprint and
  // the edit that moved it.
  Result<ChangeEvidence> since = change_evidence(root, std::nullopt, *first);
  ASSERT_TRUE(since.ok()) << since.error().message;
  EXPECT_EQ(since->revision, *second);
  EXPECT_NE(since->diff.find("+// second notes\n"), std::string::npos) << since->diff;
}

// ---- names that hold a line feed ---------------------------------------------------

TEST(RepositoryTest, TrackedNameWithALineFeedIsEvidenceLikeAnyOther) {
  GitRepo repo;
  const std::string odd = "src/two\nlines.rs";
  repo.write(odd, "fn odd() {}\n");
  repo.write("src/plain.rs", "fn plain() {}\n");
  const std::string first = repo.commit_all("first");

  Result<SourceSnapshot> snapshot = source_snapshot(repo.root());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  EXPECT_EQ(snapshot->revision, first);
  // Byte order: "src/plain.rs" comes first because 'p' (0x70) sorts before 't' (0x74).
  ASSERT_EQ(paths_of(snapshot->files), (std::vector<std::string>{"src/plain.rs", odd}));
  EXPECT_EQ(snapshot->files[1].content, "fn odd() {}\n");
  // The hash must equal git's own hash of the file, even though the name holds a line feed.
  EXPECT_EQ(snapshot->files[1].hash, git_hash(repo, odd));

  // A committed change and an uncommitted one, both touching the odd name,
  // and an untracked file whose name holds a line feed too.
  repo.write(odd, "fn odd() { two() }\n");
  repo.write("src/plain.rs", "fn plain() { two() }\n");
  repo.commit_all("second");
  repo.write(odd, "fn odd() { three() }\n");
  const std::string untracked = "src/new\nname.rs";
  repo.write(untracked, "fn new() {}\n");

  // With last_revision set to the first commit, plain.rs (changed in the second commit), odd and
  // the untracked file are expected. With none, only odd's edit after the second commit and the
  // untracked file are expected. In both, the untracked "src/new…" comes after the tracked paths
  // even though 'n' sorts before 'p' and 't'.
  struct Case {
    const char* name;
    std::optional<std::string> last_revision;
    std::vector<std::string> paths;
  } cases[] = {
      {"since the last reviewed revision", first, {"src/plain.rs", odd, untracked}},
      {"uncommitted changes", std::nullopt, {odd, untracked}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ChangeEvidence> change = change_evidence(repo.root(), std::nullopt, c.last_revision);
    ASSERT_TRUE(change.ok()) << change.error().message;
    EXPECT_EQ(paths_of(change->files), c.paths);
    for (const EvidenceFile& file : change->files) {
      // Every listed file's hash and content must match the tree as it is now, not the committed
      // text.
      EXPECT_EQ(file.hash, git_hash(repo, file.path)) << file.path;
      EXPECT_EQ(file.content, test::read_text(repo.root() / file.path)) << file.path;
    }
    EXPECT_TRUE(change->deleted.empty());
    EXPECT_NE(change->diff.find("+fn odd() { three() }\n"), std::string::npos) << change->diff;
    EXPECT_NE(change->diff.find("+fn new() {}\n"), std::string::npos) << change->diff;
  }
}

// ---- the revision, step by step with plain git ----------------------------------------

TEST(RepositoryTest, RevisionIsTheOnePlainGitGives) {
  struct Case {
    const char* name;
    std::function<void(const GitRepo&)> shape;
  } cases[] = {
      {"clean", [](const GitRepo&) {}},
      {"tracked edits only",
       [](const GitRepo& repo) {
         repo.write("a.txt", "alpha two\n");
         fs::remove(repo.root() / "dir/b.rs");
         // Only the owner-execute bit is added, so the file's mode changes while its content stays
         // the same.
         fs::permissions(repo.root() / "with space.txt", fs::perms::owner_exec,
                         fs::perm_options::add);
         repo.write("caf\u00e9.txt", "caf\u00e9 deux\n");
       }},
      {"untracked files only",
       [](const GitRepo& repo) {
         repo.write("new.txt", "new\n");
         repo.write("dir/deeper/c.rs", "c\n");
         repo.write("empty.txt", "");
         // The length is given explicitly because the literal starts with a NUL byte, which would
         // otherwise end the string at once.
         repo.write("bin.dat", std::string("\0\1\2", 3));
         // Ignored through the *.log line in the .gitignore committed below.
         repo.write("debug.log", "ignored\n");
         repo.write("odd\nname.txt", "a line feed in the name\n");
         repo.write("\u00fcn\u00efcode.txt", "u\n");
       }},
      {"a file added to the index, then deleted from the tree",
       [](const GitRepo& repo) {
         repo.write("staged.txt", "staged\n");
         repo.git({"add", "staged.txt"});
         fs::remove(repo.root() / "staged.txt");
       }},
      {"untracked files that status does not show",
       [](const GitRepo& repo) {
         // With status.showUntrackedFiles set to no, git status hides new.txt, yet the revision
         // must still match the plain-git reference.
         repo.git({"config", "status.showUntrackedFiles", "no"});
         repo.write("new.txt", "new\n");
       }},
      {"untracked files that status does not show, and a tracked edit",
       [](const GitRepo& repo) {
         repo.git({"config", "status.showUntrackedFiles", "no"});
         repo.write("new.txt", "new\n");
         repo.write("a.txt", "alpha two\n");
       }},
      {"a staged rename",
       [](const GitRepo& repo) {
         repo.git({"mv", "a.txt", "renamed.txt"});
       }},
      {"an edit staged, then undone in the tree",
       [](const GitRepo& repo) {
         // After these steps the index differs from HEAD while the tree matches HEAD again.
         repo.write("a.txt", "alpha two\n");
         repo.git({"add", "a.txt"});
         repo.write("a.txt", "alpha\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh repository for every case, holding the same first commit, so each shape starts from
    // identical history.
    GitRepo repo;
    repo.write("a.txt", "alpha\n");
    repo.write("dir/b.rs", "beta\n");
    repo.write("caf\u00e9.txt", "caf\u00e9\n");
    repo.write("with space.txt", "space\n");
    repo.write(".gitignore", "*.log\n");
    repo.commit_all("first");
    c.shape(repo);
    Result<std::string> revision = revision_fingerprint(repo.root());
    ASSERT_TRUE(revision.ok()) << revision.error().message;
    // reference_revision builds the revision from the same repository using plain git.
    EXPECT_EQ(*revision, test::reference_revision(repo));
  }
}

}  // namespace
}  // namespace nv::tessary
