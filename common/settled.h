// A value that is settled once, possibly by a background thread after
// start-up, and only read afterwards. Readers wait until it is settled; copies
// share the one value. Start-up uses it so that reading an encrypted credential
// store (a costly key derivation) overlaps the MCP handshake, while every tool
// call that needs what the store yields waits for it.
#pragma once

#include <concepts>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nv {

template <class T>
class Settled {
 public:
  // Settled at once, with T{} or with the given value.
  Settled() requires std::default_initializable<T> : Settled(T{}) {}
  template <class U>
  requires(!std::same_as<std::remove_cvref_t<U>, Settled> && std::constructible_from<T, U&&>)
      Settled(U&& value)
      : state_(std::make_shared<State>()) {
    state_->value.emplace(std::forward<U>(value));
  }

  // Settled with the result of `work()`, computed on a thread of its own, or
  // on this thread when the system gives no thread.
  template <class Work>
  static Settled in_background(Work work) {
    Settled out(std::make_shared<State>());
    auto job = [state = out.state_, work = std::move(work)]() mutable { settle(*state, work()); };
    try {
      std::thread(job).detach();  // a copy: `job` stays whole for the fallback
    } catch (const std::system_error&) {
      job();
    }
    return out;
  }

  // The value, once settled; it never changes afterwards.
  const T& get() const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->value.has_value(); });
    return *state_->value;
  }

  bool is_settled() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  // Runs `f(value)` exactly once, as soon as this is settled: at once when it
  // already is, else on the thread that settles it (so `f` must be brief).
  template <class F>
  void when_settled(F f) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->value) {
        state_->waiting.emplace_back(std::move(f));
        return;
      }
    }
    f(*state_->value);
  }

  // A value settled with `f(value)` as soon as this one is (see when_settled).
  template <class F, class R = std::invoke_result_t<F&, const T&>>
  Settled<R> then(F f) const {
    if (is_settled()) return Settled<R>(f(*state_->value));
    Settled<R> out(std::make_shared<typename Settled<R>::State>());
    when_settled([next = out.state_, f = std::move(f)](const T& value) mutable {
      Settled<R>::settle(*next, f(value));
    });
    return out;
  }

 private:
  template <class>
  friend class Settled;

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;  // written once, under the mutex
    std::vector<std::function<void(const T&)>> waiting;
  };

  explicit Settled(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static void settle(State& state, T value) {
    std::vector<std::function<void(const T&)>> waiting;
    {
      std::lock_guard lock(state.mutex);
      state.value.emplace(std::move(value));
      waiting.swap(state.waiting);
    }
    state.changed.notify_all();
    for (auto& f : waiting) f(*state.value);
  }

  std::shared_ptr<State> state_;
};

}  // namespace nv
