#include "tessary/review/review_sync.h"

#include <algorithm>
#include <climits>

#include "tessary/store/passphrase_vault.h"
#include "tessary/store/state_folder.h"

namespace nv::tessary {

namespace {

// "evaluatedAtMs" as a signed 64-bit integer; anything else counts as 0.
int64_t evaluated_at(const Json& review) {
  auto it = review.find("evaluatedAtMs");
  if (it == review.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    return value > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(value);
  }
  return it->get<int64_t>();
}

}  // namespace

std::vector<std::string> reviews_to_fetch(const Json& answer, const std::set<std::string>& saved,
                                          const std::set<std::string>& known, int64_t now_ms) {
  std::vector<std::string> out;
  if (!answer.is_object()) return out;
  auto reviews = answer.find("reviews");
  if (reviews == answer.end() || !reviews->is_array()) return out;
  // "now - evaluated >= minimum age", rearranged so that no value of
  // evaluatedAtMs can overflow: now is never negative, so the right side
  // stays far inside the 64-bit range.
  const int64_t ripe_before = std::max<int64_t>(now_ms, 0) - kMinimumReviewAgeMs;
  for (const Json& review : *reviews) {
    if (!review.is_object()) continue;
    const std::string* id = string_member(review, "evaluationId");
    if (!id || *id == "." || *id == "..") continue;
    if (evaluated_at(review) > ripe_before) continue;
    if (saved.count(*id) || known.count(*id)) continue;
    out.push_back(*id);
  }
  return out;
}

void spawn_review_sync(std::shared_ptr<TessaryBackend>, std::shared_ptr<SessionState>,
                       PassphraseVault, std::shared_ptr<ReviewSyncTargets>,
                       std::shared_ptr<ReviewSyncState>) {}

}  // namespace nv::tessary
