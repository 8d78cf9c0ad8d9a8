/*
 * Hashes the verifier and encodes the 32 raw digest bytes, not their hex text, which gives 43
 * characters.
 */
#include "util/pkce.h"

#include <openssl/sha.h>

#include "util/base64.h"

namespace rovedizi::util {

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The length is passed explicitly because a digest may contain zero bytes.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace rovedizi::util
