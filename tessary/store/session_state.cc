/*
 * Implements the in-memory session state. Each method takes only the mutex of the part it touches,
 * so the passphrase, the pending sign-up and the project map never block one another. Every getter
 * returns a copy made under its lock.
 */
#include "tessary/store/session_state.h"

namespace nv::tessary {

Status check_passphrase(const std::optional<std::string>& given) {
  if (!given) return {};
  for (unsigned char c : *given) {
    // Bytes 0x00 to 0x1F other than tab, and 0x7F, are refused; bytes 0x80 and above pass, so
    // multibyte UTF-8 passphrases are accepted.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return make_error(
          "`passphrase` holds a line break or another control character, which cannot be sent. "
          "Ask the user for the passphrase again and pass it without them.");
    }
  }
  return {};
}

std::optional<std::string> SessionState::merge_passphrase(const std::optional<std::string>& given) {
  std::lock_guard lock(passphrase_mutex_);
  // None or an empty string leaves the remembered passphrase alone, so the call returns the last
  // non-empty one given, or none.
  if (given && !given->empty()) passphrase_ = *given;
  return passphrase_;
}

void SessionState::forget_session_passphrase() {
  std::lock_guard lock(passphrase_mutex_);
  passphrase_.reset();
}

void SessionState::set_pending_signup(std::string id, std::string claim_secret) {
  std::lock_guard lock(signup_mutex_);
  pending_signup_ = SignupClaim{std::move(id), std::move(claim_secret)};
}

void SessionState::clear_pending_signup() {
  std::lock_guard lock(signup_mutex_);
  pending_signup_.reset();
}

std::optional<SignupClaim> SessionState::pending_signup() const {
  std::lock_guard lock(signup_mutex_);
  return pending_signup_;
}

void SessionState::remember_project_passphrase(const std::string& project, std::string passphrase) {
  std::lock_guard lock(projects_mutex_);
  // A later call for the same project replaces the earlier passphrase.
  project_passphrases_.insert_or_assign(project, std::move(passphrase));
}

std::optional<std::string> SessionState::project_passphrase(const std::string& project) const {
  std::lock_guard lock(projects_mutex_);
  auto found = project_passphrases_.find(project);
  if (found == project_passphrases_.end()) return std::nullopt;
  return found->second;
}

void SessionState::forget_project_passphrase(const std::string& project) {
  std::lock_guard lock(projects_mutex_);
  project_passphrases_.erase(project);
}

}  // namespace nv::tessary
