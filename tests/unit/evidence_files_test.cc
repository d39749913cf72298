// Evidence files against real repositories: the one gate that reads a file
// as evidence (and what it refuses, including paths that would leave the
// repository), the snapshot's tables, order and limits, the service's held
// evidence and the comparison with the working tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/beneath.h"
#include "common/unique_fd.h"
#include "tessary/review/evidence_files.h"
#include "tessary/review/git_runner.h"
#include "tests/support/git_repo.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::GitRepo;

// Asks git itself for the object hash of the working-tree file at path; the evidence code's hashes
// are checked against this value.
std::string hash_of(const GitRepo& repo, const std::string& path) {
  return git_output_text(repo.git({"hash-object", "--", path}));
}

// Keeps the files' order, so comparing the result against a list checks order as well as
// membership.
std::vector<std::string> paths_of(const std::vector<EvidenceFile>& files) {
  std::vector<std::string> paths;
  for (const EvidenceFile& file : files) paths.push_back(file.path);
  return paths;
}

// A repository whose top folder sits beside a secret file, with a linked
// folder and a link to the secret inside it.
class EvidenceReadTest : public ::testing::Test {
 protected:
  GitRepo repo;
  // The secret lies beside the repository's top folder, so from inside the repository it is
  // reached as "../outside/secret.txt", one of the refused paths below.
  fs::path secret = repo.outside() / "secret.txt";

  // "linked" leads out of the repository, "inside_link" stays inside it, "secret_link.txt" is a
  // file link to the secret, and "pipe" is a FIFO that nothing ever writes to. A failed ASSERT
  // here stops the test before any case runs.
  void SetUp() override {
    test::write_text(secret, "the secret\n");
    repo.write("ok.txt", "evidence\n");
    repo.write("dir/inner.txt", "inner\n");
    fs::create_directory_symlink(repo.outside(), repo.root() / "linked");
    fs::create_directory_symlink(repo.root() / "dir", repo.root() / "inside_link");
    fs::create_symlink(secret, repo.root() / "secret_link.txt");
    ASSERT_EQ(::mkfifo((repo.root() / "pipe").c_str(), 0600), 0);
  }
};

TEST_F(EvidenceReadTest, ReadsOnlyWholeSmallTextFiles) {
  // A file of exactly kMaxEvidenceFileBytes is read, while one byte more (over.txt) is refused, so
  // the limit is inclusive.
  std::string exact(kMaxEvidenceFileBytes, 'a');
  repo.write("exact.txt", exact);
  repo.write("over.txt", exact + "a");
  repo.write("nul.txt", std::string("text\0more", 9));
  // Byte 0xE9 on its own is not valid UTF-8, so this file must be refused even though it is
  // otherwise plain text.
  repo.write("latin1.txt", "caf\xe9\n");
  // Holds only whitespace, including the ideographic space U+3000, so it counts as blank and is
  // refused like the empty file.
  repo.write("blank.txt", " \n\t\r\n\u3000\n");
  repo.write("empty.txt", "");
  repo.write("utf8.txt", "  caf\u00e9 \n");
  struct Case {
    std::string path;
    std::optional<std::string> content;
  } cases[] = {
      {"ok.txt", "evidence\n"},
      {"dir/inner.txt", "inner\n"},
      {"exact.txt", exact},
      {"utf8.txt", "  caf\u00e9 \n"},  // never trimmed
      {"over.txt", std::nullopt},
      {"nul.txt", std::nullopt},
      {"latin1.txt", std::nullopt},
      {"blank.txt", std::nullopt},
      {"empty.txt", std::nullopt},
      {"dir", std::nullopt},
      {"nowhere.txt", std::nullopt},
      {"secret_link.txt", std::nullopt},  // a link, even to a readable text
      {"pipe", std::nullopt},             // a FIFO no one writes: refused, not waited on
  };
  // Every refusal gives the same nullopt, whatever the reason: size, bytes, kind of file, absence
  // or a link.
  for (const Case& c : cases) {
    EXPECT_EQ(read_evidence_file(repo.root(), c.path), c.content) << c.path;
  }
}

TEST_F(EvidenceReadTest, NeverLeavesTheRepositoryNorFollowsALink) {
  // Each path below either leaves the repository or is not in the plain form "a/b/c". ".", "..",
  // doubled or trailing slashes, empty, absolute, through any link, and a path with a NUL inside
  // all return nothing.
  const std::string up = "../outside/secret.txt";
  const std::vector<std::string> refused = {
      up,
      "dir/../../outside/secret.txt",
      "dir/../ok.txt",  // even a ".." that stays inside
      "./ok.txt",
      "dir//inner.txt",
      "dir/inner.txt/",
      "",
      secret.string(),  // absolute
      "linked/secret.txt",
      "inside_link/inner.txt",  // a link that stays inside is refused as well
      std::string("ok.txt\0x", 8),
  };
  // RepositoryFiles::read must refuse the same paths as read_evidence_file.
  RepositoryFiles files(repo.root());
  for (const std::string& path : refused) {
    EXPECT_EQ(files.read(path), std::nullopt) << path;
  }
  // The same by the folder-by-folder walk used where openat2 is missing.
  UniqueFd root(::open(repo.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& path : refused) {
    UniqueFd fd(open_beneath(root.get(), path, /*by_walk=*/true));
    EXPECT_LT(fd.get(), 0) << path;
  }
  // The walk must still open plain paths, including one a folder deep, so the refusals above are
  // not just a walk that opens nothing.
  for (std::string path : {"ok.txt", "dir/inner.txt"}) {
    UniqueFd walked(open_beneath(root.get(), path, /*by_walk=*/true));
    EXPECT_GE(walked.get(), 0) << path;
  }
  // A read-only open of a FIFO with no writer blocks by POSIX, so this would hang if open_beneath
  // waited. The refusal happens later, when the read sees it is not a regular file.
  UniqueFd fifo(open_beneath(root.get(), "pipe", /*by_walk=*/true));
  EXPECT_GE(fifo.get(), 0) << "opened without blocking; the read then refuses it";
}

TEST(EvidenceFilesTest, ReadIsBoundedWhateverTheSizeOnDiskSaid) {
  // /proc/{pid}/maps is a regular file whose size reads as 0 and whose text
  // is as long as this process has mappings: a file that "grew" after its
  // size was checked.
  RepositoryFiles proc("/proc/" + std::to_string(::getpid()));
  // While the process has few mappings, the text is under the limit and is read, even though the
  // file's size reads as 0.
  std::optional<std::string> small = proc.read("maps");
  ASSERT_TRUE(small.has_value());
  EXPECT_GT(small->size(), 0u);

  // Pages of alternating protection cannot merge: one line of maps each.
  const size_t pages = 12000;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* region = ::mmap(nullptr, pages * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  for (size_t i = 0; i < pages; i += 2) {
    ::mprotect(static_cast<char*>(region) + i * page, page, PROT_NONE);
  }
  // /proc/self/maps is the same file as proc's "maps" here, read without a limit, to prove the
  // text now exceeds kMaxEvidenceFileBytes.
  std::string maps = test::read_text("/proc/self/maps");
  EXPECT_GT(maps.size(), kMaxEvidenceFileBytes);
  // The same file that was read before is now refused, so the read stops at the limit instead of
  // trusting a size taken up front.
  EXPECT_EQ(proc.read("maps"), std::nullopt);
  ::munmap(region, pages * page);
}

TEST(EvidenceFilesTest, SourceFilesFollowTheTables) {
  const std::vector<std::string> listed = {
      "web/node_modules/x/index.js",
      "node_modules/y.js",
      "my_build/x.rs",
      "target2/target.rs",
      "a/target/b.rs",
      "reviews.md",
      "package-lock.json",
      "pnpm-lock.yaml",
      "sub/Cargo.lock",
      "package.json",
      "README.MD",
      "Makefile",
      "makefile",
      "Dockerfile.dev",
      "Dockerfile",
      "LICENSE",
      "image.png",
      "src/.venv/lib.py",
      "a.tar.Gz",
      "x/.idea",
      "docs/guide.md",
      "",
      "src/main.rs",
  };
  std::string listing;
  // The listing is NUL-separated paths, including an empty one, which the tables drop.
  for (const std::string& path : listed) listing += path + '\0';
  std::vector<std::string> kept;
  // next() yields each kept path in listing order and nullopt once the listing is used up.
  for (SourceFiles files(listing); std::optional<std::string> path = files.next();) {
    kept.push_back(*path);
  }
  // A folder is dropped only by its exact name: "my_build" and "target2" stay, "node_modules",
  // "target", ".venv" and ".idea" go anywhere in the path. Lock files go even in a subfolder.
  // "Makefile" and "Dockerfile" stay, but "makefile" and "Dockerfile.dev" go, as do LICENSE,
  // image.png and a.tar.Gz.
  EXPECT_EQ(kept, (std::vector<std::string>{"my_build/x.rs", "target2/target.rs", "reviews.md",
                                            "package.json", "README.MD", "Makefile", "Dockerfile",
                                            "docs/guide.md", "src/main.rs"}));
}

TEST(EvidenceFilesTest, FileKinds) {
  struct Case {
    const char* path;
    int kind;
  } cases[] = {
      {"src/main/java/AppTest.java", 1},
      {"src/attestation.rs", 2},
      {"src/lib.rs", 1},
      {"tests/a.rs", 2},
      {"docs/a.md", 3},
      {"sub/Cargo.toml", 0},
      {"Makefile", 0},
      {"lib/src/x.rs", 3},
      {"Test/a.rs", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(file_kind(c.path).kind, c.kind) << c.path;
  // Results compare by kind before path: b/Makefile (kind 0) sorts before a/x.rs even though "a" <
  // "b".
  EXPECT_LT(file_kind("b/Makefile"), file_kind("a/x.rs"));
  // Within one kind, the path decides.
  EXPECT_LT(file_kind("src/a.rs"), file_kind("src/b.rs"));
}

TEST(EvidenceFilesTest, SnapshotOrdersBuildFilesFirstThenMainSourcesTestsAndTheRest) {
  GitRepo repo;
  repo.write("docs/z.md", "docs\n");
  repo.write("tests/a.rs", "test\n");
  repo.write("src/lib.rs", "lib\n");
  repo.write("Cargo.toml", "[package]\n");
  repo.write("sub/package.json", "{}\n");
  repo.write("build/out.rs", "built\n");
  repo.write("Cargo.lock", "lock\n");
  repo.write("blank.rs", "\n\n");
  repo.write(".gitignore", "*.gen.rs\n");
  repo.write("skip.gen.rs", "ignored\n");
  repo.commit_all();
  repo.write("src/untracked.rs", "new\n");

  // Given a subfolder, the snapshot still covers the whole repository: Cargo.toml at the top and
  // tests/ and docs/ beside src/ are listed.
  Result<SourceSnapshot> snapshot = source_snapshot(repo.root() / "src");
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  // Untracked src/untracked.rs is included. The ignored skip.gen.rs, build/out.rs, Cargo.lock and
  // .gitignore are left out without being counted.
  EXPECT_EQ(paths_of(snapshot->files),
            (std::vector<std::string>{"Cargo.toml", "sub/package.json", "src/lib.rs",
                                      "src/untracked.rs", "tests/a.rs", "docs/z.md"}));
  // Only a listed file that then fails the read counts as skipped: the blank blank.rs.
  EXPECT_EQ(snapshot->skipped, 1u);  // blank.rs
  // The sum of the kept contents: "[package]\n" 10, "{}\n" 3, "lib\n" 4, "new\n" 4, "test\n" 5 and
  // "docs\n" 5, 31 bytes in all.
  EXPECT_EQ(snapshot->total_bytes, 10u + 3 + 4 + 4 + 5 + 5);
  for (const EvidenceFile& file : snapshot->files) {
    EXPECT_EQ(file.hash, hash_of(repo, file.path)) << file.path;
    EXPECT_EQ(file.content, test::read_text(repo.root() / file.path));
  }
  Result<std::string> revision = revision_fingerprint(repo.root());
  ASSERT_TRUE(revision.ok());
  EXPECT_EQ(snapshot->revision, *revision);
  // The untracked file makes the working tree differ from the commit, which the fingerprint marks
  // with "+dirty.".
  EXPECT_NE(snapshot->revision.find("+dirty."), std::string::npos);
}

TEST(EvidenceFilesTest, SnapshotKeepsAtMost300Files) {
  GitRepo repo;
  for (int i = 0; i < 400; ++i) {
    char name[32];
    // Three-digit padding makes path order match number order, so the first 300 kept are f000 to
    // f299.
    std::snprintf(name, sizeof name, "src/f%03d.rs", i);
    repo.write(name, "fn f() {}\n");
  }
  repo.commit_all();
  Result<SourceSnapshot> snapshot = source_snapshot(repo.root());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  ASSERT_EQ(snapshot->files.size(), 300u);
  // The 100 files past the cap are counted as skipped, not silently dropped.
  EXPECT_EQ(snapshot->skipped, 100u);
  EXPECT_EQ(snapshot->files.front().path, "src/f000.rs");
  EXPECT_EQ(snapshot->files.back().path, "src/f299.rs");
  // Each file is "fn f() {}\n", 10 bytes, so 300 files give 3000.
  EXPECT_EQ(snapshot->total_bytes, 300u * 10);
}

TEST(EvidenceFilesTest, SnapshotSkipsWhatPassesTheBudgetAndTakesALaterSmallerFile) {
  GitRepo repo;
  // Eight 250000-byte files fit the budget, and the ninth would pass it. Naming by f, g and h
  // keeps path order f1..f9, g10, h11, where "f10" would sort before "f2".
  for (int i = 1; i <= 9; ++i)
    repo.write("src/f" + std::to_string(i) + ".rs", std::string(250000, 'a'));
  repo.write("src/g10.rs", std::string(90000, 'b'));
  repo.write("src/h11.rs", std::string(kMaxEvidenceFileBytes + 1, 'c'));
  repo.commit_all();
  Result<SourceSnapshot> snapshot = source_snapshot(repo.root());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  EXPECT_EQ(
      paths_of(snapshot->files),
      (std::vector<std::string>{"src/f1.rs", "src/f2.rs", "src/f3.rs", "src/f4.rs", "src/f5.rs",
                                "src/f6.rs", "src/f7.rs", "src/f8.rs", "src/g10.rs"}));
  // f9.rs, which would pass the budget, and h11.rs, over the per-file limit, are skipped. The walk
  // goes on past them and still takes the smaller g10.rs.
  EXPECT_EQ(snapshot->skipped, 2u);
  // 8 × 250000 + 90000 = 2090000 bytes, within kMaxSnapshotBytes.
  EXPECT_EQ(snapshot->total_bytes, 8u * 250000 + 90000);
  EXPECT_LE(snapshot->total_bytes, kMaxSnapshotBytes);
}

TEST(EvidenceFilesTest, SnapshotCountsAFifoAsSkipped) {
  GitRepo repo;
  repo.write("src/a.rs", "a\n");
  repo.write("src/pipe.rs", "was a file\n");
  repo.commit_all();
  fs::remove(repo.root() / "src/pipe.rs");
  // git still lists src/pipe.rs as tracked, but it is now a FIFO, so the read refuses it without
  // waiting and it counts as skipped.
  ASSERT_EQ(::mkfifo((repo.root() / "src/pipe.rs").c_str(), 0600), 0);
  Result<SourceSnapshot> snapshot = source_snapshot(repo.root());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  EXPECT_EQ(paths_of(snapshot->files), (std::vector<std::string>{"src/a.rs"}));
  EXPECT_EQ(snapshot->skipped, 1u);
}

TEST(EvidenceFilesTest, SnapshotFailures) {
  GitRepo repo;
  // A fresh repository has no commit to fingerprint, so the snapshot fails with this message.
  Result<SourceSnapshot> no_commit = source_snapshot(repo.root());
  ASSERT_FALSE(no_commit.ok());
  EXPECT_EQ(no_commit.error().message, "the repository has no commits yet");
  // repo.outside() is a folder beside the repository, not in any git repository, and the message
  // names it.
  Result<SourceSnapshot> outside = source_snapshot(repo.outside());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message,
            repo.outside().string() +
                " is not inside a git repository, so there is no change to review.");
}

TEST(EvidenceFilesTest, ReadHeldEvidenceOfEveryShape) {
  struct Case {
    const char* answer;
    std::optional<std::string> revision;
    std::vector<HeldFile> files;
  } cases[] = {
      {R"([1, 2])", std::nullopt, {}},
      {R"("text")", std::nullopt, {}},
      {R"({})", std::nullopt, {}},
      {R"({"revision": 7, "files": {"path": "a"}})", std::nullopt, {}},
      {R"({"revision": null, "files": "a"})", std::nullopt, {}},
      {R"({"revision": "abc", "files": []})", "abc", {}},
      {R"({"files": [{"path": "a", "contentHash": "h"}, {"path": 3}, "b", null,
                     {"contentHash": "x"}, {"path": "c", "contentHash": null},
                     {"path": "d", "contentHash": 5}, {"path": "a"}]})",
       std::nullopt,
       {{"a", "h"}, {"c", std::nullopt}, {"d", std::nullopt}, {"a", std::nullopt}}},
  };
  for (const Case& c : cases) {
    Result<Json> answer = parse_json(c.answer);
    ASSERT_TRUE(answer.ok()) << c.answer;
    HeldEvidence held = read_held_evidence(*answer);
    EXPECT_EQ(held.revision, c.revision) << c.answer;
    EXPECT_EQ(held.files, c.files) << c.answer;
  }
}

TEST(EvidenceFilesTest, FilesByPathSendsWhatChangedAndListsWhatIsGone) {
  GitRepo repo;
  repo.write("same.rs", "same\n");
  repo.write("changed.rs", "old\n");
  repo.write("no_hash.rs", "x\n");
  repo.write("twice.rs", "twice\n");
  repo.write("gone.rs", "gone\n");
  repo.commit_all();
  // Hashes taken before changed.rs is rewritten and gone.rs removed stand for what the service
  // holds.
  const std::string same = hash_of(repo, "same.rs");
  const std::string old_changed = hash_of(repo, "changed.rs");
  const std::string twice = hash_of(repo, "twice.rs");
  repo.write("changed.rs", "new\n");
  fs::remove(repo.root() / "gone.rs");

  std::vector<HeldFile> held = {
      {"changed.rs", old_changed},  {"gone.rs", "0000"},   {"same.rs", same},
      {"no_hash.rs", std::nullopt}, {"twice.rs", "stale"}, {"twice.rs", twice},
  };
  // changed.rs is sent because its hash differs, and no_hash.rs because there is nothing to
  // compare. same.rs is neither sent nor missing. twice.rs, held once stale and once matching, is
  // not sent. gone.rs is listed as missing whatever hash was held.
  Result<FilesByPath> result = files_by_path(repo.root(), held);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(paths_of(result->files), (std::vector<std::string>{"changed.rs", "no_hash.rs"}));
  EXPECT_EQ(result->files[0].content, "new\n");
  EXPECT_EQ(result->files[0].hash, hash_of(repo, "changed.rs"));
  EXPECT_EQ(result->missing, (std::vector<std::string>{"gone.rs"}));
  Result<std::string> revision = revision_fingerprint(repo.root());
  ASSERT_TRUE(revision.ok());
  // The revision is the working tree's fingerprint, the same one revision_fingerprint gives.
  EXPECT_EQ(result->revision, *revision);
}

TEST_F(EvidenceReadTest, HeldPathsOutsideTheRepositoryAreMissingNeverRead) {
  repo.commit_all();
  std::vector<HeldFile> held = {
      {"../outside/secret.txt", std::nullopt},
      {secret.string(), std::nullopt},
      {"linked/secret.txt", std::nullopt},
      {"secret_link.txt", std::nullopt},
      {"pipe", std::nullopt},
      {"", std::nullopt},
      {"./ok.txt", std::nullopt},
      {"ok.txt", std::nullopt},
  };
  // Every held path the gate refuses, including "./ok.txt", which names a readable file, is
  // reported as missing in the held order. Only plain "ok.txt" is read.
  Result<FilesByPath> result = files_by_path(repo.root(), held);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(paths_of(result->files), (std::vector<std::string>{"ok.txt"}));
  EXPECT_EQ(result->missing,
            (std::vector<std::string>{"../outside/secret.txt", secret.string(), "linked/secret.txt",
                                      "secret_link.txt", "pipe", "", "./ok.txt"}));
}

// The service names the held paths, so only what git lists as tracked, or as
// untracked and not ignored, is read; and never a file below a ".git"
// folder of any letter case, although git lists such a file as untracked.
TEST(EvidenceFilesTest, HeldPathsAreReadOnlyWhenGitListsThem) {
  GitRepo repo;
  // kept.log matches "*.log" but is force-added, so it is tracked and readable. debug.log, .env
  // and build/ stay ignored.
  repo.write(".gitignore", ".env\n*.log\nbuild/\n");
  repo.write("src/app.rs", "fn app() {}\n");
  repo.write("src/same.rs", "fn same() {}\n");
  repo.write("kept.log", "tracked although ignored\n");
  repo.git({"add", "-f", "kept.log"});
  repo.commit_all();
  const std::string same = hash_of(repo, "src/same.rs");
  const std::string old_app = hash_of(repo, "src/app.rs");
  const std::string old_kept = hash_of(repo, "kept.log");
  // app.rs and kept.log now differ from the held hashes, and new.rs is untracked and not ignored,
  // so these three are the ones to send.
  repo.write("src/app.rs", "fn app() { two() }\n");
  repo.write("kept.log", "tracked although ignored, edited\n");
  repo.write("src/new.rs", "fn new() {}\n");

  // Secrets in every place a held path must not reach.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {".env", "env-secret-1"},
      {"debug.log", "log-secret-2"},
      {"build/out.rs", "build-secret-3"},
      {"sub/.GIT/x", "upper-git-secret-4"},
      {".Git/config", "mixed-git-secret-5"},
  };
  for (const auto& [path, secret] : secrets) repo.write(path, secret + "\n");
  // Puts a secret into .git/config, which a held ".git/config" must not reach.
  repo.git({"config", "hostile.token", "git-config-secret-6"});
  // git lists sub/.GIT/x as untracked, so only the rule on ".git" folder names of any case keeps
  // it out.
  Result<std::vector<std::string>> untracked = untracked_files(repo.root());
  ASSERT_TRUE(untracked.ok());
  EXPECT_NE(std::find(untracked->begin(), untracked->end(), "sub/.GIT/x"), untracked->end())
      << "git lists it: only the folder's name keeps it out";

  const std::vector<HeldFile> held = {
      {"src/app.rs", old_app},        {".env", std::nullopt},       {"src/same.rs", same},
      {".git/config", std::nullopt},  {"debug.log", "0"},           {"kept.log", old_kept},
      {"build/out.rs", std::nullopt}, {"sub/.GIT/x", std::nullopt}, {".Git/config", std::nullopt},
      {".git/HEAD", std::nullopt},    {"src/new.rs", std::nullopt}, {"nowhere.rs", std::nullopt},
  };
  // Held paths that are ignored, under a ".git" folder of any case, or absent are all reported as
  // missing, even debug.log with a hash. src/same.rs matches and is neither sent nor missing.
  Result<FilesByPath> result = files_by_path(repo.root(), held);
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The sent files keep the held order.
  EXPECT_EQ(paths_of(result->files),
            (std::vector<std::string>{"src/app.rs", "kept.log", "src/new.rs"}));
  for (const EvidenceFile& file : result->files) {
    EXPECT_EQ(file.content, test::read_text(repo.root() / file.path)) << file.path;
    EXPECT_EQ(file.hash, hash_of(repo, file.path)) << file.path;
  }
  EXPECT_EQ(result->missing,
            (std::vector<std::string>{".env", ".git/config", "debug.log", "build/out.rs",
                                      "sub/.GIT/x", ".Git/config", ".git/HEAD", "nowhere.rs"}));
  // No sent content may hold any of the secrets, including the one written through git config.
  std::vector<std::string> all_secrets = {"git-config-secret-6"};
  for (const auto& [path, secret] : secrets) all_secrets.push_back(secret);
  for (const EvidenceFile& file : result->files) {
    for (const std::string& secret : all_secrets) {
      EXPECT_EQ(file.content.find(secret), std::string::npos) << file.path << ": " << secret;
    }
  }
}

}  // namespace
}  // namespace nv::tessary
