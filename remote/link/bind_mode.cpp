/*
 * Turns the bind setting's text into a BindMode and back, trying the three exact words before an
 * IP address.
 */
#include "remote/link/bind_mode.h"

#include <arpa/inet.h>

#include "util/json_write.h"

namespace rovedizi::remote_link {

std::string to_string(const BindModeError& error) {
  std::string text = "bind must be lan, tailnet, all or an IP address, not ";
  util::json_append_string(text, error.given);
  return text;
}

std::expected<BindMode, BindModeError> BindMode::parse(std::string_view text) {
  BindMode mode;
  if (text == "lan") return mode;
  if (text == "tailnet") {
    mode.kind_ = Kind::Tailnet;
    return mode;
  }
  if (text == "all") {
    mode.kind_ = Kind::All;
    return mode;
  }
  std::string copy(text);
  unsigned char buffer[16];
  char shown[INET6_ADDRSTRLEN];
  if (copy.find('\0') == std::string::npos) {
    for (int family : {AF_INET, AF_INET6}) {
      // The round trip through binary stores one spelling per address: "fe80:0:0::1" becomes
      // "fe80::1", so two spellings of it compare equal.
      if (inet_pton(family, copy.c_str(), buffer) == 1 &&
          inet_ntop(family, buffer, shown, sizeof shown) != nullptr) {
        mode.kind_ = Kind::Address;
        mode.address_ = shown;
        return mode;
      }
    }
  }
  return std::unexpected(BindModeError{std::move(copy)});
}

std::string BindMode::display() const {
  switch (kind_) {
    case Kind::Lan:
      return "lan";
    case Kind::Tailnet:
      return "tailnet";
    case Kind::All:
      return "all";
    case Kind::Address:
      return address_;
  }
  return "lan";
}

}  // namespace rovedizi::remote_link
