// The background review sync: its record and the task that brings reviews
// finished elsewhere into the repositories the targets name.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace nv::tessary {

class TessaryBackend;
class SessionState;
class PassphraseVault;
class ReviewSyncTargets;

// The review-sync record: the path of "review-sync.json" in the state folder
// (none without one) and the lock held around each read-change-write of it.
struct ReviewSyncState {
  std::optional<std::filesystem::path> path;
  std::mutex lock;
};

// A new record for the current state folder.
std::shared_ptr<ReviewSyncState> new_review_sync_state();

// Starts the background review-sync task, detached. The task itself is not
// part of this build yet, so nothing is started.
void spawn_review_sync(std::shared_ptr<TessaryBackend> backend,
                       std::shared_ptr<SessionState> session, PassphraseVault vault,
                       std::shared_ptr<ReviewSyncTargets> targets,
                       std::shared_ptr<ReviewSyncState> state);

}  // namespace nv::tessary
