// Per-process memory of the Tessary tools: the last passphrase a call gave,
// a pay-first sign-up waiting for payment, and each project's passphrase.
// Nothing here is written to disk; each part has its own lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"

namespace nv::tessary {

// A pay-first sign-up as the session keeps it: its ID and claim secret.
struct SignupClaim {
  std::string id;
  std::string claim_secret;
  bool operator==(const SignupClaim&) const = default;
};

// A passphrase travels in a request header, where a line break or any other
// control character (tab aside) can never go. Refuses such a `passphrase`
// argument, to be checked before it is remembered or sent; the error names
// the argument, never its value.
Status check_passphrase(const std::optional<std::string>& given);

class SessionState {
 public:
  SessionState() = default;
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // A given non-empty passphrase (blanks count) replaces the remembered one;
  // returns what is remembered afterwards.
  std::optional<std::string> merge_passphrase(const std::optional<std::string>& given);
  void forget_session_passphrase();

  void set_pending_signup(std::string id, std::string claim_secret);
  void clear_pending_signup();
  std::optional<SignupClaim> pending_signup() const;

  void remember_project_passphrase(const std::string& project, std::string passphrase);
  std::optional<std::string> project_passphrase(const std::string& project) const;
  void forget_project_passphrase(const std::string& project);

 private:
  mutable std::mutex passphrase_mutex_;
  std::optional<std::string> passphrase_;
  mutable std::mutex signup_mutex_;
  std::optional<SignupClaim> pending_signup_;
  mutable std::mutex projects_mutex_;
  std::map<std::string, std::string> project_passphrases_;
};

}  // namespace nv::tessary
