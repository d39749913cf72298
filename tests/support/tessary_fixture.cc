/*
 * Provides a mutex-guarded in-memory keychain that counts writes, and assembles the fixture's tool
 * set. That set is a real backend aimed at the fake service, a fresh session, a passphrase vault,
 * and context choices and review-sync targets stored in the temporary state folder. The
 * constructor relies on service_ and dir_ being built first, since they are declared before the
 * other members.
 */
#include "tests/support/tessary_fixture.h"

#include <gtest/gtest.h>

#include "tessary/service/backend.h"
#include "tessary/service/settings.h"
#include "tessary/store/context_choices.h"
#include "tessary/store/passphrase_vault.h"
#include "tessary/store/review_sync_targets.h"
#include "tessary/store/session_state.h"

namespace nv::test {

std::optional<std::string> MemoryKeychain::keychain_get(const std::string& user) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(user);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

Status MemoryKeychain::keychain_set(const std::string& user, const std::string& secret) {
  std::lock_guard lock(mutex_);
  entries_[user] = secret;
  // Every set counts, an overwrite with the same secret included; deletes do not.
  ++writes_;
  return {};
}

void MemoryKeychain::keychain_delete(const std::string& user) {
  std::lock_guard lock(mutex_);
  entries_.erase(user);
}

std::map<std::string, std::string> MemoryKeychain::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

int MemoryKeychain::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

TessaryFixture::TessaryFixture(TessaryFixtureOptions options)
    : keychain_(std::make_shared<MemoryKeychain>()),
      tools_(std::make_shared<tessary::TessaryTools>()) {
  std::filesystem::create_directories(dir_ / "work");
  work_ = std::filesystem::canonical(dir_ / "work");
  std::string api_url =
      options.api_url.empty() ? service_.base_url() + "/apps/tessary/api" : options.api_url;
  auto backend = tessary::build_tessary_backend(tessary::TessarySettings{api_url, options.api_key});
  // ADD_FAILURE marks the test failed without stopping it, so the fixture still exists, with
  // tools_ holding none of the members set below.
  if (!backend) {
    ADD_FAILURE() << backend.error().one_line();
    return;
  }
  tools_->backend = std::move(backend).value();
  tools_->session = std::make_shared<tessary::SessionState>();
  tools_->vault = std::make_shared<tessary::PassphraseVault>(
      tessary::base_url_of(api_url),
      options.keychain ? std::shared_ptr<tessary::Keychain>(keychain_) : nullptr);
  tools_->contexts = tessary::load_context_choices_from(state() / "contexts.json");
  tools_->sync_targets = std::make_shared<tessary::ReviewSyncTargets>(
      state() / "review-sync-targets.json", tessary::base_url_of(api_url));
}

}  // namespace nv::test
