/*
 * Checks the credentials format end to end: encode_credentials writes compact JSON with a fixed
 * key order, parse_credentials reads hand-written JSON strictly, and encrypt_credentials and
 * decrypt_credentials seal that JSON under a password. The sealed layout is a five-byte magic, a
 * 16-byte salt, a 24-byte nonce, then the XChaCha20-Poly1305 ciphertext with its 16-byte tag, so a
 * sealed file is 61 bytes longer than its JSON. The layout tests call libsodium directly, so
 * changing the layout or the key derivation parameters breaks them even if encrypt and decrypt
 * still agree with each other.
 */
#include "tessary/store/credential_files.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace nv::tessary {
namespace {

// Covers what encoding must handle: accounts inserted out of order, an empty account, an address
// both absent and present, a created_at of zero, a key with bytes above 0x7F, and an API key
// holding a quote, a backslash and control characters.
Contents sample() {
  Contents contents;
  contents.version = 1;
  contents.accounts["https://b.example/api"] =
      Account{"K", PendingSignup{"I", "S", std::nullopt, 17}};
  contents.accounts["https://a.example/api"] = Account{};
  contents.accounts["https://\xc3\xa9.example"] =
      Account{"k\"\\\x01\n\t", PendingSignup{"i", "s", "bc1q", 0}};
  return contents;
}

TEST(EncodeCredentials, CompactWithFixedKeyOrderAndByteOrderedAccounts) {
  EXPECT_EQ(
      encode_credentials(sample()),
      R"({"version":1,"accounts":{"https://a.example/api":{},)"
      R"("https://b.example/api":{"api_key":"K","signup":{"id":"I","claim_secret":"S","address":null,"created_at":17}},)"
      "\"https://\xc3\xa9.example\":{\"api_key\":\"k\\\"\\\\\\u0001\\n\\t\","
      R"("signup":{"id":"i","claim_secret":"s","address":"bc1q","created_at":0}}}})");
  // Default contents still write both members.
  EXPECT_EQ(encode_credentials(Contents{}), R"({"version":0,"accounts":{}})");
}

TEST(ParseCredentials, ReadsAFileWrittenByHand) {
  const char* text =
      "\n {\n"
      "  \"future\": {\"version\": \"x\", \"version\": 2},\n"
      "  \"version\": 7,\n"
      "  \"accounts\": {\n"
      "    \"https://z.example\": {\"api_key\": null, \"signup\": null, \"note\": 1},\n"
      "    \"https://b.example/api\": {\"api_key\": \"old\"},\n"
      "    \"https://b.example/api\": {\"api_key\": \"K\", \"signup\": {\"created_at\": 17,\n"
      "        \"claim_secret\": \"S\", \"id\": \"I\", \"extra\": [1, {\"id\": 2}]}},\n"
      "    \"https://a.example/api\": {\"signup\": {\"id\": \"i\", \"claim_secret\": \"s\",\n"
      "        \"address\": \"bc1q\", \"created_at\": 18446744073709551615}}\n"
      "  }\n"
      "} \t\r\n";
  // The parse must skip unknown members whole, even the `future` object that repeats a key inside
  // it. It reads null api_key and signup as absent, keeps the later of two entries for the same
  // account URL, and accepts created_at across the full unsigned 64-bit range.
  auto parsed = parse_credentials(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  Contents expected;
  expected.version = 7;
  expected.accounts["https://z.example"] = Account{};
  expected.accounts["https://b.example/api"] =
      Account{"K", PendingSignup{"I", "S", std::nullopt, 17}};
  expected.accounts["https://a.example/api"] =
      Account{std::nullopt, PendingSignup{"i", "s", "bc1q", 18446744073709551615u}};
  EXPECT_EQ(*parsed, expected);
  // Unknown members are gone once written back.
  EXPECT_EQ(encode_credentials(*parsed).find("extra"), std::string::npos);
  // An empty object parses, and the encoded sample parses back to the same contents.
  EXPECT_TRUE(parse_credentials("{}").ok());
  EXPECT_EQ(parse_credentials(encode_credentials(sample())).value(), sample());
}

TEST(ParseCredentials, RefusesWhatTheFormDoesNotAllow) {
  // Refused inputs are leading bytes before the object, trailing text, a non-object, and any
  // repeated member name. Also refused are a version that is negative, fractional, in exponent
  // form, quoted, null or one past the largest 32-bit unsigned value, and accounts that are null
  // or not objects. So are a wrong member type, a signup missing id, claim_secret or created_at,
  // and a created_at that is negative or fractional.
  for (const char* text : {
           "\xef\xbb\xbf{}",
           "{} x",
           "[]",
           "{\"version\":1,\"version\":1}",
           "{\"accounts\":{},\"accounts\":{}}",
           "{\"version\":-1}",
           "{\"version\":1.0}",
           "{\"version\":1e2}",
           "{\"version\":\"1\"}",
           "{\"version\":null}",
           "{\"version\":4294967296}",
           "{\"accounts\":null}",
           "{\"accounts\":[]}",
           "{\"accounts\":{\"u\":5}}",
           "{\"accounts\":{\"u\":{\"api_key\":5}}}",
           "{\"accounts\":{\"u\":{\"api_key\":\"a\",\"api_key\":\"b\"}}}",
           "{\"accounts\":{\"u\":{\"signup\":null,\"signup\":null}}}",
           "{\"accounts\":{\"u\":{\"signup\":{\"claim_secret\":\"s\",\"created_at\":1}}}}",
           "{\"accounts\":{\"u\":{\"signup\":{\"id\":\"i\",\"created_at\":1}}}}",
           "{\"accounts\":{\"u\":{\"signup\":{\"id\":\"i\",\"claim_secret\":\"s\"}}}}",
           "{\"accounts\":{\"u\":{\"signup\":{\"id\":\"i\",\"claim_secret\":\"s\",\"created_at\":-"
           "1}}}}",
           "{\"accounts\":{\"u\":{\"signup\":{\"id\":\"i\",\"claim_secret\":\"s\",\"created_at\":1."
           "5}}}}",
           "{\"accounts\":{\"u\":{\"signup\":{\"id\":\"i\",\"claim_secret\":\"s\",\"created_at\":1,"
           "\"address\":5}}}}",
           "{\"accounts\":{\"u\":{\"signup\":{\"id\":\"i\",\"id\":\"j\",\"claim_secret\":\"s\","
           "\"created_at\":1}}}}",
           "{\"accounts\":{\"u\":{\"signup\":{\"id\":7,\"claim_secret\":\"s\",\"created_at\":1}}}}",
       }) {
    EXPECT_FALSE(parse_credentials(text).ok()) << text;
  }
}

// The file layout read back with libsodium alone, from the published parameters.
std::string open_with_libsodium(const std::string& file, const std::string& password) {
  // Derives the key from the 16 salt bytes after the magic with opslimit 2 and a memlimit of 19456
  // KiB. It then decrypts from offset 45 with the 24-byte nonce at offset 21 and the magic as
  // associated data.
  EXPECT_GE(sodium_init(), 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  unsigned char key[32];
  EXPECT_EQ(crypto_pwhash(key, sizeof key, password.data(), password.size(), bytes + 5, 2,
                          19456 * 1024, crypto_pwhash_ALG_ARGON2ID13),
            0);
  // The plaintext is the file minus the 45 header bytes and the 16-byte tag.
  std::string plain(file.size() - 61, '\0');
  unsigned long long length = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr, bytes + 45,
      file.size() - 45, reinterpret_cast<const unsigned char*>("TMCP1"), 5, bytes + 21, key);
  EXPECT_EQ(rc, 0);
  plain.resize(length);
  return plain;
}

TEST(EncryptCredentials, LayoutOpensWithLibsodiumDirectly) {
  std::string json = encode_credentials(sample());
  auto sealed = encrypt_credentials(json, "pass word");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message;
  ASSERT_EQ(sealed->size(), 61 + json.size());
  EXPECT_EQ(sealed->substr(0, 5), "TMCP1");
  EXPECT_EQ(open_with_libsodium(*sealed, "pass word"), json);
  EXPECT_EQ(decrypt_credentials(*sealed, "pass word").value(), sample());

  auto again = encrypt_credentials(json, "pass word");
  ASSERT_TRUE(again.ok());
  // A second seal of the same JSON must differ in salt, nonce, ciphertext and tag, which holds
  // only if salt and nonce are fresh per call. Both seals still open.
  for (auto [at, length] :
       {std::pair<size_t, size_t>{5, 16}, {21, 24}, {45, json.size()}, {45 + json.size(), 16}}) {
    EXPECT_NE(sealed->substr(at, length), again->substr(at, length)) << at;
  }
  EXPECT_EQ(decrypt_credentials(*again, "pass word").value(), sample());
}

TEST(DecryptCredentials, ReadsAFileSealedByHand) {
  ASSERT_GE(sodium_init(), 0);
  std::string json = R"({"version":3,"accounts":{"u":{"api_key":"hand"}}})";
  // Magic, 16 salt bytes and 24 nonce bytes, fixed so the test controls every input to the
  // derivation and the seal.
  std::string file = "TMCP1" + std::string(16, 's') + std::string(24, 'n');
  unsigned char key[32];
  ASSERT_EQ(crypto_pwhash(key, sizeof key, "pw", 2,
                          reinterpret_cast<const unsigned char*>(file.data() + 5), 2, 19456 * 1024,
                          crypto_pwhash_ALG_ARGON2ID13),
            0);
  std::string sealed(json.size() + 16, '\0');
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(sealed.data()), &length,
      reinterpret_cast<const unsigned char*>(json.data()), json.size(),
      reinterpret_cast<const unsigned char*>("TMCP1"), 5, nullptr,
      reinterpret_cast<const unsigned char*>(file.data() + 21), key);
  file += sealed;
  auto contents = decrypt_credentials(file, "pw");
  ASSERT_TRUE(contents.ok()) << contents.error().message;
  EXPECT_EQ(contents->version, 3u);
  EXPECT_EQ(contents->accounts.at("u").api_key, "hand");
}

TEST(DecryptCredentials, ErrorTextsInTheirOrder) {
  const std::string format = "The stored credentials are not in a format this version understands.";
  const std::string locked = "TESSARY_VAULT_PASSWORD does not unlock the stored credentials.";
  auto text = [](const Result<Contents>& result) {
    return result.ok() ? "ok" : result.error().message;
  };

  // Magic plus 40 bytes is exactly the header with nothing after it, which is a format error. One
  // byte more passes the format check and fails authentication, which is reported as the wrong
  // password.
  EXPECT_EQ(text(decrypt_credentials("TMCP1" + std::string(40, 'x'), "pw")), format);
  EXPECT_EQ(text(decrypt_credentials("TMCP1" + std::string(41, 'x'), "pw")), locked);
  // An unknown magic or an empty file is a format error whatever its length.
  EXPECT_EQ(text(decrypt_credentials("TMCP2" + std::string(100, 'x'), "pw")), format);
  EXPECT_EQ(text(decrypt_credentials("", "pw")), format);

  auto sealed = encrypt_credentials(R"({"version":1,"accounts":{}})", "right").value();
  EXPECT_EQ(text(decrypt_credentials(sealed, "wrong")), locked);
  // Flipping one bit in the salt, the nonce, the ciphertext or the tag fails authentication and
  // reads as the wrong password. A changed magic at offset 4 is caught first, as a format error.
  for (size_t at : {size_t{5}, size_t{20}, size_t{21}, size_t{44}, size_t{45}, sealed.size() - 1}) {
    std::string changed = sealed;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    EXPECT_EQ(text(decrypt_credentials(changed, "right")), locked) << at;
  }
  std::string changed_magic = sealed;
  changed_magic[4] = '2';
  EXPECT_EQ(text(decrypt_credentials(changed_magic, "right")), format);

  // An empty plaintext seals to 61 bytes and opens, but the empty text is not valid JSON, which
  // gives the third message.
  auto empty = encrypt_credentials("", "right").value();
  ASSERT_EQ(empty.size(), 61u);
  EXPECT_EQ(text(decrypt_credentials(empty, "right")), "The stored credentials could not be read.");
}

}  // namespace
}  // namespace nv::tessary
