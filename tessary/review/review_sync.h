// The background review sync: one task per server process that brings every
// review the service lists for a project it knows, and that has not yet
// reached the project's repository, into the repository's reports folder.
// It learns its projects from the review-sync targets (filled by the tools,
// and once at its start by a guess from the working folder), remembers what
// reached a folder in the review-sync record, and works silently: every
// failure only leaves something for a later pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "tessary/review/review_sync_record.h"
#include "tessary/store/passphrase_vault.h"

namespace nv::tessary {

class TessaryBackend;
class SessionState;
class ReviewSyncTargets;

// Passes are this far apart (from the end of one to the start of the next)
// unless the targets wake the task.
inline constexpr std::chrono::seconds kReviewSyncInterval{60};
// A review is fetched once it is at least this old (milliseconds).
inline constexpr int64_t kMinimumReviewAgeMs = 120000;

// What the task works with, all shared with the tool server but the record.
struct ReviewSync {
  std::shared_ptr<TessaryBackend> backend;
  std::shared_ptr<SessionState> session;  // only the projects' passphrases
  PassphraseVault vault;                  // a copy sharing the credential manager
  std::shared_ptr<ReviewSyncTargets> targets;
  std::shared_ptr<ReviewSyncState> state;
};

// The task's time: the present, and the wait between passes. Tests drive the
// loop with their own.
class ReviewSyncClock {
 public:
  virtual ~ReviewSyncClock() = default;
  // Milliseconds since 1970 by the system clock; 0 before that.
  virtual int64_t now_ms() = 0;
  // Waits until `interval` has passed or the targets are woken.
  virtual void wait(ReviewSyncTargets& targets, std::chrono::milliseconds interval) = 0;
};

// The system clock and a real wait.
ReviewSyncClock& system_review_sync_clock();

// The evaluation IDs of a project's review list ({"reviews": [{"evaluationId",
// "evaluatedAtMs"}, ...]}) that are ripe (evaluated at least two minutes
// before `now_ms`, which is never negative; a missing or non-integer time
// counts as 1970) and neither saved in the reports folder nor known to the
// record, in the list's order. An ID that is empty, "." or ".." is passed
// over: it would name another resource once put into a request path.
std::vector<std::string> reviews_to_fetch(const Json& answer, const std::set<std::string>& saved,
                                          const std::set<std::string>& known, int64_t now_ms);

// Once, at the start: GET "/projects", and each project paired with a
// repository around `working_folder` offered as a target (not explicit).
// Without a working folder or an answer, nothing happens.
void discover_review_sync_targets(const ReviewSync& sync,
                                  const std::optional<std::filesystem::path>& working_folder);

// One target: list the project's reviews, record those already in the
// reports folder, then fetch and save the ripe unknown ones with the
// remembered or stored passphrase. A rejected passphrase is forgotten, in
// memory and in the credential manager. A project whose ID is "." or ".." is
// passed over, as such a review is.
void sync_review_target(const ReviewSync& sync, const std::string& project_id,
                        const std::filesystem::path& folder, int64_t now_ms);

// Discovery, then `passes` passes (none: forever), each after a wait. Every
// pass works on a copy of the targets taken at its start. A failure that
// escapes the discovery or one target (an exception) is dropped: the other
// targets and the later passes go on.
void run_review_sync(const ReviewSync& sync, ReviewSyncClock& clock,
                     std::optional<uint64_t> passes = std::nullopt);

// Starts the task on a thread of its own, detached; it runs until the
// process ends and never holds the process up. Without a thread to run on,
// there is no sync.
void spawn_review_sync(std::shared_ptr<TessaryBackend> backend,
                       std::shared_ptr<SessionState> session, PassphraseVault vault,
                       std::shared_ptr<ReviewSyncTargets> targets,
                       std::shared_ptr<ReviewSyncState> state);

}  // namespace nv::tessary
