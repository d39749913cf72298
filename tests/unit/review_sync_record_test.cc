// The review-sync record file and the choice of reviews a pass fetches.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <set>
#include <string>

#include <sys/stat.h>

#include "common/json.h"
#include "tessary/review/review_sync.h"
#include "tessary/review/review_sync_record.h"
#include "tests/support/forked.h"
#include "tests/support/temp_dir.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Each test gets a fresh temporary folder; the record lives at state/review-sync.json, which does
// not exist yet, and repo_ is canonical so the expected JSON keys match the stored key.
class ReviewSyncRecord : public ::testing::Test {
 protected:
  ReviewSyncRecord() {
    state_.path = dir_ / "state/review-sync.json";
    fs::create_directories(dir_ / "repo");
    repo_ = fs::canonical(dir_ / "repo");
  }
  std::string file() const { return read_text(*state_.path); }

  TempDir dir_;
  ReviewSyncState state_;
  fs::path repo_;
};

TEST_F(ReviewSyncRecord, RecordsAUnionAndWritesOnlyWhenItGrows) {
  EXPECT_TRUE(known_review_ids(state_, repo_).empty());
  record_review_ids(state_, repo_, {});
  EXPECT_FALSE(fs::exists(*state_.path));  // nothing gained, nothing written

  record_review_ids(state_, repo_, {"a", "b"});
  EXPECT_EQ(file(), "{\"" + repo_.string() + "\":[\"a\",\"b\"]}");
  struct stat st {};
  ASSERT_EQ(::stat(state_.path->c_str(), &st), 0);
  // The record file is written with owner-only read and write permission.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto before = file();
  // The same ids in another order add nothing, so the bytes must stay identical; only the new "c"
  // causes a rewrite, and ids come out in sorted order.
  record_review_ids(state_, repo_, {"b", "a"});
  EXPECT_EQ(file(), before);
  record_review_ids(state_, repo_, {"b", "c"});
  EXPECT_EQ(file(), "{\"" + repo_.string() + "\":[\"a\",\"b\",\"c\"]}");
  EXPECT_EQ(known_review_ids(state_, repo_), (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(ReviewSyncRecord, OneEntryPerFolderHoweverItIsReached) {
  fs::create_symlink(repo_, dir_ / "link");
  // The trailing-slash form, a symlink and a path ending in "." all reach one folder, so their ids
  // merge under a single key.
  record_review_ids(state_, repo_ / "", {"a"});
  record_review_ids(state_, dir_ / "link", {"b"});
  EXPECT_EQ(known_review_ids(state_, dir_ / "repo/."), (std::set<std::string>{"a", "b"}));
  // A folder that does not exist is keyed by its text unchanged.
  record_review_ids(state_, "/no/such/folder", {"z"});
  EXPECT_EQ(known_review_ids(state_, "/no/such/folder"), std::set<std::string>{"z"});
}

TEST_F(ReviewSyncRecord, AMalformedFileCountsAsEmpty) {
  // The texts hold a non-string id, a non-array value, a top-level array, truncated JSON and valid
  // JSON followed by garbage; each must load as an empty record.
  for (const char* text : {R"({"x":["a",1]})", R"({"x":"a"})", "[]", "{", R"({"x":[]} x)"}) {
    SCOPED_TRACE(text);
    write_text(*state_.path, text);
    EXPECT_TRUE(load_review_sync_state(state_).empty());
  }
  record_review_ids(state_, repo_, {"a"});
  EXPECT_EQ(file(), "{\"" + repo_.string() + "\":[\"a\"]}");
  // The replaced bytes are kept beside it.
  EXPECT_EQ(read_text(dir_ / "state/review-sync.json.bad"), R"({"x":[]} x)");
}

TEST_F(ReviewSyncRecord, ServersRecordingAtOnceLoseNoId) {
  constexpr int kProcesses = 3, kIds = 80;
  // Three forked processes each add 80 ids to a shared key and to a private one; totals of 240 and
  // 80 show that no process overwrote another's additions.
  bool ok = test::run_forked(kProcesses, [&](int p) {
    // Each server has its own record (and its own in-process lock).
    ReviewSyncState own;
    own.path = state_.path;
    for (int i = 0; i < kIds; ++i) {
      // Every server records in the same folder's entry and in one of its own.
      std::string id = std::to_string(p) + "-" + std::to_string(i);
      record_review_ids(own, repo_, {id});
      record_review_ids(own, dir_ / ("only-" + std::to_string(p)), {id});
    }
    return true;
  });
  EXPECT_TRUE(ok);
  auto record = load_review_sync_state(state_);
  EXPECT_EQ(record[repo_.string()].size(), static_cast<size_t>(kProcesses * kIds));
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(record[(dir_ / ("only-" + std::to_string(p))).string()].size(),
              static_cast<size_t>(kIds));
  }
}

TEST_F(ReviewSyncRecord, WithoutAStateFolderNothingIsKept) {
  // A default state has no path, so a recorded id is not even remembered for later lookups.
  ReviewSyncState none;
  record_review_ids(none, repo_, {"a"});
  EXPECT_TRUE(known_review_ids(none, repo_).empty());
}

TEST(ReviewsToFetch, RipeUnknownReviewsInTheListsOrder) {
  const int64_t now = 1'000'000'000;
  Json answer = parse_json(R"({"reviews":[
      {"evaluationId":"ripe","evaluatedAtMs":999880000},
      {"evaluationId":"young","evaluatedAtMs":999880001},
      {"evaluationId":"saved","evaluatedAtMs":0},
      {"evaluationId":"known","evaluatedAtMs":0},
      {"evaluationId":"no-time"},
      {"evaluationId":"fraction","evaluatedAtMs":999999999.5},
      {"evaluationId":"text","evaluatedAtMs":"999999999"},
      {"evaluationId":"lowest","evaluatedAtMs":-9223372036854775808},
      {"evaluationId":"highest","evaluatedAtMs":9223372036854775807},
      {"evaluationId":"above-range","evaluatedAtMs":9223372036854775808},
      {"evaluationId":5},
      {"evaluationId":".."},
      {"evaluationId":"."},
      "not an object"]})")
                    .value();
  // With now at 1,000,000,000 ms, "ripe" is exactly 120,000 ms old and is fetched, while "young",
  // one millisecond newer, is not; ids in either given set are skipped. Missing, fractional, text,
  // lowest or out-of-range times still fetch, the highest int64 counts as not ripe, and a
  // non-string id, "." and ".." or a non-object entry are dropped.
  EXPECT_EQ(
      reviews_to_fetch(answer, {"saved"}, {"known"}, now),
      (std::vector<std::string>{"ripe", "no-time", "fraction", "text", "lowest", "above-range"}));
}

// Null, an array, a non-array "reviews" or no "reviews" key all yield an empty list rather than an
// error.
TEST(ReviewsToFetch, AnswersOfAnotherShapeGiveNothing) {
  for (const char* text : {"null", "[]", R"({"reviews":{}})", R"({"items":[]})"}) {
    EXPECT_TRUE(reviews_to_fetch(parse_json(text).value(), {}, {}, 1'000'000).empty()) << text;
  }
}

}  // namespace
}  // namespace nv::tessary
