// The two forms of the credential file: credentials.json (compact JSON of the
// stored accounts) and credentials.enc (the same text sealed with
// XChaCha20-Poly1305 under an Argon2id key from TESSARY_VAULT_PASSWORD).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace nv::tessary {

// A pay-first sign-up waiting for its payment.
struct PendingSignup {
  std::string id;
  std::string claim_secret;
  std::optional<std::string> address;
  uint64_t created_at = 0;  // seconds since the Unix epoch
  bool operator==(const PendingSignup&) const = default;
};

// What is stored for one Tessary base URL.
struct Account {
  std::optional<std::string> api_key;
  std::optional<PendingSignup> signup;
  bool operator==(const Account&) const = default;
};

// The whole content of a credential file; accounts by base URL, byte order.
struct Contents {
  uint32_t version = 0;
  std::map<std::string, Account> accounts;
  bool operator==(const Contents&) const = default;
};

// "TMCP1" ‖ salt(16) ‖ nonce(24) ‖ ciphertext ‖ tag(16).
inline constexpr std::string_view kCredentialsMagic = "TMCP1";

// The compact JSON text: {"version":N,"accounts":{...}}, absent key and
// sign-up left out, a missing address written as null.
std::string encode_credentials(const Contents& contents);

// The strict reader of that text (unknown members skipped, a repeated field
// of a record refused, integer ranges checked). Its message is not shown to users.
Result<Contents> parse_credentials(std::string_view bytes);

// Seals the JSON text with fresh salt and nonce. Errors: "could not derive the
// encryption key: {error}", "could not encrypt the credentials".
Result<std::string> encrypt_credentials(std::string_view json_text, std::string_view password);

// Opens credentials.enc and reads its accounts; the error texts are the ones
// users see.
Result<Contents> decrypt_credentials(std::string_view bytes, std::string_view password);

}  // namespace nv::tessary
