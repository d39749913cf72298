// Errors as values. Every operation that can fail at a module boundary returns
// `Result<T>` (or `Status` when there is no value): either the value, or an
// `Error` made of a message addressed to the user and the chain of its causes.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nv {

// What kind of failure an error is, for code that must tell failures apart;
// the message stays for people and is never matched.
enum class ErrorKind {
  kOther,
  kCancelled,  // the request's cancellation stopped the work
  // A request went out, or was about to, and no whole answer came back: an
  // unreachable service, a transport that failed, a body that broke off.
  kSendFailed,
  kRedirectFailed,  // an answer's redirect could not be followed
};

struct Error {
  ErrorKind kind = ErrorKind::kOther;
  std::string message;
  // Underlying causes, outermost first.
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(ErrorKind error_kind, std::string msg) : kind(error_kind), message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> chain)
      : message(std::move(msg)), causes(std::move(chain)) {}

  // Wraps this error under a new message; the old message becomes the first
  // cause, and the kind stays.
  Error context(std::string outer) const {
    Error wrapped(kind, std::move(outer));
    wrapped.causes.push_back(message);
    wrapped.causes.insert(wrapped.causes.end(), causes.begin(), causes.end());
    return wrapped;
  }

  // "message: cause: cause" — the one-line form used inside tool results.
  std::string one_line() const;

  // The multi-line form printed after "Error: " when the program ends on an error:
  // the message, then a blank line, "Caused by:" and one line per cause.
  std::string report() const;

  bool operator==(const Error&) const = default;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  // Moves the error out (the result is left holding an empty error).
  Error take_error() {
    assert(!ok());
    return std::move(std::get<1>(v_));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }
  Error take_error() {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Error make_error(std::string message) {
  return Error(std::move(message));
}

}  // namespace nv
