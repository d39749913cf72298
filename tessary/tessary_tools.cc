/*
 * Builds the tool server's shared state once and ties its start-up to the moment the stored
 * account settles. When the backend has no key yet, `stored` is chained into `storage_warning`,
 * whose continuation adopts the stored key or pending sign-up into the backend and session. The
 * review sync, when enabled, is chained behind that same warning, so it starts only after
 * adoption. Tool calls block on the warning through wait_for_stored_account, so each sees the
 * adopted account.
 */
#include "tessary/tessary_tools.h"

#include "tessary/review/review_sync.h"
#include "tessary/service/backend.h"
#include "tessary/store/context_choices.h"
#include "tessary/store/credential_store.h"
#include "tessary/store/passphrase_vault.h"
#include "tessary/store/review_sync_targets.h"
#include "tessary/store/session_state.h"

namespace nv::tessary {

namespace {

// Takes the stored key as the current key, or else restores the pending
// sign-up; the result is the storage warning.
std::optional<std::string> adopt(const StoredAccount& account, const TessaryBackend& backend,
                                 SessionState& session) {
  // A failed load is not adopted; its message becomes the storage warning text.
  if (!account) return account.error().message;
  // No stored account: nothing to adopt and no warning.
  if (!account->has_value()) return std::nullopt;
  const Account& stored = **account;
  // A stored key takes precedence: when an account holds both a key and a sign-up, only the key is
  // used.
  if (stored.api_key) {
    set_current_api_key(backend, *stored.api_key);
  } else if (stored.signup) {
    session.set_pending_signup(stored.signup->id, stored.signup->claim_secret);
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<TessaryTools> new_tessary_tools(std::shared_ptr<TessaryBackend> backend,
                                                std::shared_ptr<CredentialStore> credentials,
                                                std::shared_ptr<ContextChoices> contexts,
                                                const Settled<StoredAccount>& stored) {
  auto tools = std::make_shared<TessaryTools>();
  tools->session = std::make_shared<SessionState>();
  // With a key already in the backend, `storage_warning` is never chained to `stored`, so a stored
  // account cannot replace that key.
  if (!current_api_key(*backend)) {
    tools->storage_warning =
        stored.then([backend, session = tools->session](const StoredAccount& account) {
          return adopt(account, *backend, *session);
        });
  }
  // The URL is read before `backend` is moved into `tools` at the end; the vault and the sync
  // targets are both opened for this URL.
  std::string api_url = backend->settings().api_url;
  tools->vault = std::make_shared<PassphraseVault>(open_passphrase_vault(api_url));
  tools->sync_targets = load_sync_targets(api_url);
  if (review_sync_enabled()) {
    // The task starts with the stored key or sign-up already in place.
    tools->storage_warning.when_settled(
        [backend, session = tools->session, vault = *tools->vault, targets = tools->sync_targets,
         state = new_review_sync_state()](const std::optional<std::string>&) {
          // Runs whether or not adoption left a warning; the warning's value is ignored here.
          spawn_review_sync(backend, session, vault, targets, state);
        });
  }
  // These moves come last because the lambdas above capture `backend` by copy and `api_url` is
  // read from it; moving it earlier would leave those uses with an empty pointer.
  tools->credentials = std::move(credentials);
  tools->contexts = std::move(contexts);
  tools->backend = std::move(backend);
  return tools;
}

void wait_for_stored_account(const TessaryTools& tools) {
  // The settled value is discarded; only the wait matters to callers.
  tools.storage_warning.get();
}

}  // namespace nv::tessary
