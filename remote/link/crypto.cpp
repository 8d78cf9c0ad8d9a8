/*
 * Wraps OpenSSL's key exchange, hash and authenticated cipher behind functions that take and
 * return plain byte arrays and strings. Algorithms are fetched once per process, while digest and
 * cipher contexts are kept per thread and started afresh for each message. A context pointer from
 * the helpers is therefore shared by later calls on the same thread: one hash, or one message in a
 * given direction, must be finished before the next begins. The seal and open functions get their
 * keyed context from one helper and differ in associated data and in where the output goes.
 */
#include "remote/link/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>

namespace rovedizi::remote_link {
namespace {

// These deleters let unique_ptr release OpenSSL handles on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PctxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// For n = 258 (0x0102) the twelve bytes are 00 00 00 00 02 01 00 00 00 00 00 00. Shifting instead
// of copying the integer gives the same bytes on any byte order.
void nonce_bytes(std::uint64_t n, unsigned char out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(n >> (8 * i));
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The algorithms are fetched once: naming them at every init makes OpenSSL look them up in its
// provider store under a lock, which costs more than hashing a handshake's few bytes.
const EVP_MD* blake2s() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// hash_parts and hmac_blake2s share this context, so neither may call the other between its init
// and its final step.
EVP_MD_CTX* digest_context() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// One context per thread and direction, set to the cipher once; each message only sets its key
// and nonce, which keeps the provider's context instead of making a new one.
EVP_CIPHER_CTX* cipher_context(bool encrypt) {
  auto make = [encrypt] {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    // Sets only the cipher and direction; the null key and nonce are supplied later by keyed.
    if (ctx && EVP_CipherInit_ex(ctx.get(), chacha20_poly1305(), nullptr, nullptr, nullptr,
                                 encrypt ? 1 : 0) != 1) {
      // A context without its cipher is useless, so it becomes null, the one failure sign that
      // keyed tests for.
      ctx.reset();
    }
    return ctx;
  };
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherFree> sealing = make();
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherFree> opening = make();
  return encrypt ? sealing.get() : opening.get();
}

// The context of one direction keyed for one message; null when the cipher is unavailable.
EVP_CIPHER_CTX* keyed(bool encrypt, const Key32& key, std::uint64_t nonce) {
  EVP_CIPHER_CTX* ctx = cipher_context(encrypt);
  if (!ctx) return nullptr;
  unsigned char iv[12];
  nonce_bytes(nonce, iv);
  // The null cipher argument keeps the one already set. A new key and nonce also restart the
  // context, so nothing is left over from an earlier message that failed halfway.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

// The view borrows the key's bytes and must not outlive it.
std::string_view as_view(const Key32& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

std::optional<Key32> key_from(std::string_view b) {
  if (b.size() != 32) return std::nullopt;
  Key32 key;
  std::memcpy(key.data(), b.data(), 32);
  return key;
}

X25519Key::X25519Key(const Key32& private_key)
    : pkey_(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(), 32)) {
  // In and out parameter: it passes the buffer's capacity and receives the length written. If the
  // import failed, pkey_ is null, this step is skipped and dh returns nullopt.
  std::size_t len = 32;
  if (pkey_) EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), public_.data(), &len);
}

X25519Key::~X25519Key() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
}

std::optional<Key32> X25519Key::dh(const Key32& peer_public) const {
  if (!pkey_) return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public.data(), 32));
  if (!peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PctxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY*>(pkey_), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  Key32 out{};
  std::size_t len = 32;
  // OpenSSL fails the derivation when the shared secret is all zero, as it is for a peer point of
  // small order, so such a key ends in nullopt instead of a predictable secret.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) return std::nullopt;
  return out;
}

Key32 x25519_public(const Key32& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(), 32));
  Key32 out{};
  std::size_t len = 32;
  if (pkey) EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len);
  return out;
}

namespace noise {
// No separators or lengths go between the parts: {"ab", "c"} and {"a", "bc"} give the same hash,
// so a caller who needs to tell them apart must encode the boundary itself.
Key32 hash_parts(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = digest_context();
  EVP_DigestInit_ex2(ctx, blake2s(), nullptr);
  for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  Key32 out{};
  unsigned int len = 32;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return out;
}
}  // namespace noise

Key32 hmac_blake2s(const Key32& key, std::initializer_list<std::string_view> parts) {
  // HMAC by hand over BLAKE2s's 64-byte block: OpenSSL's HMAC of BLAKE2s does the same, but
  // this keeps the per-call cost to two digests.
  unsigned char ipad[64];
  unsigned char opad[64];
  for (int i = 0; i < 64; ++i) {
    // HMAC pads a short key with zeros to the block size, so bytes 32 to 63 of the pads are plain
    // 0x36 and 0x5c.
    const unsigned char k = i < 32 ? key[static_cast<std::size_t>(i)] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  EVP_MD_CTX* ctx = digest_context();
  EVP_DigestInit_ex2(ctx, blake2s(), nullptr);
  EVP_DigestUpdate(ctx, ipad, 64);
  for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  unsigned char inner[32];
  unsigned int len = 32;
  EVP_DigestFinal_ex(ctx, inner, &len);
  // Restarts the same context for the outer digest, which is possible because the inner result has
  // already been copied out to `inner`.
  EVP_DigestInit_ex2(ctx, blake2s(), nullptr);
  EVP_DigestUpdate(ctx, opad, 64);
  EVP_DigestUpdate(ctx, inner, 32);
  Key32 out{};
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return out;
}

// A nonce must never be used twice with the same key, or the two ciphertexts reveal how their
// plaintexts differ; the caller keeps the counter.
bool chacha_seal(const Key32& key, std::uint64_t nonce, std::string_view ad,
                 std::string_view plaintext, std::string& out) {
  EVP_CIPHER_CTX* ctx = keyed(true, key, nonce);
  if (!ctx) return false;
  int len = 0;
  // Associated data goes in with a null output, before the plaintext: it is authenticated but not
  // encrypted. Skipping an empty one gives the same tag.
  if (!ad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, bytes(ad), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  const std::size_t start = out.size();
  // With 10 bytes already in `out` and a 5-byte plaintext the size becomes 31: ciphertext at 10 to
  // 14, tag at 15 to 30. The resize may move the buffer, so `dst` is taken afterwards and neither
  // input may be a view into `out`.
  out.resize(start + plaintext.size() + 16);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx, dst, &len, bytes(plaintext),
                                              static_cast<int>(plaintext.size())) != 1) {
    out.resize(start);
    return false;
  }
  int tail = 0;
  // The tag exists only after the final step, which itself writes no bytes for this stream cipher,
  // so the tag goes right behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx, dst + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, dst + plaintext.size()) != 1) {
    out.resize(start);
    return false;
  }
  return true;
}

// The caller provides rest.size() + 17 bytes. The result equals chacha_seal over the joined
// plaintext with empty associated data, but needs no joined copy.
bool chacha_seal_split(const Key32& key, std::uint64_t nonce, char head, std::string_view rest,
                       char* out) {
  EVP_CIPHER_CTX* ctx = keyed(true, key, nonce);
  if (!ctx) return false;
  auto* dst = reinterpret_cast<unsigned char*>(out);
  const auto h = static_cast<unsigned char>(head);
  int len = 0;
  if (EVP_EncryptUpdate(ctx, dst, &len, &h, 1) != 1) return false;
  if (!rest.empty() &&
      EVP_EncryptUpdate(ctx, dst + 1, &len, bytes(rest), static_cast<int>(rest.size())) != 1) {
    return false;
  }
  int tail = 0;
  return EVP_EncryptFinal_ex(ctx, dst + 1 + rest.size(), &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, dst + 1 + rest.size()) == 1;
}

bool chacha_open_split(const Key32& key, std::uint64_t nonce, std::string_view ciphertext,
                       char* head, char* rest) {
  // The least is one byte for `head` plus the 16-byte tag.
  if (ciphertext.size() < 17) return false;
  EVP_CIPHER_CTX* ctx = keyed(false, key, nonce);
  if (!ctx) return false;
  const std::size_t body = ciphertext.size() - 16;
  int len = 0;
  if (EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(head), &len, bytes(ciphertext), 1) !=
      1) {
    return false;
  }
  // A 20-byte ciphertext has a body of 4: one byte went to `head` and 3 go to `rest`. With a body
  // of 1, `rest` is not touched.
  if (body > 1 && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(rest), &len,
                                    bytes(ciphertext) + 1, static_cast<int>(body - 1)) != 1) {
    return false;
  }
  unsigned char tag[16];
  std::memcpy(tag, ciphertext.data() + body, 16);
  int tail = 0;
  unsigned char final_block[16];
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx, final_block, &tail) == 1;
}

bool chacha_open(const Key32& key, std::uint64_t nonce, std::string_view ad,
                 std::string_view ciphertext, std::string& out) {
  // A bare tag is enough here: it is a sealed empty plaintext, whose tag is still verified.
  if (ciphertext.size() < 16) return false;
  EVP_CIPHER_CTX* ctx = keyed(false, key, nonce);
  if (!ctx) return false;
  int len = 0;
  if (!ad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, bytes(ad), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  const std::size_t body = ciphertext.size() - 16;
  const std::size_t start = out.size();
  out.resize(start + body);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  unsigned char tag[16];
  std::memcpy(tag, ciphertext.data() + body, 16);
  if (body > 0 &&
      EVP_DecryptUpdate(ctx, dst, &len, bytes(ciphertext), static_cast<int>(body)) != 1) {
    out.resize(start);
    return false;
  }
  int tail = 0;
  // The expected tag has to be set before the final step, because that step does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, dst + body, &tail) != 1) {
    // Cuts off the plaintext already decrypted, so unverified bytes never reach the caller and
    // `out` is as long as before.
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace rovedizi::remote_link
