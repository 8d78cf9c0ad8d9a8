/*
 * Hashes bytes with OpenSSL's one-shot digest call; the hexadecimal form is built from the raw
 * one, so both describe the same digest.
 */
#include "harness/cursor/digest.h"

#include <openssl/evp.h>

#include "util/hex.h"

namespace rovedizi::harness::cursor {

std::string sha256(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string sha256_hex(std::string_view bytes) {
  return util::to_hex(sha256(bytes));
}

}  // namespace rovedizi::harness::cursor
