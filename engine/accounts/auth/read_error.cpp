/*
 * Gives a `ReadError` its text: a fixed phrase for a fault in the runner's key document, or the
 * JSON reader's own message for a reply that could not be read.
 */
#include "engine/accounts/auth/read_error.h"

namespace rovedizi::auth {

std::string to_string(const ReadError& error) {
  using Case = ReadError::Case;
  switch (error.what) {
    case Case::Reply:
      return std::visit(
          [](const auto& json) -> std::string {
            // `std::monostate` has no `message`, so a Reply error that holds no reader error gives
            // an empty text.
            if constexpr (requires { json.message; }) {
              return json.message;
            } else {
              return {};
            }
          },
          error.json);
    case Case::NotPkcs8:
      return "not a PKCS#8 document";
    case Case::VersionOne:
      return "a version 1 document carries no public key";
    case Case::UnknownVersion:
      return "unknown PKCS#8 version";
    case Case::NoAlgorithm:
      return "no algorithm";
    case Case::NotEd25519:
      return "not an Ed25519 key";
    case Case::NoPrivateKey:
      return "no private key";
    case Case::MalformedPrivateKey:
      return "malformed Ed25519 private key";
    case Case::MalformedDocument:
      return "malformed PKCS#8 document";
    case Case::MalformedPublicKey:
      return "malformed public key";
    case Case::NoPublicKey:
      return "no public key";
    case Case::UnreadablePrivateKey:
      return "unreadable private key";
    case Case::KeyMismatch:
      return "the public key does not match the private key";
  }
  // The switch has no default, so a compiler can warn about a case added without a text; a value
  // outside the enum ends here.
  return {};
}

}  // namespace rovedizi::auth
