// The background review sync: its record and the task that brings reviews
// finished elsewhere into the repositories the targets name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"

#include "tessary/review/review_sync_record.h"

namespace nv::tessary {

class TessaryBackend;
class SessionState;
class PassphraseVault;
class ReviewSyncTargets;

// A review is fetched once it is at least this old (milliseconds).
inline constexpr int64_t kMinimumReviewAgeMs = 120000;

// The evaluation IDs of a project's review list ({"reviews": [{"evaluationId",
// "evaluatedAtMs"}, ...]}) that are ripe (evaluated at least two minutes
// before `now_ms`; a missing or non-integer time counts as 1970) and neither
// saved in the reports folder nor known to the record, in the list's order.
// An ID of "." or ".." is passed over: it would name another resource once
// put into a request path.
std::vector<std::string> reviews_to_fetch(const Json& answer, const std::set<std::string>& saved,
                                          const std::set<std::string>& known, int64_t now_ms);

// Starts the background review-sync task, detached. The task itself is not
// part of this build yet, so nothing is started.
void spawn_review_sync(std::shared_ptr<TessaryBackend> backend,
                       std::shared_ptr<SessionState> session, PassphraseVault vault,
                       std::shared_ptr<ReviewSyncTargets> targets,
                       std::shared_ptr<ReviewSyncState> state);

}  // namespace nv::tessary
