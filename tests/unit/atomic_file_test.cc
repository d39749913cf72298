// The one whole-file writer: what it leaves behind on success and on each
// kind of failure, the modes it gives, and the links it never follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Everything in the folder, by name: a leftover temporary file shows here.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomically, ReplacesWholeWithTheGivenModeNeverWiderThanBefore) {
  TempDir dir;
  fs::path file = dir / "state.json";
  ASSERT_TRUE(write_file_atomically(file, "one", {.mode = 0640}).ok());
  EXPECT_EQ(read_text(file), "one");
  EXPECT_EQ(mode_of(file), 0640u);

  // The file it replaces was narrower: the new one is no wider.
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(write_file_atomically(file, "two", {.mode = 0644}).ok());
  EXPECT_EQ(read_text(file), "two");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomically, WithoutReplacingATakenNameFailsAndLeavesItAlone) {
  TempDir dir;
  fs::path report = dir / "report.md";
  write_text(report, "first");
  auto second = write_file_atomically(report, "second", {.replace = false});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.failure().step, WriteFailure::Step::kPlace);
  EXPECT_EQ(second.failure().code, EEXIST);
  EXPECT_EQ(read_text(report), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.md"});

  // A link at the name counts as taken and is not followed.
  fs::path link = dir / "linked.md";
  fs::create_symlink(dir / "elsewhere.md", link);
  auto linked = write_file_atomically(link, "x", {.replace = false});
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.failure().code, EEXIST);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.md"));

  ASSERT_TRUE(write_file_atomically(dir / "new.md", "fresh", {.replace = false}).ok());
  EXPECT_EQ(read_text(dir / "new.md"), "fresh");
}

TEST(WriteFileAtomically, APlantedLinkAtTheTemporaryNameIsNeverWrittenThrough) {
  TempDir dir;
  fs::path victim = dir / "victim";
  write_text(victim, "keep me");
  fs::path temp = dir / "file.tmp";
  fs::create_symlink(victim, temp);
  ASSERT_TRUE(write_file_atomically(dir / "file", "new", {.temp = temp}).ok());
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_EQ(read_text(dir / "file"), "new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST(WriteFileAtomically, FailuresNameTheirStepAndLeaveTheTargetAsItWas) {
  TempDir dir;
  fs::path file = dir / "file";
  write_text(file, "old");

  // The temporary sibling cannot be created: a folder stands at its name.
  fs::path blocked = dir / "blocked.tmp";
  write_text(blocked / "inside", "");
  auto at_temp = write_file_atomically(file, "new", {.temp = blocked});
  ASSERT_FALSE(at_temp.ok());
  EXPECT_EQ(at_temp.failure().step, WriteFailure::Step::kTemporary);
  EXPECT_FALSE(at_temp.failure().text().empty());
  EXPECT_EQ(read_text(file), "old");

  // The file cannot take its place: a non-empty folder stands there.
  fs::path folder = dir / "folder";
  write_text(folder / "inside", "");
  auto at_place = write_file_atomically(folder, "new");
  ASSERT_FALSE(at_place.ok());
  EXPECT_EQ(at_place.failure().step, WriteFailure::Step::kPlace);
  EXPECT_FALSE(fs::exists(at_place.failure().temp));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked.tmp", "file", "folder"}));
}

TEST(WriteFileAtomically, ConcurrentWritersEachUseTheirOwnTemporaryName) {
  TempDir dir;
  fs::path file = dir / "shared.json";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) {
        if (!write_file_atomically(file, std::string(100 + i, 'a' + i)).ok()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string last = read_text(file);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last, std::string(last.size(), last[0]));  // one writer's bytes, whole
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

}  // namespace
}  // namespace nv
