#include "preview/peer.h"

#include <gtest/gtest.h>

namespace rovedizi::preview {
namespace {

TEST(CheckSignal, RefusesByPairingSenderOrderAndKind) {
  SignalDescription offer{SdpType::Offer, "v=0\r\n"};
  struct Case {
    std::string own, from;
    Signal signal;
    std::string refusal;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"dev-b", "dev-b", {"offer", "s", offer}, "invalid preview pairing"},
      {"dev-b", "dev-a", {"offer", "", offer}, "invalid preview pairing"},
      {"dev-b", "dev-a", {"offer", std::string(129, 's'), offer}, "invalid preview pairing"},
      {"dev-b", "dev-a", {"offer", std::string(128, 's'), offer}, ""},
      {"dev-b", "dev-c", {"offer", "s", offer}, "invalid preview offer sender"},
      // Byte-wise: the shorter id is smaller on a common prefix.
      {"dev-b", "dev", {"offer", "s", offer}, ""},
      {"dev-b", "dev-a", {"answer", "s", offer}, "invalid preview answer sender"},
      {"dev-b", "dev-c", {"answer", "s", offer}, ""},
      {"dev-b", "dev-c", {"connect", "s", {}}, ""},
      {"dev-b", "dev-c", {"connect", "s", offer}, "invalid preview initiator"},
      {"dev-b", "dev-a", {"connect", "s", {}}, "invalid preview initiator"},
      {"dev-b", "dev-a", {"hello", "s", {}}, "unknown preview signaling message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + c.signal.kind);
    auto checked = check_signal(c.own, c.from, c.signal);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace rovedizi::preview
