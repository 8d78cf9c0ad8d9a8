#pragma once

// Which local addresses the Direct Link binds and shows: the address classes (by range), the
// selection for a bind mode and the addresses other devices are told about.

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "remote/link/bind_mode.h"

namespace rovedizi::link_host {

using boost::asio::ip::address;
using Endpoint = boost::asio::ip::tcp::endpoint;

bool is_loopback(const address& a);
bool is_unspecified(const address& a);
bool is_link_local(const address& a);
bool is_lan(const address& a);
bool is_tailnet(const address& a);

// The interface addresses without loopback ones; empty (with a warning) when listing fails.
std::vector<address> list_interfaces();
std::vector<address> select_addresses(const remote_link::BindMode& mode,
                                      const std::vector<address>& interfaces);
std::vector<Endpoint> expand_addresses(const std::vector<Endpoint>& bound,
                                       const std::vector<address>& interfaces);
std::vector<std::string> address_strings(const std::vector<Endpoint>& endpoints);
std::string endpoint_text(const Endpoint& endpoint);

}  // namespace rovedizi::link_host
