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

// The X25519 product of `private_key` (clamped by the function) and the base point.
Key32 x25519_public(const Key32& private_key);
// The shared secret; nothing when the peer's key gives the all-zero result.
std::optional<Key32> x25519(const Key32& private_key, const Key32& peer_public);

namespace noise {
// BLAKE2s-256, unkeyed, over the parts as if concatenated.
Key32 hash_parts(std::initializer_list<std::string_view> parts);
}  // namespace noise

Key32 hmac_blake2s(const Key32& key, std::initializer_list<std::string_view> parts);

// Appends the ciphertext and its 16-byte tag to `out`; false when the cipher fails.
bool chacha_seal(const Key32& key, std::uint64_t nonce, std::string_view ad,
                 std::string_view plaintext, std::string& out);
// Appends the plaintext to `out`; false when the tag does not verify.
bool chacha_open(const Key32& key, std::uint64_t nonce, std::string_view ad,
                 std::string_view ciphertext, std::string& out);

}  // namespace rovedizi::remote_link
