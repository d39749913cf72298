#include "tessary/review/review_sync.h"

#include <algorithm>
#include <climits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "tessary/review/report_destination.h"
#include "tessary/review/report_files.h"
#include "tessary/review/repository_discovery.h"
#include "tessary/service/api_request.h"
#include "tessary/store/review_sync_targets.h"
#include "tessary/store/session_state.h"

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

ApiOutcome get(const ReviewSync& sync, std::string path,
               std::optional<std::string> passphrase = std::nullopt) {
  return send_api_request(ApiRequest{.backend = *sync.backend,
                                     .method = "GET",
                                     .path = std::move(path),
                                     .passphrase = std::move(passphrase)});
}

class SystemClock : public ReviewSyncClock {
 public:
  int64_t now_ms() override {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return std::max<int64_t>(ms, 0);
  }
  void wait(ReviewSyncTargets& targets, std::chrono::milliseconds interval) override {
    (void)targets.wait_for_wake(interval);
  }
};

}  // namespace

ReviewSyncClock& system_review_sync_clock() {
  static SystemClock clock;
  return clock;
}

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
    if (!id || is_unsafe_path_segment(*id)) continue;
    if (evaluated_at(review) > ripe_before) continue;
    if (saved.count(*id) || known.count(*id)) continue;
    out.push_back(*id);
  }
  return out;
}

void discover_review_sync_targets(const ReviewSync& sync,
                                  const std::optional<std::filesystem::path>& working_folder) {
  if (!working_folder) return;
  ApiOutcome projects = get(sync, "/projects");
  if (!projects.ok()) return;
  for (auto& [project, folder] : discover_project_repositories(projects.value(), *working_folder)) {
    set_sync_target(*sync.targets, std::move(project), std::move(folder), false);
  }
}

void sync_review_target(const ReviewSync& sync, const std::string& project_id,
                        const std::filesystem::path& folder, int64_t now_ms) {
  if (is_unsafe_path_segment(project_id)) return;
  ApiOutcome listed = get(sync, project_api_path(project_id, "/reviews"));
  if (!listed.ok()) return;

  // Read beneath the repository as the writer reaches it, so that a link
  // in a clone cannot make reports elsewhere count as saved.
  const ReportDestination destination = default_reports_folder(folder);
  std::set<std::string> saved =
      saved_evaluation_ids(ReportsFolder(destination.anchor, destination.below));
  std::set<std::string> known = known_review_ids(*sync.state, folder);
  std::vector<std::string> to_fetch = reviews_to_fetch(listed.value(), saved, known, now_ms);
  // Reports already in the folder count as known from now on, so deleting
  // one later does not bring it back.
  record_review_ids(*sync.state, folder, saved);
  if (to_fetch.empty()) return;

  std::optional<std::string> passphrase = sync.session->project_passphrase(project_id);
  if (!passphrase) passphrase = stored_passphrase(sync.vault, project_id);
  if (!passphrase) return;

  for (const std::string& id : to_fetch) {
    ApiOutcome review = get(
        sync, project_api_path(project_id, "/reviews/" + percent_encode_segment(id)), passphrase);
    if (review.ok()) {
      if (save_synced_report(folder, project_id, review.value()).ok()) known.insert(id);
      continue;
    }
    if (review.error().kind != BackendError::Kind::kMessage) {
      sync.session->forget_project_passphrase(project_id);
      forget_stored_passphrase(sync.vault, project_id);
      break;
    }
  }
  record_review_ids(*sync.state, folder, known);
}

void run_review_sync(const ReviewSync& sync, ReviewSyncClock& clock,
                     std::optional<uint64_t> passes) {
  // A failure nobody foresaw (memory running out, say) costs the work it
  // interrupts, never the task: the discovery or the one target is dropped,
  // and the other targets and the later passes go on as ever.
  try {
    std::error_code ec;
    std::filesystem::path working = std::filesystem::current_path(ec);
    discover_review_sync_targets(sync, ec ? std::nullopt : std::optional(working));
  } catch (...) {
  }
  for (uint64_t done = 0; !passes || done < *passes; ++done) {
    clock.wait(*sync.targets, kReviewSyncInterval);
    std::vector<std::pair<std::string, std::filesystem::path>> targets;
    try {
      targets = sync.targets->pairs();
    } catch (...) {
      continue;
    }
    for (const auto& [project, folder] : targets) {
      try {
        sync_review_target(sync, project, folder, clock.now_ms());
      } catch (...) {
      }
    }
  }
}

void spawn_review_sync(std::shared_ptr<TessaryBackend> backend,
                       std::shared_ptr<SessionState> session, PassphraseVault vault,
                       std::shared_ptr<ReviewSyncTargets> targets,
                       std::shared_ptr<ReviewSyncState> state) {
  ReviewSync sync{std::move(backend), std::move(session), std::move(vault), std::move(targets),
                  std::move(state)};
  try {
    // Detached: the process ends when its input does, whatever the task is
    // waiting on. What it uses is shared with it, so nothing is torn down
    // under it before that.
    std::thread([sync = std::move(sync)] {
      try {
        run_review_sync(sync, system_review_sync_clock());
      } catch (...) {
        // Only a failing wait gets here (each pass catches its own): the
        // sync is silent and ends quietly.
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace nv::tessary
