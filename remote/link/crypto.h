#pragma once

// The primitives of the link on OpenSSL: X25519, BLAKE2s-256 and its HMAC, ChaCha20-Poly1305
// with Noise's nonce (four zero bytes, then the 64-bit counter little-endian). Pure and
// thread-safe.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::remote_link {

using Key32 = std::array<unsigned char, 32>;

std::string_view as_view(const Key32& key);
std::optional<Key32> key_from(std::string_view bytes);

// A private key imported once, for repeated exchanges (importing derives the public key, which
// costs as much as one exchange).
class X25519Key {
 public:
  explicit X25519Key(const Key32& private_key);
  ~X25519Key();
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;
  const Key32& public_key() const { return public_; }
  std::optional<Key32> dh(const Key32& peer_public) const;

 private:
  void* pkey_ = nullptr;  // EVP_PKEY
  Key32 public_{};
};

// The X25519 product of `private_key` (clamped by the function) and the base point.
Key32 x25519_public(const Key32& private_key);

namespace noise {
// BLAKE2s-256, unkeyed, over the parts as if concatenated.
Key32 hash_parts(std::initializer_list<std::string_view> parts);
}  // namespace noise

Key32 hmac_blake2s(const Key32& key, std::initializer_list<std::string_view> parts);

// Appends the ciphertext and its 16-byte tag to `out`; false when the cipher fails.
bool chacha_seal(const Key32& key, std::uint64_t nonce, std::string_view ad,
                 std::string_view plaintext, std::string& out);
// Encrypts `head` and then `rest` as one plaintext into `out` (1 + rest.size() bytes), the
// 16-byte tag after them.
bool chacha_seal_split(const Key32& key, std::uint64_t nonce, char head, std::string_view rest,
                       char* out);
// Decrypts `ciphertext` (its tag last) into `head` (its first byte) and `rest` (the others);
// false when the tag does not verify, and then what was written means nothing.
bool chacha_open_split(const Key32& key, std::uint64_t nonce, std::string_view ciphertext,
                       char* head, char* rest);
// Appends the plaintext to `out`; false when the tag does not verify.
bool chacha_open(const Key32& key, std::uint64_t nonce, std::string_view ad,
                 std::string_view ciphertext, std::string& out);

}  // namespace rovedizi::remote_link
