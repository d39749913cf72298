// What the server knows of its client for the life of the connection: the
// protocol version settled by initialize (or named by the request that
// started the session without one). Read by concurrent requests.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"

namespace nv::mcp {

class Session {
 public:
  struct Snapshot {
    // The version recorded by initialize, when there was one.
    std::optional<std::string> client_version;
    // The session began with a request carrying full metadata instead of initialize.
    bool started_without_initialize = false;
  };

  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void record_client_version(std::string version) {
    std::lock_guard lock(mutex_);
    state_.client_version = std::move(version);
  }
  void start_without_initialize() {
    std::lock_guard lock(mutex_);
    state_.started_without_initialize = true;
  }

 private:
  mutable std::mutex mutex_;
  Snapshot state_;
};

}  // namespace nv::mcp
