// The Tessary tool server's state, shared read-only by every Tessary tool call;
// what changes lives behind the locks of the shared records it holds.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/settled.h"
#include "tessary/store/credential_store.h"

namespace nv::tessary {

class PassphraseVault;
class ContextChoices;
class TessaryBackend;
class SessionState;
class ReviewSyncTargets;

struct TessaryTools {
  // Where project passphrases may persist (the OS credential manager when on).
  std::shared_ptr<PassphraseVault> vault;
  // The stored accounts of this base URL; used by the setup actions.
  std::shared_ptr<CredentialStore> credentials;
  // The context chosen for each folder; the same store the platform family uses.
  std::shared_ptr<ContextChoices> contexts;
  // Why the stored credentials could not be loaded at start, if they could not.
  // Settled once the stored account has been adopted (at once when none had
  // to be read).
  Settled<std::optional<std::string>> storage_warning;
  // Settings, HTTP client and the current API key.
  std::shared_ptr<TessaryBackend> backend;
  // Last passphrase, pending sign-up and passphrase per project.
  std::shared_ptr<SessionState> session;
  // The repository folder of each project, for the review sync.
  std::shared_ptr<ReviewSyncTargets> sync_targets;
};

// Builds the tool server once at start. When the backend holds no key,
// `stored` (the account start-up read from `credentials`) is adopted as soon
// as it is settled: its key becomes the current key, or else its pending
// sign-up is restored into the session memory; a failure to load becomes the
// storage warning. Opens the passphrase vault and loads the review-sync
// targets; the review sync, when on, starts once the account is adopted.
// Never fails.
std::shared_ptr<TessaryTools> new_tessary_tools(std::shared_ptr<TessaryBackend> backend,
                                                std::shared_ptr<CredentialStore> credentials,
                                                std::shared_ptr<ContextChoices> contexts,
                                                const Settled<StoredAccount>& stored);

// Returns once the stored account has been adopted. Every Tessary tool call
// waits here first, so it runs as if start-up had read the store before
// serving.
void wait_for_stored_account(const TessaryTools& tools);

}  // namespace nv::tessary
