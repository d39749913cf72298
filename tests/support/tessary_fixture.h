// A Tessary tool server built in-process for tests: a real backend whose
// HTTP client talks to a FakeService, a context store and review-sync
// targets in a temporary state folder, and an in-memory credential manager.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessary/store/keychain.h"
#include "tessary/tessary_tools.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace nv::test {

// Entries kept in memory; records every write.
class MemoryKeychain : public tessary::Keychain {
 public:
  std::optional<std::string> keychain_get(const std::string& user) override;
  Status keychain_set(const std::string& user, const std::string& secret) override;
  void keychain_delete(const std::string& user) override;

  std::map<std::string, std::string> entries() const;
  int writes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  int writes_ = 0;
};

struct TessaryFixtureOptions {
  // The API URL; the fake service's "/apps/tessary/api" when empty.
  std::string api_url;
  std::optional<std::string> api_key = "test-key";
  bool keychain = true;
};

class TessaryFixture {
 public:
  explicit TessaryFixture(TessaryFixtureOptions options = {});

  FakeService& service() { return service_; }
  const tessary::TessaryTools& tools() const { return *tools_; }
  tessary::TessaryTools& tools() { return *tools_; }
  // The temporary state folder (contexts.json, review-sync-targets.json).
  std::filesystem::path state() const { return dir_ / "state"; }
  // An existing folder to work in, canonical.
  const std::filesystem::path& work() const { return work_; }
  MemoryKeychain& keychain() { return *keychain_; }
  // "{fake base}/apps/tessary/api/mcp/v1"
  std::string api_prefix() const { return "/apps/tessary/api/mcp/v1"; }

 private:
  FakeService service_;
  TempDir dir_;
  std::filesystem::path work_;
  std::shared_ptr<MemoryKeychain> keychain_;
  std::shared_ptr<tessary::TessaryTools> tools_;
};

}  // namespace nv::test
