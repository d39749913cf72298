// A request's cancellation, shared by the loop that learns of it (the
// client's notifications/cancelled, or the end of the session) and the work
// that must then stop: transfers and child processes poll it, and waits end
// early on it. Safe to use from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace nv {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Marks the work cancelled and wakes every wait on it. Idempotent.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Waits for `duration` unless cancelled first (or already). Returns true
  // when the whole time passed, false when cancellation ended the wait.
  bool sleep_for(std::chrono::steady_clock::duration duration) const {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, duration, [this] { return cancelled(); });
  }

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
};

// True when there is a token and it was cancelled.
inline bool is_cancelled(const CancelToken* token) {
  return token && token->cancelled();
}

// A token that is never cancelled, for work that no request owns.
inline const CancelToken& never_cancelled() {
  static const CancelToken token;
  return token;
}

// The same token where a shared one is held; it owns nothing.
inline std::shared_ptr<const CancelToken> shared_never_cancelled() {
  return std::shared_ptr<const CancelToken>(std::shared_ptr<const CancelToken>(),
                                            &never_cancelled());
}

}  // namespace nv
