#include "preview/signaling.h"

#include <gtest/gtest.h>

namespace rovedizi::preview {
namespace {

TEST(CoordinatorAddress, Rules) {
  struct Case {
    std::string base, identifier, device, address;
  } cases[] = {
      {"http://127.0.0.1:8080", "org-x", "d1", "ws://127.0.0.1:8080/preview/org-x/ws?device=d1"},
      {"https://edge.example/some/path?x=1", "org-x", "d1",
       "wss://edge.example/preview/org-x/ws?device=d1"},
      {"HTTPS://edge.example:8443/", "org", "a b&c",
       "wss://edge.example:8443/preview/org/ws?device=a+b%26c"},
      {"ws://h/x", "org", "d", "ws://h/preview/org/ws?device=d"},
      {"wss://h", "org", "d", "wss://h/preview/org/ws?device=d"},
      {"http://h#frag", "o r", "d=1", "ws://h/preview/o%20r/ws?device=d%3D1"},
  };
  for (const Case& c : cases) {
    auto address = coordinator_address(c.base, c.identifier, c.device);
    ASSERT_TRUE(address.has_value()) << c.base << ": " << address.error();
    EXPECT_EQ(*address, c.address) << c.base;
  }
}

TEST(CoordinatorAddress, Refused) {
  EXPECT_EQ(coordinator_address("ftp://h", "o", "d").error(), "invalid preview coordinator URL");
  EXPECT_EQ(coordinator_address("file:///tmp", "o", "d").error(),
            "invalid preview coordinator URL");
  EXPECT_FALSE(coordinator_address("not a url", "o", "d").has_value());
  EXPECT_FALSE(coordinator_address("", "o", "d").has_value());
}

}  // namespace
}  // namespace rovedizi::preview
