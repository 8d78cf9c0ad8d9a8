/*
 * Sorts local addresses into classes by numeric range and turns a bind mode into addresses to
 * listen on and endpoint texts to show. IPv4 ranges go through v4_in, while the IPv6 classes
 * compare leading bytes. The interface list is an input to both select_addresses, which picks what
 * to bind, and expand_addresses, which replaces wildcard binds with concrete addresses. No state
 * is kept between calls.
 */
#include "remote/link_host/addresses.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/net_interfaces/net_interfaces.h"

namespace rovedizi::link_host {
namespace {

bool v4_in(const address& a, std::uint32_t net, int bits) {
  if (!a.is_v4()) return false;
  const std::uint32_t v = a.to_v4().to_uint();
  const std::uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
  return (v & mask) == (net & mask);
}

// The prefix fd7a:115c:a1e0::/48 lies inside fc00::/7, which is why is_lan has to exclude it.
bool tailnet_v6(const boost::asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 &&
         b[5] == 0xe0;
}

}  // namespace

bool is_loopback(const address& a) {
  return a.is_v4() ? v4_in(a, 0x7f000000, 8) : a.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool is_unspecified(const address& a) {
  return a.is_unspecified();
}

bool is_link_local(const address& a) {
  if (a.is_v4()) return v4_in(a, 0xa9fe0000, 16);
  const auto b = a.to_v6().to_bytes();
  // Only the top two bits of the second byte count, so fe80 through febf match.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool is_lan(const address& a) {
  if (a.is_v4()) {
    return v4_in(a, 0x0a000000, 8) || v4_in(a, 0xac100000, 12) || v4_in(a, 0xc0a80000, 16);
  }
  const auto v6 = a.to_v6();
  return (v6.to_bytes()[0] & 0xfe) == 0xfc && !tailnet_v6(v6);
}

bool is_tailnet(const address& a) {
  if (a.is_v4()) return v4_in(a, 0x64400000, 10);
  return tailnet_v6(a.to_v6());
}

std::vector<address> list_interfaces() {
  auto listed = platform::interface_addresses();
  if (!listed) {
    spdlog::warn("remote: listing network interfaces failed error={}", listed.error().message());
    return {};
  }
  std::vector<address> out;
  for (const auto& a : *listed) {
    if (!is_loopback(a)) out.push_back(a);
  }
  return out;
}

// Lan and Tailnet keep the interface order and may select nothing; All and Address ignore the
// interfaces.
std::vector<address> select_addresses(const remote_link::BindMode& mode,
                                      const std::vector<address>& interfaces) {
  using K = remote_link::BindMode::Kind;
  std::vector<address> out;
  switch (mode.kind()) {
    case K::Lan:
      std::copy_if(interfaces.begin(), interfaces.end(), std::back_inserter(out), is_lan);
      break;
    case K::Tailnet:
      std::copy_if(interfaces.begin(), interfaces.end(), std::back_inserter(out), is_tailnet);
      break;
    case K::All:
      out.push_back(boost::asio::ip::address_v4::any());
      out.push_back(boost::asio::ip::address_v6::any());
      break;
    case K::Address:
      // make_address throws on text that is not an address, so display() must give a bare address
      // for this kind.
      out.push_back(boost::asio::ip::make_address(mode.display()));
      break;
  }
  return out;
}

std::vector<Endpoint> expand_addresses(const std::vector<Endpoint>& bound,
                                       const std::vector<address>& interfaces) {
  std::vector<Endpoint> out;
  auto take = [&](const Endpoint& e) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  };
  for (const auto& e : bound) {
    if (!e.address().is_unspecified()) {
      take(e);
      continue;
    }
    for (const auto& a : interfaces) {
      if (a.is_v4() == e.address().is_v4() && !is_link_local(a)) take(Endpoint(a, e.port()));
    }
  }
  // The stable sort keeps the bind and interface order within each family. It must come before the
  // cut to eight, so that IPv6 entries are dropped first.
  std::stable_sort(out.begin(), out.end(), [](const Endpoint& a, const Endpoint& b) {
    return a.address().is_v4() && !b.address().is_v4();
  });
  if (out.size() > 8) out.resize(8);
  return out;
}

std::string endpoint_text(const Endpoint& e) {
  if (e.address().is_v4()) return e.address().to_string() + ":" + std::to_string(e.port());
  return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
}

std::vector<std::string> address_strings(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(endpoint_text(e));
  return out;
}

}  // namespace rovedizi::link_host
