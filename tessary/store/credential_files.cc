/*
 * Turns a credential file's accounts into compact JSON and back, and seals that text into the
 * credentials.enc layout. encode_credentials builds the JSON, and parse_credentials reads it
 * strictly from a RawJson tree through pick_fields and the read_* helpers. encrypt_credentials
 * writes the magic, a random salt and a random nonce into a header. It derives an Argon2id key
 * from the password and that salt, then appends the XChaCha20-Poly1305 ciphertext and tag.
 * decrypt_credentials takes the salt and nonce back from the header, opens the text and hands it
 * to parse_credentials.
 */
#include "tessary/store/credential_files.h"

#include <sodium.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "common/atomic_file.h"
#include "common/json.h"
#include "tessary/store/raw_json.h"

namespace nv::tessary {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;     // 32
// The salt begins right after the five magic bytes. With a 16-byte salt and a 24-byte nonce, the
// ciphertext begins at byte 45, so sealing empty text gives a 61-byte file.
constexpr size_t kSaltAt = 5;
constexpr size_t kNonceAt = kSaltAt + kSaltBytes;     // 21
constexpr size_t kCipherAt = kNonceAt + kNonceBytes;  // 45

// Argon2id, version 0x13: 19456 KiB of memory, 2 passes, 1 lane.
constexpr unsigned long long kPasses = 2;
// This is 19,922,944 bytes. The passes, memory and algorithm all feed the key, so changing any of
// them makes every file sealed earlier fail to open with kNotUnlocking.
constexpr size_t kMemoryBytes = 19456u * 1024u;

// Returned both when the authentication tag does not verify and when the file is too short to hold
// a tag.
constexpr const char* kNotUnlocking =
    "TESSARY_VAULT_PASSWORD does not unlock the stored credentials.";

// crypto_pwhash needs a salt of exactly this length, so the header layout and the derivation are
// checked to agree at compile time.
static_assert(kSaltBytes == crypto_pwhash_argon2id_SALTBYTES);

// call_once runs sodium_init a single time even when threads arrive together. A negative result is
// kept, so every later call fails the same way.
Status sodium_ready() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] { result = sodium_init(); });
  if (result < 0) return make_error("the cryptography library could not start");
  return {};
}

// A derived key that is wiped when it goes out of scope.
struct Key {
  unsigned char bytes[kKeyBytes];
  // Wiping in the destructor clears the key on every return path, error returns included.
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

// The same password and salt always give the same 32 bytes, which is how decryption rebuilds the
// key from the salt stored in the header.
Status derive_key(Key& key, std::string_view password, const unsigned char* salt) {
  auto fail = [](std::string why) {
    return make_error("could not derive the encryption key: " + std::move(why));
  };
  if (auto ready = sodium_ready(); !ready.ok()) return fail(ready.error().message);
  if (password.size() > crypto_pwhash_PASSWD_MAX) return fail("the password is too long");
  // errno is cleared so that a failure which sets no errno gets the generic text rather than a
  // stale error.
  errno = 0;
  if (crypto_pwhash(key.bytes, sizeof key.bytes, password.data(), password.size(), salt, kPasses,
                    kMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail(errno != 0 ? system_error_text(errno) : "the key derivation failed");
  }
  return {};
}

// Only reinterprets the view's bytes, so the view must outlive the pointer.
const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Picks out the named fields of a record object; a field given twice is an
// error, names the record does not know are skipped.
template <size_t N>
Status pick_fields(const RawJson& object, const char* const (&names)[N],
                   const RawJson* (&found)[N]) {
  // Unfilled slots stay null, so callers read a null slot as an absent field.
  for (auto& slot : found) slot = nullptr;
  for (const auto& [key, value] : object.members) {
    for (size_t i = 0; i < N; ++i) {
      if (key != names[i]) continue;
      // For example, {"id":"a","id":"b"} fails with "duplicate field `id`".
      if (found[i] != nullptr) return make_error("duplicate field `" + key + "`");
      found[i] = &value;
    }
  }
  return {};
}

// Accepts an unsigned number no larger than `max`. An integer typed as signed passes only when it
// equals zero. Floats, strings, negatives and, for `version`, anything above 4294967295 are
// refused.
Result<uint64_t> read_unsigned(const RawJson& value, uint64_t max, const char* field) {
  if (value.kind == RawJson::Kind::kScalar) {
    if (value.scalar.is_number_unsigned() && value.scalar.get<uint64_t>() <= max) {
      return value.scalar.get<uint64_t>();
    }
    if (value.scalar.is_number_integer() && value.scalar.get<int64_t>() == 0) return uint64_t{0};
  }
  return make_error(std::string("`") + field + "` must be an integer in range");
}

Result<std::optional<std::string>> read_optional_string(const RawJson* value, const char* field) {
  // An absent field and an explicit null both read as none.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return make_error(std::string("`") + field + "` must be a string");
  return std::optional<std::string>(value->scalar.get<std::string>());
}

Result<PendingSignup> read_signup(const RawJson& value) {
  if (!value.is_object()) return make_error("a sign-up must be an object");
  static const char* const kNames[] = {"id", "claim_secret", "address", "created_at"};
  const RawJson* found[4];
  if (auto picked = pick_fields(value, kNames, found); !picked.ok()) return picked.error();
  PendingSignup signup;
  // Both required strings are checked before either is read, so get<std::string> only ever runs on
  // a string.
  for (int i : {0, 1}) {
    if (found[i] == nullptr) return make_error(std::string("missing field `") + kNames[i] + "`");
    if (!found[i]->is_string())
      return make_error(std::string("`") + kNames[i] + "` must be a string");
  }
  signup.id = found[0]->scalar.get<std::string>();
  signup.claim_secret = found[1]->scalar.get<std::string>();
  auto address = read_optional_string(found[2], "address");
  if (!address.ok()) return address.error();
  signup.address = std::move(address.value());
  // `address` may be missing, but `created_at` may not.
  if (found[3] == nullptr) return make_error("missing field `created_at`");
  auto created = read_unsigned(*found[3], std::numeric_limits<uint64_t>::max(), "created_at");
  if (!created.ok()) return created.error();
  signup.created_at = *created;
  return signup;
}

Result<Account> read_account(const RawJson& value) {
  if (!value.is_object()) return make_error("an account must be an object");
  static const char* const kNames[] = {"api_key", "signup"};
  const RawJson* found[2];
  if (auto picked = pick_fields(value, kNames, found); !picked.ok()) return picked.error();
  Account account;
  auto key = read_optional_string(found[0], "api_key");
  if (!key.ok()) return key.error();
  account.api_key = std::move(key.value());
  // A null `signup` reads the same as an absent one, just as read_optional_string treats a null
  // key.
  if (found[1] != nullptr && !found[1]->is_null()) {
    auto signup = read_signup(*found[1]);
    if (!signup.ok()) return signup.error();
    account.signup = std::move(signup.value());
  }
  return account;
}

}  // namespace

std::string encode_credentials(const Contents& contents) {
  Json accounts = Json::object();
  // The map iterates in byte order of the base URL, so the same Contents always gives the same
  // text.
  for (const auto& [base_url, account] : contents.accounts) {
    Json entry = Json::object();
    if (account.api_key) entry["api_key"] = *account.api_key;
    if (account.signup) {
      const PendingSignup& signup = *account.signup;
      Json record = Json::object();
      record["id"] = signup.id;
      record["claim_secret"] = signup.claim_secret;
      record["address"] = signup.address ? Json(*signup.address) : Json();
      record["created_at"] = signup.created_at;
      entry["signup"] = std::move(record);
    }
    accounts[base_url] = std::move(entry);
  }
  Json root = Json::object();
  root["version"] = contents.version;
  root["accounts"] = std::move(accounts);
  return to_compact(root);
}

Result<Contents> parse_credentials(std::string_view bytes) {
  auto parsed = parse_raw_json(bytes);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return make_error("the credentials must be an object");
  static const char* const kNames[] = {"version", "accounts"};
  const RawJson* found[2];
  // Both top-level fields are optional, so "{}" reads as version 0 with no accounts.
  if (auto picked = pick_fields(*parsed, kNames, found); !picked.ok()) return picked.error();
  Contents contents;
  if (found[0] != nullptr) {
    auto version = read_unsigned(*found[0], std::numeric_limits<uint32_t>::max(), "version");
    if (!version.ok()) return version.error();
    contents.version = static_cast<uint32_t>(*version);
  }
  if (found[1] != nullptr) {
    if (!found[1]->is_object()) return make_error("`accounts` must be an object");
    // Account names are not checked with pick_fields, so a repeated base URL is accepted.
    for (const auto& [base_url, value] : found[1]->members) {
      auto account = read_account(value);
      if (!account.ok()) return account.error();
      contents.accounts.insert_or_assign(base_url, std::move(account.value()));  // later wins
    }
  }
  return contents;
}

Result<std::string> encrypt_credentials(std::string_view json_text, std::string_view password) {
  if (auto ready = sodium_ready(); !ready.ok()) {
    return make_error("could not derive the encryption key: " + ready.error().message);
  }
  // The header is filled and the key derived before the buffer grows. A derivation failure
  // therefore returns before any ciphertext space is made.
  std::string out(kCipherAt, '\0');
  out.replace(0, kCredentialsMagic.size(), kCredentialsMagic);
  auto* header = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(header + kSaltAt, kSaltBytes);
  randombytes_buf(header + kNonceAt, kNonceBytes);

  Key key;
  if (auto derived = derive_key(key, password, header + kSaltAt); !derived.ok()) {
    return derived.error();
  }
  if (json_text.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return make_error("could not encrypt the credentials");
  }
  out.resize(kCipherAt + json_text.size() + kTagBytes);
  // The resize may reallocate, so the pointer into the buffer must be taken again.
  header = reinterpret_cast<unsigned char*>(out.data());
  unsigned long long sealed = 0;
  // The magic is passed as associated data, so altering those bytes in the file makes the tag
  // check fail.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(header + kCipherAt, &sealed, bytes_of(json_text),
                                                 json_text.size(), bytes_of(kCredentialsMagic),
                                                 kCredentialsMagic.size(), nullptr,
                                                 header + kNonceAt, key.bytes) != 0) {
    return make_error("could not encrypt the credentials");
  }
  // Keeps exactly the text length plus the 16-byte tag.
  out.resize(kCipherAt + sealed);
  return out;
}

Result<Contents> decrypt_credentials(std::string_view bytes, std::string_view password) {
  // A file must be longer than 45 bytes, which means at least one byte past the header, and must
  // start with the magic.
  if (bytes.size() <= kCipherAt || bytes.substr(0, kCredentialsMagic.size()) != kCredentialsMagic) {
    return make_error("The stored credentials are not in a format this version understands.");
  }
  Key key;
  // The key is derived before the tag-length check, so a 46-to-60-byte file still costs a full
  // derivation.
  if (auto derived = derive_key(key, password, bytes_of(bytes) + kSaltAt); !derived.ok()) {
    return derived.error();
  }
  if (bytes.size() < kCipherAt + kTagBytes) return make_error(kNotUnlocking);
  std::string plain(bytes.size() - kCipherAt - kTagBytes, '\0');
  unsigned long long opened = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &opened, nullptr,
          bytes_of(bytes) + kCipherAt, bytes.size() - kCipherAt, bytes_of(kCredentialsMagic),
          kCredentialsMagic.size(), bytes_of(bytes) + kNonceAt, key.bytes) != 0) {
    return make_error(kNotUnlocking);
  }
  plain.resize(opened);
  auto contents = parse_credentials(plain);
  // The buffer is wiped whether or not parsing succeeded.
  sodium_memzero(plain.data(), plain.size());  // it holds the API key in the clear
  // The parser's detailed message is replaced with this fixed text shown to users.
  if (!contents.ok()) return make_error("The stored credentials could not be read.");
  return contents;
}

}  // namespace nv::tessary
