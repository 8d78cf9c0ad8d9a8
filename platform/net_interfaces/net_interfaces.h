#pragma once

// The IP addresses assigned to this computer's network interfaces (getifaddrs), in the order
// the system reports them. Blocking but quick; thread-safe.

#include <expected>
#include <system_error>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace rovedizi::platform {

// Every IPv4 and IPv6 address of every interface, loopback ones included; the system's error
// when listing fails.
std::expected<std::vector<boost::asio::ip::address>, std::error_code> interface_addresses();

}  // namespace rovedizi::platform
