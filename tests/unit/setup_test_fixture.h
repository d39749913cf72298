// In-process fixture for the `tessary_setup` actions: a real backend whose
// HTTP client talks to a FakeService on 127.0.0.1, an empty session memory
// and a credential store in a temporary state folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tessary/service/backend.h"
#include "tessary/setup/setup_dispatch.h"
#include "tessary/setup/setup_params.h"
#include "tessary/store/credential_store.h"
#include "tessary/store/session_state.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace nv::tessary {

class SetupFixture : public ::testing::Test {
 protected:
  // What the fake service sees in front of every path the actions use.
  static constexpr const char* kApi = "/apps/tessary/api";

  SetupFixture() { use_store(state_.path(), std::nullopt); }

  // Replaces the credential store (another state folder, or a password).
  void use_store(std::optional<std::filesystem::path> folder, std::optional<std::string> password) {
    store_ = std::make_shared<CredentialStore>(backend_->base_url(), std::move(folder),
                                               std::move(password));
  }

  // Decodes `args` as the tool does and runs the action.
  Result<Json> run(const Json& args) {
    auto params = decode_setup_params(args);
    EXPECT_TRUE(params.ok()) << (params.ok() ? "" : params.error().message);
    if (!params) return params.take_error();
    return run_setup_action(SetupServices{*backend_, session_, *store_}, std::move(*params));
  }
  // The failure text of an action that must fail.
  std::string failure(const Json& args) {
    auto outcome = run(args);
    EXPECT_FALSE(outcome.ok()) << (outcome.ok() ? to_compact(*outcome) : "");
    return outcome.ok() ? "" : outcome.error().message;
  }
  Json success(const Json& args) {
    auto outcome = run(args);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().message);
    return outcome.ok() ? *outcome : Json();
  }

  std::optional<Account> stored_account() {
    auto account = store_->take_stored_account();
    EXPECT_TRUE(account.ok());
    return account.ok() ? *account : std::nullopt;
  }

  static std::string keys_of(const Json& object) {
    std::string out;
    for (const auto& [key, value] : object.items()) out += (out.empty() ? "" : ",") + key;
    return out;
  }

  test::FakeService fake_;
  test::TempDir state_;
  std::shared_ptr<TessaryBackend> backend_ =
      build_tessary_backend(TessarySettings{fake_.base_url() + kApi + "/", std::nullopt}).value();
  SessionState session_;
  std::shared_ptr<CredentialStore> store_;
};

}  // namespace nv::tessary
