/*
 * Reads a cloud runner's Ed25519 key from a PKCS#8 document and uses it to sign the runner's token
 * requests. read_runner_key walks the DER one element at a time and gives back the bare 32-byte
 * seed, the form runner_sign takes. The request builder draws a timestamp, signs it together with
 * the runner's ids, and writes the same values into a JSON body. The last timestamp is the one
 * piece of state kept between calls. The remaining functions turn a refusal's body into one line
 * of text.
 */
#include "engine/accounts/auth/runner_key.h"

#include <openssl/evp.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "util/base64.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::auth {

namespace {

// First line of the signed message, so changing it changes what each signature covers.
constexpr std::string_view kTokenLabel = "rovedizi-runner-token";

// One DER element: its tag and contents; `rest` is what follows it.
struct Element {
  unsigned char tag = 0;
  std::string_view contents;
  std::string_view rest;
};

// The views point into `der`, so they are valid only as long as its bytes are. Nested structures
// are read by calling this again on `contents`, siblings by calling it on `rest`.
std::optional<Element> read_element(std::string_view der) {
  if (der.size() < 2) return std::nullopt;
  Element out;
  out.tag = static_cast<unsigned char>(der[0]);
  std::size_t length = static_cast<unsigned char>(der[1]);
  std::size_t at = 2;
  // With the high bit set, the low seven bits count the length bytes that follow: 82 01 00 means
  // two bytes, 256. A count of zero is the indefinite form, which DER forbids; two bytes cap an
  // element at 65535.
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 2 || der.size() < 2 + bytes) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
    at = 2 + bytes;
  }
  // The checks above keep `at` within the input, so this subtraction cannot wrap.
  if (der.size() - at < length) return std::nullopt;
  out.contents = der.substr(at, length);
  out.rest = der.substr(at + length);
  return out;
}

// The 1.3.101.112 (Ed25519) object identifier's contents.
constexpr std::string_view kEd25519Oid = "\x2b\x65\x70";

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Null when the seed is not exactly 32 bytes, which includes the empty seed of a runner without a
// key.
KeyPtr key_of_seed(const std::string& seed) {
  return KeyPtr(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

std::unexpected<ReadError> refused(ReadError::Case what) {
  return std::unexpected(ReadError::of(what));
}

}  // namespace

// Each step relies on the one before it: version, algorithm and private key are siblings, reached
// through the previous element's `rest`. The public key must be present and must belong to the
// seed.
std::expected<std::string, ReadError> read_runner_key(std::string_view der) {
  auto outer = read_element(der);
  if (!outer || outer->tag != 0x30 || !outer->rest.empty()) {
    return refused(ReadError::Case::NotPkcs8);
  }
  auto version = read_element(outer->contents);
  if (!version || version->tag != 0x02 || version->contents.size() != 1) {
    return refused(ReadError::Case::NotPkcs8);
  }
  // In PKCS#8, 0 is version one, which has no public key field, so it gets an error of its own; 1
  // is version two.
  if (version->contents[0] == 0) {
    return refused(ReadError::Case::VersionOne);
  }
  if (version->contents[0] != 1) return refused(ReadError::Case::UnknownVersion);
  auto algorithm = read_element(version->rest);
  if (!algorithm || algorithm->tag != 0x30) return refused(ReadError::Case::NoAlgorithm);
  auto oid = read_element(algorithm->contents);
  // Nothing may follow the identifier: Ed25519 takes no parameters, so even an explicit NULL is
  // refused.
  if (!oid || oid->tag != 0x06 || oid->contents != kEd25519Oid || !oid->rest.empty()) {
    return refused(ReadError::Case::NotEd25519);
  }
  auto private_key = read_element(algorithm->rest);
  if (!private_key || private_key->tag != 0x04) return refused(ReadError::Case::NoPrivateKey);
  // The seed is an OCTET STRING inside the private key's OCTET STRING: 04 22 around 04 20 and the
  // 32 bytes.
  auto seed = read_element(private_key->contents);
  if (!seed || seed->tag != 0x04 || seed->contents.size() != 32 || !seed->rest.empty()) {
    return refused(ReadError::Case::MalformedPrivateKey);
  }
  std::string_view rest = private_key->rest;
  std::optional<std::string_view> public_bits;
  // Attributes (A0) are skipped, any other unknown tag is refused, and if the public key appears
  // twice the later one counts.
  while (!rest.empty()) {
    auto element = read_element(rest);
    if (!element) return refused(ReadError::Case::MalformedDocument);
    if (element->tag == 0x81) {
      public_bits = element->contents;  // implicit [1]: the BIT STRING's contents
    } else if (element->tag == 0xA1) {
      auto bits = read_element(element->contents);  // constructed [1] around a BIT STRING
      if (!bits || bits->tag != 0x03) return refused(ReadError::Case::MalformedPublicKey);
      public_bits = bits->contents;
    } else if (element->tag != 0xA0) {
      return refused(ReadError::Case::MalformedDocument);
    }
    rest = element->rest;
  }
  if (!public_bits) return refused(ReadError::Case::NoPublicKey);
  // A BIT STRING's contents begin with the number of unused bits, here 0, so a 32-byte key takes
  // 33 bytes.
  if (public_bits->size() != 33 || (*public_bits)[0] != 0) {
    return refused(ReadError::Case::MalformedPublicKey);
  }
  const std::string secret(seed->contents);
  auto key = key_of_seed(secret);
  if (!key) return refused(ReadError::Case::UnreadablePrivateKey);
  unsigned char derived[32];
  std::size_t derived_size = sizeof derived;
  // Deriving the public key from the seed and comparing catches a document whose two halves come
  // from different key pairs.
  if (EVP_PKEY_get_raw_public_key(key.get(), derived, &derived_size) != 1 || derived_size != 32 ||
      public_bits->substr(1) != std::string_view(reinterpret_cast<const char*>(derived), 32)) {
    return refused(ReadError::Case::KeyMismatch);
  }
  return secret;
}

// The signature in base64url, or an empty string when the seed gives no key or OpenSSL fails.
std::string runner_sign(const std::string& seed, std::string_view message) {
  auto key = key_of_seed(seed);
  if (!key) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  // Ed25519 hashes internally, so the digest argument must be null and the message is signed in
  // one call, without separate updates.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return {};
  }
  return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(signature), size));
}

// Strictly increasing within the process, across threads too. With `last` at 1000, a clock showing
// 1000 or 900 gives 1001, and one showing 1005 gives 1005.
std::uint64_t next_runner_timestamp() {
  static std::mutex mutex;
  static std::uint64_t last = 0;
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  std::lock_guard lock(mutex);
  last = now > last ? now : last + 1;
  return last;
}

// An absent field becomes an empty string, but if reading either one fails, both are dropped.
RefusalBody read_refusal_body(std::string_view body) {
  auto parsed = util::json_parse(body);
  if (!parsed || !parsed->is_object()) return {};
  auto error = util::json_fields::opt_string(parsed->get_object(), "error");
  auto message = util::json_fields::opt_string(parsed->get_object(), "message");
  if (!error || !message) return {};
  return RefusalBody{error->value_or(""), message->value_or("")};
}

std::string runner_error_detail(const RefusalBody& refusal) {
  const std::string& error = refusal.error;
  const std::string& message = refusal.message;
  if (!error.empty() && !message.empty()) return error + ": " + message;
  if (!error.empty()) return error;
  if (!message.empty()) return message;
  return "no detail";
}

std::string runner_error_detail(std::string_view body) {
  return runner_error_detail(read_refusal_body(body));
}

std::string runner_token_request_body(const RunnerConfig& runner) {
  const std::uint64_t ts = next_runner_timestamp();
  std::string message(kTokenLabel);
  // The signature covers five lines joined by newlines, with none at the end. `ts` is drawn once,
  // since the body must carry the very number that was signed.
  message += "\n" + runner.org_id + "\n" + runner.user_id + "\n" + runner.device_id + "\n" +
             std::to_string(ts);
  boost::json::object body;
  body["orgId"] = runner.org_id;
  body["userId"] = runner.user_id;
  body["deviceId"] = runner.device_id;
  body["ts"] = ts;
  body["sig"] = runner_sign(runner.key_seed, message);
  return util::json_compact(body);
}

}  // namespace rovedizi::auth
