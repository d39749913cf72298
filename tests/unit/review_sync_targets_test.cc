// The review-sync targets: one section per base URL in the shared file, the
// rule that only an explicit folder moves a project, and the wake-up signal
// that holds at most one pending wake-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tessary/store/review_sync_targets.h"
#include "tessary/store/state_file_change.h"
#include "tests/support/forked.h"
#include "tests/support/temp_dir.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Sets (or unsets) an environment variable for one test and restores it.
class ScopedEnv {
 public:
  // Remembers the current value first, so the destructor restores exactly what was there,
  // including its absence.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr const char* kBase = "http://127.0.0.1:9/apps/tessary/api";

class ReviewSyncTargetsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Pointing the state home into the temporary folder keeps the targets file inside this test; dir
  // is declared first, so it exists before this path is built.
  ScopedEnv home{"TESSARY_MCP_HOME", (dir / "state").string()};
  fs::path file = dir / "state" / "review-sync-targets.json";

  // True when a wake-up is pending; takes it.
  static bool woken(ReviewSyncTargets& targets) {
    // A zero timeout turns the wait into a poll that returns at once, true only if a wake-up was
    // pending, and consumes it.
    return targets.wait_for_wake(std::chrono::steady_clock::duration::zero());
  }
};

TEST_F(ReviewSyncTargetsTest, LoadsOnlyItsOwnSectionAndWakesWhenItHasPairs) {
  write_text(file, R"({"http://127.0.0.1:9/apps/tessary/api":{"p1":"/repo/one","p2":"/repo/two"},)"
                   R"("http://other":{"p3":"/repo/three"}})");
  // Trailing slashes name the same section.
  auto targets = load_sync_targets(std::string(kBase) + "//");
  EXPECT_EQ(targets->base_url(), kBase);
  EXPECT_EQ(targets->path(), file);
  auto pairs = targets->pairs();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "p1");
  EXPECT_EQ(pairs[0].second, fs::path("/repo/one"));
  EXPECT_EQ(pairs[1].second, fs::path("/repo/two"));
  // Loading a section that has pairs raises one wake-up; polling takes it, so a second poll finds
  // none.
  EXPECT_TRUE(woken(*targets));
  EXPECT_FALSE(woken(*targets));
}

TEST_F(ReviewSyncTargetsTest, NoSectionEmptySectionOrNoFileDoesNotWake) {
  for (const char* contents :
       {"", R"({"http://other":{"p":"/r"}})", R"({"http://127.0.0.1:9/apps/tessary/api":{}})"}) {
    // The first case writes nothing and so runs with no file; later cases overwrite the file.
    if (*contents) write_text(file, contents);
    auto targets = load_sync_targets(kBase);
    EXPECT_TRUE(targets->pairs().empty()) << contents;
    EXPECT_FALSE(woken(*targets)) << contents;
  }
}

TEST_F(ReviewSyncTargetsTest, OneMalformedSectionEmptiesTheWholeFile) {
  // The other section's value 5 is not a string, and that single fault makes the whole file
  // unreadable, this base's valid section included; the next write replaces the file with only
  // this process's pairs.
  write_text(file, R"({"http://127.0.0.1:9/apps/tessary/api":{"p1":"/repo/one"},)"
                   R"("http://other":{"p3":5}})");
  auto targets = load_sync_targets(kBase);
  EXPECT_TRUE(targets->pairs().empty());
  set_sync_target(*targets, "p2", "/repo/two", false);
  EXPECT_EQ(read_text(file), R"({"http://127.0.0.1:9/apps/tessary/api":{"p2":"/repo/two"}})");
  // The replaced bytes are kept beside it.
  EXPECT_EQ(read_text(dir / "state" / "review-sync-targets.json.bad"),
            R"({"http://127.0.0.1:9/apps/tessary/api":{"p1":"/repo/one"},)"
            R"("http://other":{"p3":5}})");
}

TEST_F(ReviewSyncTargetsTest, EachChangePutsOnlyItsOwnPairIntoTheFile) {
  // Two servers of one service, each started before the other recorded.
  auto first = load_sync_targets(kBase);
  auto second = load_sync_targets(std::string(kBase) + "/");
  set_sync_target(*first, "p1", "/repo/one", false);
  set_sync_target(*second, "p2", "/repo/two", false);
  // Another service's server writes its own section meanwhile.
  auto other = load_sync_targets("http://other");
  set_sync_target(*other, "p3", "/repo/three", false);
  // Passing true lets this call move p1 to a new folder, while p2 from the other server and the
  // other section survive.
  set_sync_target(*first, "p1", "/repo/moved", true);
  EXPECT_EQ(read_text(file), R"({"http://127.0.0.1:9/apps/tessary/api":)"
                             R"({"p1":"/repo/moved","p2":"/repo/two"},)"
                             R"("http://other":{"p3":"/repo/three"}})");
  // In memory each keeps its own pairs.
  EXPECT_EQ(first->pairs().size(), 1u);
  EXPECT_EQ(load_sync_targets(kBase)->pairs().size(), 2u);
}

TEST_F(ReviewSyncTargetsTest, AFileThatCannotBeReadGetsTheWholeSectionOfThisProcess) {
  const std::string known =
      R"({"http://127.0.0.1:9/apps/tessary/api":{"p1":"/repo/one","p2":"/repo/two"},)"
      R"("http://other":{"p9":"/repo/nine"}})";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::optional<std::string> kept;  // what the ".bad" sibling then holds
  };
  // Each case spoils the file after this process has loaded it; readable bytes are copied to the
  // .bad sibling, while a missing file or dangling link leaves nothing to copy.
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(file); }, std::nullopt},
      {"malformed", [&] { write_text(file, "{\"cut"); }, "{\"cut"},
      {"not UTF-8", [&] { write_text(file, "{\"\xFF\":{}}"); }, "{\"\xFF\":{}}"},
      {"a link that leads nowhere",
       [&] {
         fs::remove(file);
         fs::create_symlink(dir / "nowhere", file);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "state");
    write_text(file, known);
    auto targets = load_sync_targets(kBase);
    c.spoil();
    set_sync_target(*targets, "p3", "/repo/three", false);
    // The targets this process knew are all still there after a restart;
    // the other section could not be read, so it is gone.
    EXPECT_EQ(read_text(file), R"({"http://127.0.0.1:9/apps/tessary/api":)"
                               R"({"p1":"/repo/one","p2":"/repo/two","p3":"/repo/three"}})");
    EXPECT_EQ(load_sync_targets(kBase)->pairs().size(), 3u);
    if (c.kept) {
      EXPECT_EQ(read_text(bad_copy_path(file)), *c.kept);
    }
  }
  // A file that parses keeps what it holds, with this one pair set.
  write_text(file, R"({"http://127.0.0.1:9/apps/tessary/api":{"p7":"/repo/seven"}})");
  auto targets = load_sync_targets(kBase);
  // The file changes after loading, and the write merges into what is there now, so p7, known only
  // from the earlier load, is dropped while p8 stays.
  write_text(file, R"({"http://127.0.0.1:9/apps/tessary/api":{"p8":"/repo/eight"}})");
  set_sync_target(*targets, "p3", "/repo/three", false);
  EXPECT_EQ(read_text(file), R"({"http://127.0.0.1:9/apps/tessary/api":)"
                             R"({"p3":"/repo/three","p8":"/repo/eight"}})");
}

TEST_F(ReviewSyncTargetsTest, ProcessesRecordingAtOnceLoseNothing) {
  constexpr int kProcesses = 3, kTargets = 120;
  // Three processes write 120 targets each, two into the same section; the totals and the absent
  // .bad file show that concurrent writes lose no pair and never see the file as malformed.
  bool ok = test::run_forked(kProcesses, [&](int p) {
    // Two of the servers talk to the same service.
    auto targets = load_sync_targets(p == 2 ? "http://other" : kBase);
    for (int i = 0; i < kTargets; ++i) {
      std::string project = "p" + std::to_string(p) + "-" + std::to_string(i);
      set_sync_target(*targets, project, "/repo/" + project, false);
    }
    return true;
  });
  EXPECT_TRUE(ok);
  auto sections = read_sync_targets_file(file);
  EXPECT_EQ(sections[kBase].size(), 2u * kTargets);
  EXPECT_EQ(sections["http://other"].size(), 1u * kTargets);
  EXPECT_FALSE(fs::exists(dir / "state" / "review-sync-targets.json.bad"));
}

TEST_F(ReviewSyncTargetsTest, ReadsOnlyObjectsOfObjectsOfStrings) {
  // Rejected in turn: a top-level array, an array section, a null folder, trailing text, bytes
  // before the opening brace, and a folder that is not UTF-8.
  const char* bad[] = {
      "[]",           "{\"a\":[]}",     "{\"a\":{\"p\":null}}",
      "{\"a\":{}} x", "\xEF\xBB\xBF{}", "{\"a\":{\"p\":\"\xFF\"}}",
  };
  for (const char* contents : bad) {
    write_text(file, contents);
    EXPECT_TRUE(read_sync_targets_file(file).empty()) << contents;
  }
  // Surrounding whitespace is accepted, and a repeated key keeps its last value, so p maps to /y.
  write_text(file, " {\"a\":{\"p\":\"/x\",\"p\":\"/y\"},\"b\":{}}\n");
  auto sections = read_sync_targets_file(file);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections["a"]["p"], fs::path("/y"));
  EXPECT_TRUE(read_sync_targets_file(std::nullopt).empty());
}

TEST_F(ReviewSyncTargetsTest, WritesItsSectionCompactAndKeepsOtherSections) {
  write_text(file, R"({"http://other": {"p3": "/repo/three"}})");
  auto targets = load_sync_targets(kBase);
  // The quote in the folder is escaped, and the spaced-out other section is rewritten compactly
  // too.
  set_sync_target(*targets, "p1", "/repo/\"one\"", false);
  EXPECT_EQ(read_text(file), R"({"http://127.0.0.1:9/apps/tessary/api":{"p1":"/repo/\"one\""},)"
                             R"("http://other":{"p3":"/repo/three"}})");
  EXPECT_TRUE(woken(*targets));
  // The file is replaced through a sibling that does not stay behind; beside
  // it only the state folder's lock.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"review-sync-targets.json", "state.lock"}));
}

TEST_F(ReviewSyncTargetsTest, OnlyAnExplicitDifferentFolderReplacesAnEntry) {
  auto targets = load_sync_targets(kBase);
  set_sync_target(*targets, "p", "/repo/a", false);
  EXPECT_TRUE(woken(*targets));
  // From here on, a call that changes nothing must neither write nor wake.
  write_text(file, "untouched");

  // Without the explicit flag a different folder is ignored, and with it a folder equal by
  // components is no change; none of these may touch the file or wake.
  set_sync_target(*targets, "p", "/elsewhere", false);
  set_sync_target(*targets, "p", "/repo/a/", true);
  set_sync_target(*targets, "p", "//repo/./a", true);
  EXPECT_EQ(read_text(file), "untouched");
  EXPECT_FALSE(woken(*targets));
  EXPECT_EQ(targets->pairs()[0].second, fs::path("/repo/a"));

  // Letter case matters: this is another folder.
  set_sync_target(*targets, "p", "/repo/A", true);
  EXPECT_EQ(targets->pairs()[0].second, fs::path("/repo/A"));
  EXPECT_EQ(read_text(file), R"({"http://127.0.0.1:9/apps/tessary/api":{"p":"/repo/A"}})");
  EXPECT_TRUE(woken(*targets));
}

TEST_F(ReviewSyncTargetsTest, RelativeFolderIsStoredAbsolute) {
  auto targets = load_sync_targets(kBase);
  // A relative folder is resolved against the current working directory before it is kept in
  // memory and in the file.
  set_sync_target(*targets, "p", "some/repo", true);
  fs::path expected = fs::current_path() / "some/repo";
  EXPECT_EQ(targets->pairs()[0].second, expected);
  EXPECT_EQ(read_text(file),
            "{\"http://127.0.0.1:9/apps/tessary/api\":{\"p\":\"" + expected.string() + "\"}}");
}

TEST_F(ReviewSyncTargetsTest, WriteFailuresAreIgnoredButTheChangeStands) {
  // The state folder is a file, so nothing can be written under it.
  write_text(dir / "state", "not a folder");
  auto targets = load_sync_targets(kBase);
  // Setting still succeeds: the pair is held in memory and a wake-up raised, while the blocking
  // file keeps its text.
  set_sync_target(*targets, "p", "/repo", false);
  EXPECT_EQ(targets->pairs().size(), 1u);
  EXPECT_TRUE(woken(*targets));
  EXPECT_EQ(read_text(dir / "state"), "not a folder");
}

TEST_F(ReviewSyncTargetsTest, FolderThatIsNotUnicodeIsNotWritten) {
  auto targets = load_sync_targets(kBase);
  // The pair is kept and wakes the loop, but a folder that is not UTF-8 is not put into the file.
  set_sync_target(*targets, "p", "/repo/\xFF", false);
  EXPECT_EQ(targets->pairs().size(), 1u);
  EXPECT_TRUE(woken(*targets));
  EXPECT_FALSE(fs::exists(file));
}

TEST(ReviewSyncTargetsNoStateFolder, ChangesStayInMemoryAndStillWake) {
  // With all four variables unset there is no state path, yet a change still lands in memory and
  // raises a wake-up.
  ScopedEnv home("TESSARY_MCP_HOME", std::nullopt);
  ScopedEnv app_data("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv user_home("HOME", std::nullopt);
  auto targets = load_sync_targets(kBase);
  EXPECT_FALSE(targets->path());
  set_sync_target(*targets, "p", "/repo", false);
  EXPECT_EQ(targets->pairs().size(), 1u);
  EXPECT_TRUE(targets->wait_for_wake(std::chrono::steady_clock::duration::zero()));
}

TEST(ReviewSyncWake, HoldsAtMostOnePendingWakeUp) {
  // Wake-ups do not accumulate: three raises leave one pending, which a single poll takes.
  ReviewSyncTargets targets(std::nullopt, kBase);
  auto now = std::chrono::steady_clock::duration::zero();
  EXPECT_FALSE(targets.wait_for_wake(now));
  targets.wake();
  targets.wake();
  targets.wake();
  EXPECT_TRUE(targets.wait_for_wake(now));
  EXPECT_FALSE(targets.wait_for_wake(now));
}

TEST(ReviewSyncWake, RaisingEndsAWaitInProgress) {
  ReviewSyncTargets targets(std::nullopt, kBase);
  // Whether the raise lands before or during the wait, it must end the hour-long wait at once with
  // true.
  std::thread raiser([&] { targets.wake(); });
  EXPECT_TRUE(targets.wait_for_wake(std::chrono::hours(1)));
  raiser.join();
}

TEST(SameFolder, ComparesByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/a/b", "/a/b/", true},
      {"/a/b", "/a//b", true},
      {"/a/b", "/a/./b/.", true},
      {"/a/b", "\\a\\b", true},
      {"C:\\work", "c:/work/", true},
      {"/a/b", "/a/B", false},
      {"/a/b", "/a/b/..", false},
      {"a", "/a", false},
      {"./a", "a", false},
      {"\\\\?\\C:\\work", "C:\\work", false},
      {"\\\\?\\C:\\work", "\\\\?\\c:\\work", true},
  };
  // Each pair is checked in both orders, so the comparison must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_folder(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(ReviewSyncEnabled, OffOnlyForTheFourWords) {
  // Only 0, no, off and false turn sync off, ignoring case and surrounding spaces; unset, empty,
  // other words, "falsey" and text that is not UTF-8 leave it on.
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {"1", true},
      {"nope", true},
      {"0", false},
      {" No ", false},
      {"OFF", false},
      {"\tFalse\n", false},
      {"\xFF", true},
      {"falsey", true},
      {"\xC2\xA0off\xE2\x80\x83", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TESSARY_REVIEW_SYNC", c.value);
    EXPECT_EQ(review_sync_enabled(), c.enabled) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace nv::tessary
