#include "platform/keychain/keychain.h"

namespace rovedizi::platform::keychain {

std::string to_string(KeychainError error) {
  switch (error) {
    case KeychainError::Unavailable:
      break;
  }
  return "not available on this platform";
}

bool available() {
  return false;
}

std::expected<SecurityOutput, KeychainError> run_security(const std::vector<std::string>&) {
  return std::unexpected(KeychainError::Unavailable);
}

}  // namespace rovedizi::platform::keychain
