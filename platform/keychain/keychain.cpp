#include "platform/keychain/keychain.h"

namespace rovedizi::platform::keychain {

bool available() {
  return false;
}

std::expected<SecurityOutput, std::string> run_security(const std::vector<std::string>&) {
  return std::unexpected(std::string(kUnavailable));
}

}  // namespace rovedizi::platform::keychain
