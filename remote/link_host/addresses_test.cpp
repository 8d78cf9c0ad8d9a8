/*
 * Checks the address classes, the selection for each bind mode and the expansion of wildcard
 * binds. The interface lists are fixed, so the results do not depend on the machine's own network.
 */
#include "remote/link_host/addresses.h"

#include <gtest/gtest.h>

namespace rovedizi::link_host {
namespace {
using boost::asio::ip::make_address;

std::vector<address> addrs(std::initializer_list<const char*> texts) {
  std::vector<address> out;
  for (const char* t : texts) out.push_back(make_address(t));
  return out;
}

std::vector<std::string> texts(const std::vector<address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

TEST(Addresses, BindModesSelectByClassNeverByName) {
  const auto interfaces =
      addrs({"100.64.1.2", "192.168.1.20", "fd7a:115c:a1e0::5", "fd00::5", "fe80::1", "8.8.8.8"});
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"lan", {"192.168.1.20", "fd00::5"}},
      {"tailnet", {"100.64.1.2", "fd7a:115c:a1e0::5"}},
      {"all", {"0.0.0.0", "::"}},
      {"10.0.0.9", {"10.0.0.9"}},
  };
  for (const auto& [mode, expected] : cases) {
    EXPECT_EQ(texts(select_addresses(*remote_link::BindMode::parse(mode), interfaces)), expected)
        << mode;
  }
  EXPECT_TRUE(is_link_local(make_address("169.254.3.4")));
  EXPECT_TRUE(is_lan(make_address("172.31.0.1")));
  EXPECT_FALSE(is_lan(make_address("172.32.0.1")));
  EXPECT_FALSE(is_tailnet(make_address("100.128.0.1")));
}

TEST(Addresses, UnspecifiedBindsShowTheInterfacesIpv4FirstAtMostEight) {
  const auto interfaces =
      addrs({"fd00::5", "192.168.1.20", "fe80::1", "169.254.0.9", "10.0.0.1", "10.0.0.2",
             "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"});
  const std::vector<Endpoint> bound{{make_address("0.0.0.0"), 28655}, {make_address("::"), 28655}};
  const auto shown = address_strings(expand_addresses(bound, interfaces));
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(shown.front(), "192.168.1.20:28655");
  EXPECT_EQ(shown.back(), "10.0.0.7:28655");
  // The wildcard expands to fd00::5 with port 5 and the explicit bind names the same endpoint, so
  // one entry remains; fe80::1 is skipped as link-local.
  const std::vector<Endpoint> v6{{make_address("::"), 5}, {make_address("fd00::5"), 5}};
  EXPECT_EQ(address_strings(expand_addresses(v6, interfaces)),
            (std::vector<std::string>{"[fd00::5]:5"}));
}

}  // namespace
}  // namespace rovedizi::link_host
