#include "chat_doc/recovered_id.h"

#include <array>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace rovedizi::chat_doc {

std::uint64_t entry_content_hash(std::string_view bytes) {
  // OpenSSL's SipHash with one compression round and three finalisation rounds.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  std::array<unsigned char, 16> key{};
  unsigned int size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 8> out{};
  std::size_t written = 0;
  const unsigned char terminator = 0xFF;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) == 1 &&
            EVP_MAC_update(ctx, &terminator, 1) == 1 &&
            EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) return 0;
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < 8; ++i) h |= std::uint64_t(out[i]) << (8 * i);
  return h;
}

std::string recovered_entry_id(std::string_view compact_json) {
  return fmt::format("recovered-{:016x}", entry_content_hash(compact_json));
}

}  // namespace rovedizi::chat_doc
