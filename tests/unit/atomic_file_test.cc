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

#include <fcntl.h>
#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/unique_fd.h"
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

// The writer of new files in an open folder, by both of its ways: the file
// without a name until it is whole, and the temporary sibling where the file
// system has no such files.
TEST(WriteNewFileIn, CreatesWholeOrNotAtAllAndNeverReplaces) {
  for (bool with_sibling : {false, true}) {
    SCOPED_TRACE(with_sibling ? "temporary sibling" : "unnamed file");
    TempDir dir;
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.get(), 0);
    const mode_t old_mask = ::umask(077);
    WriteStatus written = write_new_file_in(folder.get(), "report.md", "whole", 0644, with_sibling);
    ::umask(old_mask);
    ASSERT_TRUE(written.ok()) << written.failure().text();
    EXPECT_EQ(read_text(dir / "report.md"), "whole");
    EXPECT_EQ(mode_of(dir / "report.md"), 0644u);

    // A taken name, whatever takes it, fails at the place step and stays.
    write_text(dir / "elsewhere", "keep");
    fs::create_symlink(dir / "elsewhere", dir / "link.md");
    fs::create_symlink(dir / "missing", dir / "dangling.md");
    fs::create_directory(dir / "folder.md");
    for (const char* taken : {"report.md", "link.md", "dangling.md", "folder.md"}) {
      SCOPED_TRACE(taken);
      WriteStatus again = write_new_file_in(folder.get(), taken, "other", 0644, with_sibling);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.failure().step, WriteFailure::Step::kPlace);
      EXPECT_EQ(again.failure().code, EEXIST);
    }
    EXPECT_EQ(read_text(dir / "report.md"), "whole");
    EXPECT_EQ(read_text(dir / "elsewhere"), "keep");
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // Nothing else was left behind.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"dangling.md", "elsewhere", "folder.md", "link.md",
                                        "report.md"}));

    // Only a name in the folder itself.
    for (const char* name : {"", ".", "..", "sub/file.md"}) {
      SCOPED_TRACE(name);
      WriteStatus refused = write_new_file_in(folder.get(), name, "x", 0644, with_sibling);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.failure().code, EINVAL);
    }
  }
}

TEST(RemoveStaleTemporaries, RemovesOnlyTheFilesOwnTemporaryNamesAndNeverFollowsALink) {
  TempDir dir;
  const fs::path folder = dir / "state";
  const fs::path file = folder / "state.json";
  write_text(file, "current");
  write_text(dir / "elsewhere", "not ours");
  // What a writer killed mid-write leaves behind.
  write_text(folder / "state.json.4242.1.tmp", "stale");
  write_text(folder / "state.json.7.12.tmp", "");
  fs::create_symlink(dir / "elsewhere", folder / "state.json.1.1.tmp");
  // Names of any other pattern, or things that are neither file nor link.
  const std::vector<std::string> kept = {"state.json",          "state.json.1.tmp",
                                         "state.json..1.tmp",   "state.json.1..tmp",
                                         "state.json.1a.2.tmp", "state.json.1.2.3.tmp",
                                         "state.json.1.2.TMP",  "state.json.1.2.tmp.old",
                                         "state.json.-1.2.tmp", "state.json.bad.1.2.tmp",
                                         "xstate.json.1.2.tmp", "other.json.1.2.tmp",
                                         "state.json.5.5.tmp",  "state.json.6.6.tmp"};
  for (const std::string& name : kept) {
    if (name == "state.json.5.5.tmp") {
      fs::create_directories(folder / name / "inside");
    } else if (name == "state.json.6.6.tmp") {
      ASSERT_EQ(::mkfifo((folder / name).c_str(), 0600), 0);
    } else if (name != "state.json") {
      write_text(folder / name, "kept");
    }
  }

  remove_stale_temporaries(file);
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder), expected);
  EXPECT_EQ(read_text(dir / "elsewhere"), "not ours");
  EXPECT_EQ(read_text(file), "current");

  // A write's own temporary name is of the pattern removed.
  fs::path missing = dir / "missing" / "x.json";
  auto failed = write_file_atomically(missing, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().temp.parent_path(), missing.parent_path());
  write_text(failed.failure().temp, "left by a crash");
  remove_stale_temporaries(missing);
  EXPECT_EQ(names_in(dir / "missing"), std::vector<std::string>{});
}

}  // namespace
}  // namespace nv
