// Object hashes computed in-process against git's own, in SHA-1 and SHA-256
// repositories, and the memory of large files: what it may skip reading,
// and the changes that must make it read again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "tessary/review/change_evidence.h"
#include "tessary/review/evidence_files.h"
#include "tessary/review/git_object_hash.h"
#include "tessary/review/git_runner.h"
#include "tests/support/git_repo.h"
#include "tests/support/reference_git.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::GitRepo;

std::string git_hash(const GitRepo& repo, const std::string& path) {
  return git_output_text(repo.git({"hash-object", "--no-filters", "--", path}));
}

std::string git_hash_of_bytes(const GitRepo& repo, const std::string& bytes) {
  return git_output_text(repo.git_with_input({"hash-object", "--no-filters", "--stdin"}, bytes));
}

ObjectFormat format_of(const GitRepo& repo) {
  return object_format_named(git_output_text(repo.git({"rev-parse", "--show-object-format"})))
      .value_or(ObjectFormat::kSha1);
}

Result<std::string> hash_open(ObjectFormat format, const fs::path& path, int flags = O_RDONLY) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0) << path;
  return file_blob_hash(format, fd.get(), nullptr);
}

// Contents whose hashes differ in every way git's could: empty, a NUL, a
// carriage return, invalid UTF-8, and sizes around the read chunk and the
// size from which files are remembered.
std::vector<std::string> sample_contents() {
  std::string pattern;
  for (int i = 0; pattern.size() < 3 * kRememberedFileBytes; ++i) pattern += std::to_string(i);
  return {
      "",
      "a\n",
      std::string("nul\0inside", 10),
      "crlf\r\nline\r\n",
      "caf\xe9\xff\n",
      pattern.substr(0, kRememberedFileBytes - 1),
      pattern.substr(0, kRememberedFileBytes),
      pattern.substr(0, 2 * kRememberedFileBytes + 7),
  };
}

class ObjectFormatTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ObjectFormatTest, HashesAreGitsWithoutFilters) {
  GitRepo repo(GetParam());
  const ObjectFormat format = format_of(repo);
  EXPECT_EQ(format,
            std::string(GetParam()) == "sha256" ? ObjectFormat::kSha256 : ObjectFormat::kSha1);
  // Filters that git's own hash-object would apply are not ours to apply.
  repo.write(".gitattributes", "* text eol=lf\n");
  std::vector<std::string> paths;
  std::vector<std::string> contents = sample_contents();
  for (size_t i = 0; i < contents.size(); ++i) {
    const std::string path = "f" + std::to_string(i);
    repo.write(path, contents[i]);
    paths.push_back(path);
    const std::string expected = git_hash(repo, path);
    EXPECT_EQ(git_hash_of_bytes(repo, contents[i]), expected) << path;
    Result<std::string> of_bytes = blob_hash(format, contents[i]);
    ASSERT_TRUE(of_bytes.ok()) << of_bytes.error().message;
    EXPECT_EQ(*of_bytes, expected) << path;
    Result<std::string> of_file = hash_open(format, repo.root() / path);
    ASSERT_TRUE(of_file.ok()) << of_file.error().message;
    EXPECT_EQ(*of_file, expected) << path;
  }
  Result<std::vector<std::string>> hashes = hash_files(repo.root(), paths);
  ASSERT_TRUE(hashes.ok()) << hashes.error().message;
  ASSERT_EQ(hashes->size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ((*hashes)[i], git_hash(repo, paths[i]));
}

TEST_P(ObjectFormatTest, RevisionAndEvidenceUseTheRepositorysFormat) {
  GitRepo repo(GetParam());
  repo.write("src/lib.rs", "fn lib() {}\n");
  repo.write("src/gone.rs", "fn gone() {}\n");
  const std::string head = repo.commit_all("first");
  EXPECT_EQ(head.size(), std::string(GetParam()) == "sha256" ? 64u : 40u);

  Result<std::string> clean = revision_fingerprint(repo.root());
  ASSERT_TRUE(clean.ok()) << clean.error().message;
  EXPECT_EQ(*clean, head);

  repo.write("src/lib.rs", "fn lib() { two() }\n");
  fs::remove(repo.root() / "src/gone.rs");
  repo.write("src/new.rs", "fn new() {}\n");
  Result<std::string> dirty = revision_fingerprint(repo.root());
  ASSERT_TRUE(dirty.ok()) << dirty.error().message;
  EXPECT_EQ(*dirty, test::reference_revision(repo));

  Result<SourceSnapshot> snapshot = source_snapshot(repo.root());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  ASSERT_EQ(snapshot->files.size(), 2u);
  for (const EvidenceFile& file : snapshot->files) {
    EXPECT_EQ(file.hash, git_hash(repo, file.path)) << file.path;
  }

  Result<ChangeEvidence> change = change_evidence(repo.root(), std::nullopt, head);
  ASSERT_TRUE(change.ok()) << change.error().message;
  EXPECT_EQ(change->base_commit, head);
  ASSERT_EQ(change->files.size(), 2u);
  for (const EvidenceFile& file : change->files) {
    EXPECT_EQ(file.hash, git_hash(repo, file.path)) << file.path;
  }
  EXPECT_EQ(change->deleted, (std::vector<std::string>{"src/gone.rs"}));

  Result<FilesByPath> held = files_by_path(repo.root(), {{"src/lib.rs", std::nullopt}});
  ASSERT_TRUE(held.ok()) << held.error().message;
  ASSERT_EQ(held->files.size(), 1u);
  EXPECT_EQ(held->files[0].hash, git_hash(repo, "src/lib.rs"));
}

INSTANTIATE_TEST_SUITE_P(Formats, ObjectFormatTest, ::testing::Values("sha1", "sha256"));

// ---- the memory of large files -----------------------------------------------------

// Sets the modification time well in the past, then waits until the file's
// last change (its change time, which no call can set back) lies more than
// a second behind: from then on the file counts as settled.
void settle(const fs::path& path, time_t modified) {
  timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec));
  while (std::chrono::system_clock::now() < changed + std::chrono::milliseconds(1300)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Rewrites the file in place (the same inode) with other bytes of the same size.
void rewrite_in_place(const fs::path& path, const std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(GitObjectHashTest, LargeFileIsRememberedByItsTimesAndReadAgainOnceChanged) {
  GitRepo repo;
  const time_t long_ago = std::time(nullptr) - 30 * 24 * 3600;
  const std::string first(kRememberedFileBytes + 1000, 'a');
  const std::string second(kRememberedFileBytes + 1000, 'b');
  const fs::path big = repo.root() / "big.bin";
  const fs::path small = repo.root() / "small.bin";
  test::write_text(big, first);
  test::write_text(small, std::string(kRememberedFileBytes - 1, 's'));
  settle(big, long_ago);
  settle(small, long_ago);

  Result<std::string> hashed = hash_open(ObjectFormat::kSha1, big);
  ASSERT_TRUE(hashed.ok()) << hashed.error().message;
  EXPECT_EQ(*hashed, git_hash(repo, "big.bin"));
  ASSERT_TRUE(hash_open(ObjectFormat::kSha1, small).ok());

  // A descriptor that cannot be read (O_PATH) shows when nothing is read:
  // the large, settled file's hash comes from the memory, the small file's
  // cannot.
  Result<std::string> again = hash_open(ObjectFormat::kSha1, big, O_PATH);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, *hashed);
  EXPECT_FALSE(hash_open(ObjectFormat::kSha1, small, O_PATH).ok());
  // Nor is a hash of one format taken for the other's.
  EXPECT_FALSE(hash_open(ObjectFormat::kSha256, big, O_PATH).ok());

  // Other bytes of the same size, the old modification time given back: the
  // change time moved, so the file is read again.
  rewrite_in_place(big, second);
  timespec times[2] = {{0, UTIME_OMIT}, {long_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  Result<std::string> unreadable = hash_open(ObjectFormat::kSha1, big, O_PATH);
  EXPECT_FALSE(unreadable.ok()) << "a remembered hash came back: " << *unreadable;
  Result<std::string> rewritten = hash_open(ObjectFormat::kSha1, big);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message;
  EXPECT_EQ(*rewritten, git_hash(repo, "big.bin"));
  EXPECT_NE(*rewritten, *hashed);

  // Once settled, the new content is what is remembered.
  settle(big, long_ago);
  ASSERT_TRUE(hash_open(ObjectFormat::kSha1, big).ok());
  Result<std::string> remembered = hash_open(ObjectFormat::kSha1, big, O_PATH);
  ASSERT_TRUE(remembered.ok()) << remembered.error().message;
  EXPECT_EQ(*remembered, *rewritten);
}

TEST(GitObjectHashTest, FileThatChangedWithinTheLastSecondIsNotRemembered) {
  GitRepo repo;
  const fs::path fresh = repo.root() / "fresh.bin";
  test::write_text(fresh, std::string(kRememberedFileBytes, 'f'));
  // An old modification time does not make it settled: its change time is now.
  timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(hash_open(ObjectFormat::kSha1, fresh).ok());
  Result<std::string> unread = hash_open(ObjectFormat::kSha1, fresh, O_PATH);
  if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(500)) {
    EXPECT_FALSE(unread.ok()) << "remembered while its last change was under a second old";
  }
}

}  // namespace
}  // namespace nv::tessary
