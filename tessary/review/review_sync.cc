#include "tessary/review/review_sync.h"

#include "tessary/store/passphrase_vault.h"
#include "tessary/store/state_folder.h"

namespace nv::tessary {

std::shared_ptr<ReviewSyncState> new_review_sync_state() {
  auto state = std::make_shared<ReviewSyncState>();
  if (auto folder = state_folder()) state->path = *folder / "review-sync.json";
  return state;
}

void spawn_review_sync(std::shared_ptr<TessaryBackend>, std::shared_ptr<SessionState>,
                       PassphraseVault, std::shared_ptr<ReviewSyncTargets>,
                       std::shared_ptr<ReviewSyncState>) {}

}  // namespace nv::tessary
