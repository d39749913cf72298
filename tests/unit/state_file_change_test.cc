// The lock that orders changes of the shared state files across processes
// and threads, and the read-modify-write that keeps an unusable file's bytes.
#include "tessary/store/state_file_change.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/file_lock.h"
#include "tests/support/forked.h"
#include "tests/support/temp_dir.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Adds one to the number in `counter`, `rounds` times, each a change under
// the folder's lock; false when a step failed.
bool count_up(const fs::path& counter, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    auto change = StateFileChange::begin(counter);
    if (!change) return false;
    int value = change->text() ? std::stoi(*change->text()) : 0;
    if (!change->commit(std::to_string(value + 1))) return false;
  }
  return true;
}

TEST(StateFileLock, OrdersProcessesAndTheThreadsOfEach) {
  TempDir dir;
  const fs::path counter = dir / "state" / "counter";
  constexpr int kProcesses = 3, kThreads = 3, kRounds = 60;
  // Without the lock, changes that read the same number lose each other's
  // increments.
  bool ok = test::run_forked(kProcesses, [&](int) {
    std::vector<std::thread> threads;
    std::atomic<bool> all{true};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        if (!count_up(counter, kRounds)) all = false;
      });
    }
    for (auto& thread : threads) thread.join();
    return all.load();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(read_text(counter), std::to_string(kProcesses * kThreads * kRounds));
  // The lock file is owner-only; no temporary file stays behind.
  EXPECT_EQ(mode_of(dir / "state" / kStateLockName), 0600u);
  EXPECT_EQ(mode_of(dir / "state"), 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "state")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"counter", kStateLockName}));
}

TEST(StateFileLock, RefusesALinkOrAnythingButAFileAtTheLockName) {
  TempDir dir;
  const fs::path victim = dir / "victim";
  fs::create_symlink(victim, dir / kStateLockName);
  auto linked = lock_state_folder(dir.path());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message, "could not lock " + (dir / kStateLockName).string() +
                                        ": Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(victim));

  // A FIFO would block an ordinary open; it is refused at once.
  fs::remove(dir / kStateLockName);
  ASSERT_EQ(::mkfifo((dir / kStateLockName).c_str(), 0600), 0);
  auto fifo = FileLock::acquire(dir / kStateLockName);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message, "not a regular file");

  // A change cannot begin without its lock, and touches nothing.
  write_text(dir / "contexts.json", "{}");
  EXPECT_FALSE(StateFileChange::begin(dir / "contexts.json").ok());
  EXPECT_EQ(read_text(dir / "contexts.json"), "{}");
}

TEST(StateFileChange, KeepsTheBytesOfAnUnusableFileBesideIt) {
  TempDir dir;
  const fs::path file = dir / "contexts.json";
  const fs::path bad = bad_copy_path(file);
  EXPECT_EQ(bad, dir / "contexts.json.bad");

  // Missing: nothing to keep.
  {
    auto change = StateFileChange::begin(file);
    ASSERT_TRUE(change.ok());
    EXPECT_FALSE(change->text().has_value());
    ASSERT_TRUE(change->commit("{\"a\":1}").ok());
  }
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_EQ(mode_of(file), 0600u);

  // Usable: replaced without a copy.
  {
    auto change = StateFileChange::begin(file);
    ASSERT_TRUE(change.ok());
    EXPECT_EQ(change->text(), "{\"a\":1}");
    ASSERT_TRUE(change->commit("{\"a\":2}").ok());
  }
  EXPECT_FALSE(fs::exists(bad));

  // Unusable: its bytes go to the .bad sibling first; the next such copy
  // replaces the one before.
  for (const std::string damaged : {"{\"half\": ", "second \xff damage"}) {
    write_text(file, damaged);
    auto change = StateFileChange::begin(file);
    ASSERT_TRUE(change.ok());
    EXPECT_EQ(change->text(), damaged);
    change->set_unusable();
    ASSERT_TRUE(change->commit("{}").ok());
    EXPECT_EQ(read_text(bad), damaged);
    EXPECT_EQ(mode_of(bad), 0600u);
    EXPECT_EQ(read_text(file), "{}");
  }
}

TEST(StateFileChange, AFileThatCannotBeKeptIsNotReplaced) {
  TempDir dir;
  const fs::path file = dir / "review-sync-targets.json";
  write_text(file, "damaged");
  write_text(bad_copy_path(file) / "inside", "");  // a folder where the copy goes
  auto change = StateFileChange::begin(file);
  ASSERT_TRUE(change.ok());
  change->set_unusable();
  auto status = change->commit("{}");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "could not keep the unreadable " + file.string() + " as " +
                                        bad_copy_path(file).string() + ": Is a directory");
  EXPECT_EQ(read_text(file), "damaged");
}

TEST(StateFileChange, AnUnreadableEntryIsMovedAsideWhole) {
  TempDir dir;
  const fs::path file = dir / "contexts.json";
  // A link that leads nowhere cannot be read, yet it is something the user
  // put there: it is moved aside, not replaced.
  fs::create_symlink(dir / "elsewhere", file);
  auto change = StateFileChange::begin(file);
  ASSERT_TRUE(change.ok());
  EXPECT_FALSE(change->text().has_value());
  ASSERT_TRUE(change->commit("{}").ok());
  EXPECT_TRUE(fs::is_symlink(bad_copy_path(file)));
  EXPECT_EQ(fs::read_symlink(bad_copy_path(file)), dir / "elsewhere");
  EXPECT_EQ(read_text(file), "{}");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(StateFileChange, RemovesTheTemporariesThatAWriterKilledMidWriteLeftBehind) {
  TempDir dir;
  const fs::path state = dir / "state";
  const fs::path file = state / "contexts.json";
  write_text(file, "{}");
  // Siblings of this file and of its ".bad" copy: no change is under way
  // while the lock is held, so they are stale.
  for (const char* name : {"contexts.json.31337.2.tmp", "contexts.json.bad.31337.3.tmp"}) {
    write_text(state / name, "stale");
  }
  // Another state file's sibling goes with that file's next change, not
  // with this one; a name of no writer's pattern is never touched.
  write_text(state / "review-sync.json.31337.4.tmp", "another file's");
  write_text(state / "contexts.json.backup", "the user's");
  {
    auto change = StateFileChange::begin(file);
    ASSERT_TRUE(change.ok());
    EXPECT_EQ(change->text(), "{}");
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"contexts.json", "contexts.json.backup",
                                             "review-sync.json.31337.4.tmp", kStateLockName}));
}

}  // namespace
}  // namespace nv::tessary
