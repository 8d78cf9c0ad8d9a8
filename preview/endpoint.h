#pragma once

// A discovered socket address as an Asio endpoint, for the probe and the proxy's connector.

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>

#include "preview/names.h"

namespace rovedizi::preview {

inline boost::asio::ip::tcp::endpoint endpoint_of(const SocketAddress& address) {
  namespace ip = boost::asio::ip;
  if (address.ipv6) {
    ip::address_v6::bytes_type bytes;
    std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
    return {ip::address_v6(bytes), address.port};
  }
  ip::address_v4::bytes_type bytes;
  std::copy(address.bytes.begin(), address.bytes.begin() + 4, bytes.begin());
  return {ip::address_v4(bytes), address.port};
}

}  // namespace rovedizi::preview
