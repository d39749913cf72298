#include "tessary/tessary_tools.h"

#include "tessary/review/review_sync.h"
#include "tessary/service/backend.h"
#include "tessary/store/context_choices.h"
#include "tessary/store/credential_store.h"
#include "tessary/store/passphrase_vault.h"
#include "tessary/store/review_sync_targets.h"
#include "tessary/store/session_state.h"

namespace nv::tessary {

std::shared_ptr<TessaryTools> new_tessary_tools(std::shared_ptr<TessaryBackend> backend,
                                                std::shared_ptr<CredentialStore> credentials,
                                                std::shared_ptr<ContextChoices> contexts) {
  auto tools = std::make_shared<TessaryTools>();
  tools->session = std::make_shared<SessionState>();
  if (!current_api_key(*backend)) {
    auto account = take_stored_account(*credentials);
    if (!account) {
      tools->storage_warning = account.error().message;
    } else if (account->has_value()) {
      const Account& stored = **account;
      if (stored.api_key) {
        set_current_api_key(*backend, *stored.api_key);
      } else if (stored.signup) {
        tools->session->set_pending_signup(stored.signup->id, stored.signup->claim_secret);
      }
    }
  }
  std::string api_url = backend->settings().api_url;
  tools->vault = std::make_shared<PassphraseVault>(open_passphrase_vault(api_url));
  tools->sync_targets = load_sync_targets(api_url);
  if (review_sync_enabled()) {
    spawn_review_sync(backend, tools->session, *tools->vault, tools->sync_targets,
                      new_review_sync_state());
  }
  tools->credentials = std::move(credentials);
  tools->contexts = std::move(contexts);
  tools->backend = std::move(backend);
  return tools;
}

}  // namespace nv::tessary
