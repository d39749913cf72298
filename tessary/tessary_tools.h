// The Tessary tool server's state, shared read-only by every Tessary tool call;
// what changes lives behind the locks of the shared records it holds.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace nv::tessary {

class PassphraseVault;
class CredentialStore;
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
  std::optional<std::string> storage_warning;
  // Settings, HTTP client and the current API key.
  std::shared_ptr<TessaryBackend> backend;
  // Last passphrase, pending sign-up and passphrase per project.
  std::shared_ptr<SessionState> session;
  // The repository folder of each project, for the review sync.
  std::shared_ptr<ReviewSyncTargets> sync_targets;
};

// Builds the tool server once at start. When the backend holds no key, the
// account stored for its base URL is adopted: its key becomes the current
// key, or else its pending sign-up is restored into the session memory; a
// failure to load becomes the storage warning. Then opens the passphrase
// vault, loads the review-sync targets and starts the review sync when on.
// Never fails.
std::shared_ptr<TessaryTools> new_tessary_tools(std::shared_ptr<TessaryBackend> backend,
                                                std::shared_ptr<CredentialStore> credentials,
                                                std::shared_ptr<ContextChoices> contexts);

}  // namespace nv::tessary
