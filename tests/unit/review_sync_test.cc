// The background review sync in-process: one target's pass against a fake
// service (which reviews are fetched, with which passphrase, what is saved
// and recorded), the loop driven by a clock of the test's own, and the
// record file as the task leaves it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tessary/review/report_files.h"
#include "tessary/review/review_sync.h"
#include "tessary/review/review_sync_record.h"
#include "tessary/store/passphrase_vault.h"
#include "tessary/store/review_sync_targets.h"
#include "tessary/store/session_state.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tessary_fixture.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::Gate;
using test::json_answer;
using test::read_text;
using test::TessaryFixture;
using test::write_text;

// The fixed "now", in milliseconds, that every pass in these tests is given or reads from the
// clock; review ages are measured back from it.
constexpr int64_t kNow = 1'700'000'000'000;

// The task's time stands still, and a wait returns at once: the test sees
// whether a pending wake-up ended it or the interval would have.
class StillClock : public ReviewSyncClock {
 public:
  int64_t now_ms() override { return kNow; }
  // Records the interval the loop asked for, then polls the wake flag with a zero timeout. It
  // returns at once, and the recorded bool says whether a wake-up was already pending, which the
  // loop tests also show is consumed by the poll.
  void wait(ReviewSyncTargets& targets, std::chrono::milliseconds interval) override {
    intervals.push_back(interval);
    woken.push_back(targets.wait_for_wake(std::chrono::steady_clock::duration::zero()));
  }
  // The two vectors grow together: entry n of each belongs to the n-th wait of the loop.
  std::vector<std::chrono::milliseconds> intervals;
  std::vector<bool> woken;
};

// A finished review as the service returns it.
std::string review_body(const std::string& id, const std::string& at,
                        const std::string& report = "# Findings") {
  return to_compact(Json{{"evaluationId", id},
                         {"service", "REVIEW_FULL"},
                         {"evaluatedAt", at},
                         {"modelVersion", 4},
                         {"report", report}});
}

// A review list entry evaluated `age_ms` before kNow.
Json listed(const std::string& id, int64_t age_ms) {
  // For example, listed("ripe", 120000) is exactly at the ripeness boundary and is fetched, while
  // listed("young", 119999) is one millisecond short and is not.
  return Json{{"evaluationId", id}, {"evaluatedAtMs", kNow - age_ms}};
}

// The task's parts as the tool server shares them, with a record in the
// fixture's state folder.
ReviewSync sync_of(TessaryFixture& fx) {
  auto state = std::make_shared<ReviewSyncState>();
  state->path = fx.state() / "review-sync.json";
  // The pass shares the fixture's own backend, session, vault and targets, so a passphrase
  // remembered through fx_.tools().session or a target set here is what the pass sees.
  return ReviewSync{fx.tools().backend, fx.tools().session, *fx.tools().vault,
                    fx.tools().sync_targets, std::move(state)};
}

class ReviewSyncPass : public ::testing::Test {
 protected:
  // Members are built in declaration order, fx_ first, so repo_ and sync_ can use it here; moving
  // fx_ below them would make this read an unbuilt fixture.
  ReviewSyncPass() : repo_(fx_.work() / "shop"), sync_(sync_of(fx_)) {
    fs::create_directories(repo_ / ".git");
  }

  std::string project_path(const std::string& encoded_id) const {
    return fx_.api_prefix() + "/projects/" + encoded_id;
  }
  // The reviews go inside a {"reviews": ...} object. A gate, when given, holds the answer back
  // until it is opened, so a test can act while the list request is in flight.
  void list_reviews(const std::string& project, Json reviews, std::shared_ptr<Gate> hold = {}) {
    Answer answer = json_answer(200, to_compact(Json{{"reviews", std::move(reviews)}}));
    answer.hold = std::move(hold);
    fx_.service().on("GET", project_path(project) + "/reviews", answer);
  }
  void answer_review(const std::string& project, const std::string& id, Answer answer) {
    fx_.service().on("GET", project_path(project) + "/reviews/" + id, std::move(answer));
  }
  // The evaluation ids fetched, in order, with the passphrase each was sent with.
  std::vector<std::pair<std::string, std::string>> fetched(const std::string& project) const {
    std::vector<std::pair<std::string, std::string>> out;
    std::string prefix = project_path(project) + "/reviews/";
    for (const auto& request : fx_.service().requests()) {
      // A starts-with test on the path. The list request itself ends at "/reviews" with no
      // trailing slash, so it is never counted as a fetch.
      if (request.path.rfind(prefix, 0) != 0) continue;
      // The id is the rest of the path as sent, still percent-encoded. A request sent without the
      // passphrase header shows as "(none)".
      out.emplace_back(request.path.substr(prefix.size()),
                       request.header("X-Architecture-Passphrase").value_or("(none)"));
    }
    return out;
  }
  // Each pass that reaches the service lists a project once, so this counts the passes that did.
  size_t lists_of(const std::string& project) const {
    return fx_.service().requests_to("GET", project_path(project) + "/reviews").size();
  }
  std::string record() const { return read_text(*sync_.state->path); }
  // The whole expected record: a compact object that maps the repository path string to its ids in
  // recorded order.
  std::string record_of(const std::vector<std::string>& ids) const {
    return to_compact(Json{{repo_.string(), ids}});
  }
  void save_report_by_hand(const std::string& id) {
    write_text(repo_ / "reviews/full" / (id + ".md"),
               "---\nservice: REVIEW_FULL\nevaluation_id: " + id + "\n---\n\nold\n");
  }

  // Mutable so that the const helpers above can query the fake service.
  mutable TessaryFixture fx_;
  fs::path repo_;
  ReviewSync sync_;
};

TEST_F(ReviewSyncPass, FetchesRipeReviewsNotSavedOrKnownWithTheRememberedPassphrase) {
  // "saved" exists only as a report and "known" only in the record. Both are old enough, yet
  // neither may be fetched.
  save_report_by_hand("saved");
  record_review_ids(*sync_.state, repo_, {"known"});
  fx_.tools().session->remember_project_passphrase("p1", "pw");
  list_reviews(
      "p1", Json::array({listed("ripe", 120000), listed("young", 119999), listed("saved", 600000),
                         listed("known", 600000), Json{{"evaluationId", "untimed"}}}));
  answer_review("p1", "ripe", json_answer(200, review_body("ripe", "2025-03-14T09:26:53Z")));
  answer_review("p1", "untimed", json_answer(200, review_body("untimed", "2025-03-15T10:00:00Z")));

  // One pass. Ripe means at least 120000 ms old, and an entry with no evaluatedAtMs ("untimed") is
  // fetched whatever its age.
  sync_review_target(sync_, "p1", repo_, kNow);

  auto lists = fx_.service().requests_to("GET", project_path("p1") + "/reviews");
  ASSERT_EQ(lists.size(), 1u);
  // Only the per-review fetches carry the passphrase; listing is done without it.
  EXPECT_FALSE(lists[0].header("X-Architecture-Passphrase"));
  EXPECT_EQ(fetched("p1"),
            (std::vector<std::pair<std::string, std::string>>{{"ripe", "pw"}, {"untimed", "pw"}}));
  EXPECT_EQ(saved_evaluation_ids(repo_ / "reviews"),
            (std::set<std::string>{"saved", "ripe", "untimed"}));
  // The file name is evaluatedAt with colons turned into hyphens, followed by "-review_full.md".
  // The front matter also gains the project id.
  EXPECT_EQ(read_text(repo_ / "reviews/full/2025-03-14T09-26-53Z-review_full.md"),
            "---\nservice: REVIEW_FULL\nreviewed_at: 2025-03-14T09:26:53Z\n"
            "architecture_model_version: 4\nproject_id: p1\nevaluation_id: ripe\n---\n\n"
            "# Findings\n");
  // What was known stays first; the saved report, then what this pass saved.
  EXPECT_EQ(record(), record_of({"known", "saved", "ripe", "untimed"}));

  // Nothing is fetched twice, even once the reports are deleted.
  fs::remove_all(repo_ / "reviews");
  // Both ids are in the record now, so the second pass fetches neither, and it makes no reviews
  // folder because it saves nothing.
  sync_review_target(sync_, "p1", repo_, kNow);
  EXPECT_EQ(fetched("p1").size(), 2u);
  EXPECT_FALSE(fs::exists(repo_ / "reviews"));
}

TEST_F(ReviewSyncPass, WithoutAPassphraseOnlyTheReportsInTheFolderAreRecorded) {
  // This fixture exists only to supply a vault that has no credential manager.
  TessaryFixture without_keychain({.keychain = false});
  save_report_by_hand("saved");
  list_reviews("p1", Json::array({listed("ripe", 600000), listed("saved", 600000)}));
  // There is no passphrase in the session and none stored, so the pass lists the reviews and
  // records only what the folder already holds.
  sync_review_target(sync_, "p1", repo_, kNow);
  EXPECT_TRUE(fetched("p1").empty());
  EXPECT_EQ(record(), record_of({"saved"}));

  // Nor with a vault that has no credential manager.
  ReviewSync no_vault = sync_;
  // A copy of sync_ that differs only in the vault, which is taken from the keychain-less fixture.
  no_vault.vault = *without_keychain.tools().vault;
  sync_review_target(no_vault, "p1", repo_, kNow);
  EXPECT_TRUE(fetched("p1").empty());
  // One list from each pass: the list is asked for even when no passphrase is available.
  EXPECT_EQ(lists_of("p1"), 2u);
}

TEST_F(ReviewSyncPass, AStoredPassphraseServesThePassWithoutBeingRemembered) {
  (void)fx_.keychain().keychain_set(fx_.tools().vault->user_name("p1"), "stored");
  list_reviews("p1", Json::array({listed("r1", 600000)}));
  answer_review("p1", "r1", json_answer(200, review_body("r1", "2025-03-14T09:26:53Z")));

  // The passphrase is found under the vault's user name for "p1", since the session holds none.
  sync_review_target(sync_, "p1", repo_, kNow);

  EXPECT_EQ(fetched("p1"), (std::vector<std::pair<std::string, std::string>>{{"r1", "stored"}}));
  // Using the stored passphrase does not copy it into the session.
  EXPECT_FALSE(fx_.tools().session->project_passphrase("p1"));
  // The session's own passphrase wins over the stored one.
  fx_.tools().session->remember_project_passphrase("p1", "session");
  // r1 is in the record already, so this pass fetches only r2.
  list_reviews("p1", Json::array({listed("r2", 600000)}));
  answer_review("p1", "r2", json_answer(200, review_body("r2", "2025-03-15T09:26:53Z")));
  sync_review_target(sync_, "p1", repo_, kNow);
  EXPECT_EQ(fetched("p1").back(), (std::pair<std::string, std::string>{"r2", "session"}));
}

TEST_F(ReviewSyncPass, ARejectedPassphraseStopsTheTargetAndIsForgottenEverywhere) {
  // Both codes must end the target the same way: the review that follows is not tried, and p1's
  // passphrase is dropped from the session and the keychain while p2's is kept.
  for (const char* code : {"PASSPHRASE_INCORRECT", "PASSPHRASE_REQUIRED"}) {
    SCOPED_TRACE(code);
    // A fresh fixture for each code keeps requests, keychain entries and the record from carrying
    // over between rounds.
    TessaryFixture fx;
    fs::create_directories(fx.work() / "shop/.git");
    fs::path repo = fx.work() / "shop";
    ReviewSync sync = sync_of(fx);
    const std::string project = fx.api_prefix() + "/projects/p1";
    fx.tools().session->remember_project_passphrase("p1", "pw");
    fx.tools().session->remember_project_passphrase("p2", "other");
    (void)fx.keychain().keychain_set(fx.tools().vault->user_name("p1"), "pw");
    (void)fx.keychain().keychain_set(fx.tools().vault->user_name("p2"), "other");
    // None of the entries has evaluatedAtMs, so all three are eligible and are fetched in list
    // order until one is refused.
    fx.service().on("GET", project + "/reviews",
                    json_answer(200, R"({"reviews":[{"evaluationId":"r1"},{"evaluationId":"r2"},
                                                   {"evaluationId":"r3"}]})"));
    fx.service().on("GET", project + "/reviews/r1",
                    json_answer(200, review_body("r1", "2025-03-14T09:26:53Z")));
    fx.service().on("GET", project + "/reviews/r2",
                    json_answer(403, std::string(R"({"code":")") + code + R"(","message":"no"})"));
    fx.service().on("GET", project + "/reviews/r3",
                    json_answer(200, review_body("r3", "2025-03-16T09:26:53Z")));

    sync_review_target(sync, "p1", repo, kNow);

    EXPECT_EQ(fx.service().requests_to("GET", project + "/reviews/r1").size(), 1u);
    EXPECT_EQ(fx.service().requests_to("GET", project + "/reviews/r2").size(), 1u);
    EXPECT_TRUE(fx.service().requests_to("GET", project + "/reviews/r3").empty());
    EXPECT_EQ(saved_evaluation_ids(repo / "reviews"), std::set<std::string>{"r1"});
    // Only r1, which was saved before the refusal, is recorded. r2 and r3 stay out and stay
    // eligible.
    EXPECT_EQ(read_text(*sync.state->path), to_compact(Json{{repo.string(), {"r1"}}}));
    EXPECT_FALSE(fx.tools().session->project_passphrase("p1"));
    EXPECT_EQ(fx.keychain().entries(),
              (std::map<std::string, std::string>{{fx.tools().vault->user_name("p2"), "other"}}));
    EXPECT_EQ(fx.tools().session->project_passphrase("p2"), "other");

    // Until a tool call gives the passphrase again, the rest waits.
    sync_review_target(sync, "p1", repo, kNow);
    // The second pass still lists, but with the passphrase forgotten it fetches nothing, so r2
    // keeps its single request.
    EXPECT_EQ(fx.service().requests_to("GET", project + "/reviews").size(), 2u);
    EXPECT_EQ(fx.service().requests_to("GET", project + "/reviews/r2").size(), 1u);
  }
}

TEST_F(ReviewSyncPass, ReviewsThatFailToArriveOrToSaveAreTriedAgainInLaterPasses) {
  fx_.tools().session->remember_project_passphrase("p1", "pw");
  list_reviews("p1", Json::array({listed("down", 600000), listed("empty", 600000),
                                  listed("taken", 600000), listed("fine", 600000)}));
  answer_review("p1", "down", json_answer(500, R"({"code":"INTERNAL","message":"boom"})"));
  // A review whose report is only white space, with a date-only evaluatedAt.
  answer_review("p1", "empty", json_answer(200, review_body("empty", "2025-03-14", " \n")));
  // Its file name is taken by a file that names no evaluation.
  write_text(repo_ / "reviews/full/2025-03-15T00-00-00Z-review_full.md", "someone's notes\n");
  answer_review("p1", "taken", json_answer(200, review_body("taken", "2025-03-15T00:00:00Z")));
  answer_review("p1", "fine", json_answer(200, review_body("fine", "2025-03-16T00:00:00Z")));

  // Two passes in a row, to show that each failed review is asked for again in the next pass.
  sync_review_target(sync_, "p1", repo_, kNow);
  sync_review_target(sync_, "p1", repo_, kNow);

  for (const char* id : {"down", "empty", "taken"}) {
    EXPECT_EQ(fx_.service().requests_to("GET", project_path("p1") + "/reviews/" + id).size(), 2u)
        << id;
  }
  EXPECT_EQ(fx_.service().requests_to("GET", project_path("p1") + "/reviews/fine").size(), 1u);
  // Only the review that was saved is recorded; the three failures stay unrecorded, which is why
  // they were fetched twice.
  EXPECT_EQ(record(), record_of({"fine"}));
  // The clashing file, which names no evaluation, is left exactly as it was.
  EXPECT_EQ(read_text(repo_ / "reviews/full/2025-03-15T00-00-00Z-review_full.md"),
            "someone's notes\n");
}

TEST_F(ReviewSyncPass, AFailedListRecordsAndFetchesNothing) {
  save_report_by_hand("saved");
  fx_.tools().session->remember_project_passphrase("p1", "pw");
  fx_.service().on("GET", project_path("p1") + "/reviews",
                   json_answer(503, R"({"code":"DOWN","message":"later"})"));
  // A 503 on the list: unlike the pass without a passphrase, this pass records nothing, not even
  // the report already in the folder.
  sync_review_target(sync_, "p1", repo_, kNow);
  EXPECT_EQ(fx_.service().requests().size(), 1u);
  // The record file is never created.
  EXPECT_FALSE(fs::exists(*sync_.state->path));
}

TEST_F(ReviewSyncPass, IdsGoIntoPathsAsOneEncodedSegmentAndEmptyOrDotIdsArePassedOver) {
  const std::string project = "team/shop 1?";
  // The whole project id becomes one path segment: "/" gives %2F, the space %20 and "?" %3F.
  const std::string encoded = "team%2Fshop%201%3F";
  fx_.tools().session->remember_project_passphrase(project, "pw");
  list_reviews(encoded, Json::array({Json{{"evaluationId", "."}}, Json{{"evaluationId", ".."}},
                                     Json{{"evaluationId", ""}}, Json{{"evaluationId", "a/../b#c"}},
                                     Json{{"evaluationId", "é"}}}));
  // 404 answers make these fetches fail, but the requests still show the encoding: "/" gives %2F,
  // "#" gives %23, and "é" gives its UTF-8 bytes %C3%A9.
  answer_review(encoded, "a%2F..%2Fb%23c", json_answer(404, "{}"));
  answer_review(encoded, "%C3%A9", json_answer(404, "{}"));

  sync_review_target(sync_, project, repo_, kNow);

  // A project of these ids would name another resource: it is passed over.
  for (const char* dots : {".", ".."}) {
    // Project ids "." and ".." are passed over before any request is sent, not even a list.
    fx_.tools().session->remember_project_passphrase(dots, "pw");
    sync_review_target(sync_, dots, repo_, kNow);
  }

  // An empty id would have asked for ".../reviews/", the list itself.
  std::vector<std::string> targets;
  // The raw request targets, as sent, so the encoding can be checked byte for byte.
  for (const auto& request : fx_.service().requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{project_path(encoded) + "/reviews",
                                               project_path(encoded) + "/reviews/a%2F..%2Fb%23c",
                                               project_path(encoded) + "/reviews/%C3%A9"}));
}

TEST_F(ReviewSyncPass, NoLockIsHeldWhileARequestWaits) {
  fx_.tools().session->remember_project_passphrase("p1", "pw");
  auto list_gate = std::make_shared<Gate>();
  auto fetch_gate = std::make_shared<Gate>();
  list_reviews("p1", Json::array({listed("r1", 600000)}), list_gate);
  Answer review = json_answer(200, review_body("r1", "2025-03-14T09:26:53Z"));
  review.hold = fetch_gate;
  answer_review("p1", "r1", review);

  // The pass runs on its own thread and blocks on the gates, while this thread checks that nothing
  // it shares is locked.
  std::thread pass([&] { sync_review_target(sync_, "p1", repo_, kNow); });
  auto others_go_on = [&](const std::string& project) {
    // try_lock succeeds only if the pass does not hold the state lock while its request waits.
    ASSERT_TRUE(sync_.state->lock.try_lock());
    sync_.state->lock.unlock();
    // Setting a target during the request does not block; the pair count grows from 1 to 2 across
    // the two calls.
    set_sync_target(*sync_.targets, project, fx_.work(), false);
    EXPECT_EQ(sync_.targets->pairs().size(), project == "a" ? 1u : 2u);
    fx_.tools().session->remember_project_passphrase(project, "x");
    // Nothing is recorded while r1 is still in flight: the record is written only after the review
    // is saved.
    EXPECT_EQ(known_review_ids(*sync_.state, repo_), std::set<std::string>{});
  };
  // Waiting until the list request has arrived makes the checks fall inside it, while the gate
  // still holds the answer.
  ASSERT_TRUE(fx_.service().wait_for_requests("GET", project_path("p1") + "/reviews"));
  others_go_on("a");
  // Opening the list gate lets the pass go on to fetch r1, which the second gate then holds.
  list_gate->open();
  ASSERT_TRUE(fx_.service().wait_for_requests("GET", project_path("p1") + "/reviews/r1"));
  others_go_on("b");
  fetch_gate->open();
  // Joining before reading the record ensures the pass has finished writing it.
  pass.join();
  EXPECT_EQ(record(), record_of({"r1"}));
}

// The loop, with the clock of the test.
class ReviewSyncLoop : public ReviewSyncPass {
 protected:
  ReviewSyncLoop() {
    // Discovery finds nothing to pair.
    fx_.service().on("GET", fx_.api_prefix() + "/projects", json_answer(200, R"({"projects":[]})"));
  }
  StillClock clock_;
};

TEST_F(ReviewSyncLoop, WakeUpsDuringAPassGiveExactlyOneMorePassWithTheNewTargets) {
  auto gate = std::make_shared<Gate>();
  // The gate holds p1's list so that p2 and p3 are added while the first pass is still running.
  list_reviews("p1", Json::array(), gate);
  list_reviews("p2", Json::array());
  list_reviews("p3", Json::array());
  set_sync_target(*sync_.targets, "p1", repo_, false);

  // The loop waits before each pass. The last argument bounds the run: three waits and three
  // passes are recorded here.
  std::thread task([&] { run_review_sync(sync_, clock_, 3); });
  // Waiting for p1's list request places the two additions inside the first pass.
  ASSERT_TRUE(fx_.service().wait_for_requests("GET", project_path("p1") + "/reviews"));
  set_sync_target(*sync_.targets, "p2", fx_.work() / "two", true);
  set_sync_target(*sync_.targets, "p3", fx_.work() / "three", false);
  gate->open();
  task.join();

  // The first pass was woken by p1, the second by the two changes during the
  // first; the third waited its interval out.
  EXPECT_EQ(clock_.woken, (std::vector<bool>{true, true, false}));
  // Every wait asks for the same 60-second interval, whether or not a wake-up cuts it short.
  EXPECT_EQ(clock_.intervals, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(60)));
  // The targets added during the first pass were not part of it.
  EXPECT_EQ(lists_of("p1"), 3u);
  EXPECT_EQ(lists_of("p2"), 2u);
  EXPECT_EQ(lists_of("p3"), 2u);
}

// Its first reading of the time fails, as running out of memory would.
class FailingOnceClock : public StillClock {
 public:
  // The clock is read per target, so this single throw reaches only the first target of the first
  // pass.
  int64_t now_ms() override {
    if (!failed_) {
      failed_ = true;
      throw std::bad_alloc();
    }
    return kNow;
  }

 private:
  bool failed_ = false;
};

TEST_F(ReviewSyncLoop, AFailureInOneTargetCostsThatTargetAloneInThatPass) {
  const fs::path other = fx_.work() / "other";
  fs::create_directories(other / ".git");
  for (const char* project : {"p1", "p2"}) {
    fx_.tools().session->remember_project_passphrase(project, "pw");
    std::string id = std::string("r-") + project;
    list_reviews(project, Json::array({listed(id, 600000)}));
    answer_review(project, id, json_answer(200, review_body(id, "2025-03-14T09:26:53Z")));
  }
  set_sync_target(*sync_.targets, "p1", repo_, false);
  set_sync_target(*sync_.targets, "p2", other, false);
  FailingOnceClock clock;

  // Two passes. The bad_alloc must be contained within p1's turn, or p2 would not be listed in the
  // first pass.
  run_review_sync(sync_, clock, 2);

  // p1 failed in the first pass; p2 went on in it, and p1 in the next.
  EXPECT_EQ(lists_of("p1"), 1u);
  EXPECT_EQ(lists_of("p2"), 2u);
  EXPECT_EQ(fetched("p1"), (std::vector<std::pair<std::string, std::string>>{{"r-p1", "pw"}}));
  EXPECT_EQ(fetched("p2"), (std::vector<std::pair<std::string, std::string>>{{"r-p2", "pw"}}));
  EXPECT_EQ(saved_evaluation_ids(repo_ / "reviews"), std::set<std::string>{"r-p1"});
  EXPECT_EQ(saved_evaluation_ids(other / "reviews"), std::set<std::string>{"r-p2"});
}

TEST_F(ReviewSyncLoop, DiscoveryOffersPairsThatNeverDisplaceAToolsFolder) {
  // A folder named "Billing" with a .git directory, for the project named "billing".
  fs::create_directories(fx_.work() / "Billing/.git");
  // "billing" is matched to "Billing" despite the case. "Shop" would match the existing "shop"
  // folder, but p-shop is already paired by a tool. "none" has no folder yet.
  fx_.service().on("GET", fx_.api_prefix() + "/projects",
                   json_answer(200, R"({"projects":[{"projectId":"p-shop","name":"Shop"},
                                                    {"projectId":"p-bill","name":"billing"},
                                                    {"projectId":"p-none","name":"none"}]})"));
  set_sync_target(*sync_.targets, "p-shop", fx_.work() / "elsewhere", true);
  (void)sync_.targets->wait_for_wake(std::chrono::steady_clock::duration::zero());

  discover_review_sync_targets(sync_, fx_.work());

  // p-shop keeps the folder the tool gave it, and p-bill gains the Billing folder.
  EXPECT_EQ(sync_.targets->pairs(),
            (std::vector<std::pair<std::string, fs::path>>{{"p-bill", fx_.work() / "Billing"},
                                                           {"p-shop", fx_.work() / "elsewhere"}}));
  EXPECT_TRUE(sync_.targets->wait_for_wake(std::chrono::steady_clock::duration::zero()));
  auto requests = fx_.service().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The project list is asked for without a passphrase.
  EXPECT_FALSE(requests[0].header("X-Architecture-Passphrase"));

  // Without a working folder nothing is asked; a failed answer pairs nothing.
  discover_review_sync_targets(sync_, std::nullopt);
  // With no working folder, discovery sends no request.
  EXPECT_EQ(fx_.service().requests().size(), 1u);
  fx_.service().on("GET", fx_.api_prefix() + "/projects", json_answer(500, "{}"));
  // A "none" folder now exists, so only the failed answer explains why "none" stays unpaired.
  fs::create_directories(fx_.work() / "none/.git");
  discover_review_sync_targets(sync_, fx_.work());
  EXPECT_EQ(sync_.targets->pairs().size(), 2u);
  // No pair was added, so no wake-up is pending.
  EXPECT_FALSE(sync_.targets->wait_for_wake(std::chrono::steady_clock::duration::zero()));
}

TEST_F(ReviewSyncLoop, WorksSilently) {
  fx_.tools().session->remember_project_passphrase("p1", "pw");
  list_reviews("p1", Json::array({listed("r1", 600000), listed("r2", 600000)}));
  answer_review("p1", "r1", json_answer(500, "not json"));
  answer_review("p1", "r2", json_answer(403, R"({"code":"PASSPHRASE_INCORRECT"})"));
  set_sync_target(*sync_.targets, "p1", repo_, false);
  // p2's folder does not exist. This failure, the non-JSON 500 and the refused passphrase must all
  // leave stdout and stderr empty.
  set_sync_target(*sync_.targets, "p2", fx_.work() / "missing", false);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run_review_sync(sync_, clock_, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // p1 is listed in both passes, so the loop runs on after the refusal in the first pass.
  EXPECT_EQ(lists_of("p1"), 2u);
}

// The record file as the task leaves it.
TEST_F(ReviewSyncPass, TheRecordIsReplacedWholeAndPrivate) {
  // The state folder does not exist yet: the record makes it, private.
  ASSERT_FALSE(fs::exists(fx_.state() / "review-sync.json"));
  // With the state folder removed, the record must create the folder itself.
  fs::remove_all(fx_.state());
  record_review_ids(*sync_.state, repo_, {"a"});
  struct stat st {};
  ASSERT_EQ(::stat(fx_.state().c_str(), &st), 0);
  // The folder is created 0700 and the record file 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(sync_.state->path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A reader holding the old file keeps it whole: the new one takes its
  // place by rename rather than being written into it.
  fs::create_hard_link(*sync_.state->path, fx_.state() / "held-by-a-reader");
  record_review_ids(*sync_.state, repo_, {"b"});
  EXPECT_EQ(read_text(fx_.state() / "held-by-a-reader"), record_of({"a"}));
  // The ids are added to what was there before: "a" stays and "b" follows it.
  EXPECT_EQ(record(), record_of({"a", "b"}));
  ASSERT_EQ(::stat(sync_.state->path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link count of 1 shows that the record is a new file, not the one the extra link shares.
  EXPECT_EQ(st.st_nlink, 1u);

  // A link planted at the name is replaced, not written through.
  fs::remove(*sync_.state->path);
  write_text(fx_.state() / "elsewhere.json", "{}");
  // A symlink at the record's name pointing to another file.
  fs::create_symlink(fx_.state() / "elsewhere.json", *sync_.state->path);
  record_review_ids(*sync_.state, repo_, {"c"});
  // The file behind the link is unchanged, and the record's name now holds a plain file.
  EXPECT_EQ(read_text(fx_.state() / "elsewhere.json"), "{}");
  EXPECT_FALSE(fs::is_symlink(*sync_.state->path));

  std::set<std::string> names;
  // Lists the whole state folder, so a temporary file left behind by the replacement would show up
  // below.
  for (const auto& entry : fs::directory_iterator(fx_.state())) {
    names.insert(entry.path().filename().string());
  }
  // Besides the record, only the lock that serialises changes of the state files.
  EXPECT_EQ(names, (std::set<std::string>{"elsewhere.json", "held-by-a-reader", "review-sync.json",
                                          "state.lock"}));
}

TEST(ReviewsToFetch, RipenessHoldsForEveryTimeWithoutOverflow) {
  // Values of now on both sides of the 120000 ms boundary, plus the extremes.
  const std::vector<int64_t> nows = {0, 1, 119999, 120000, kNow, INT64_MAX};
  for (int64_t now : nows) {
    // Times at both ends of the 64-bit range and one millisecond on either side of the boundary. A
    // plain subtraction now - time would overflow for some of these pairs.
    std::vector<int64_t> times = {
        INT64_MIN,    INT64_MIN + 1, -120000,       -1,       0, 1, now - 120001, now - 120000,
        now - 119999, now,           INT64_MAX - 1, INT64_MAX};
    Json reviews = Json::array();
    std::vector<std::string> expected;
    for (size_t i = 0; i < times.size(); ++i) {
      std::string id = std::to_string(i);
      reviews.push_back(Json{{"evaluationId", id}, {"evaluatedAtMs", times[i]}});
      // The mathematical difference, which 64 bits cannot always hold.
      if (static_cast<__int128>(now) - times[i] >= 120000) expected.push_back(id);
    }
    // Called with both set arguments empty, so only age decides. The result must keep list order,
    // and ids 0 to 11 are listed in that order.
    EXPECT_EQ(reviews_to_fetch(Json{{"reviews", reviews}}, {}, {}, now), expected) << "now " << now;
  }
}

}  // namespace
}  // namespace nv::tessary
