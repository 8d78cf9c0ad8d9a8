// Ed25519 runner keys for tests: PKCS#8 version 2 documents built byte by byte (OpenSSL writes
// only version 1), in either encoding of the public key.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace rovedizi::auth::testing {

struct RunnerKeyPair {
  std::string seed;
  std::string public_key;
};

// Seed and public key are each 32 raw bytes, so both strings are sized before OpenSSL writes into
// them. `size` goes in as the buffer's capacity and comes back as the bytes written, so it is set
// to 32 again before the second call.
inline RunnerKeyPair new_runner_key_pair() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  RunnerKeyPair out{std::string(32, '\0'), std::string(32, '\0')};
  std::size_t size = 32;
  EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(out.seed.data()), &size);
  size = 32;
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.public_key.data()), &size);
  EVP_PKEY_free(key);
  return out;
}

enum class PublicKeyForm { Implicit, Constructed };

// version 1 (no public key) when `version` is 0.
inline std::string pkcs8_document(const RunnerKeyPair& pair, PublicKeyForm form, int version = 1) {
  using namespace std::string_literals;
  // The `s` suffix keeps a NUL byte in a literal, which a plain C string would end at. This body
  // is 3 + 7 + 4 + 32 = 46 bytes.
  std::string body = "\x02\x01"s + static_cast<char>(version) + "\x30\x05\x06\x03\x2b\x65\x70"s +
                     "\x04\x22\x04\x20"s + pair.seed;
  if (version == 1) {
    const std::string bits = "\x00"s + pair.public_key;
    if (form == PublicKeyForm::Implicit) {
      body += "\x81\x21"s + bits;
    } else {
      body += "\xa1\x23\x03\x21"s + bits;
    }
  }
  // One length byte is enough because the body stays below 128: 46 bytes without the public key,
  // 81 with the implicit form and 83 with the constructed one.
  return "\x30"s + static_cast<char>(body.size()) + body;
}

// Whether `signature` (the raw 64 bytes) signs `message` for `public_key`.
inline bool verifies(const std::string& public_key, const std::string& message,
                     const std::string& signature) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the message is passed in one call.
  // Comparing with 1 counts a mismatch and an OpenSSL error alike as not verified.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace rovedizi::auth::testing
