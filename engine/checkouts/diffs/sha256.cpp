/*
 * Feeds bytes into an OpenSSL digest context set up by the constructor, then turns the finished
 * digest into text; sha256_hex does all this for one buffer.
 */
#include "engine/checkouts/diffs/sha256.h"

#include <openssl/evp.h>

#include "util/hex.h"

namespace rovedizi::diff_sync {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // size becomes 32 for SHA-256, so the unused rest of the buffer is not encoded.
  EVP_DigestFinal_ex(state_->ctx, digest, &size);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.hex();
}

}  // namespace rovedizi::diff_sync
