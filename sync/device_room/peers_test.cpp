/*
 * Checks that closed or dropped links are no longer handed out and that cooldowns can be set and
 * cleared.
 */
#include "sync/device_room/peers.h"

#include <gtest/gtest.h>

namespace rovedizi::device_room {
namespace {

TEST(DeviceRoomPeers, LiveLinkDropsLinksThatWentDown) {
  DeviceRoomPeers peers;
  auto link = std::make_shared<PeerLink>();
  peers.add_link("a", link);
  EXPECT_EQ(peers.live_link("a"), link);
  peers.mark_closed("a", "socket closed");
  EXPECT_EQ(peers.live_link("a"), nullptr);
  // The call before erased the entry, so this one takes the path for an unknown device.
  EXPECT_EQ(peers.live_link("a"), nullptr);
  EXPECT_EQ(link.use_count(), 1);  // the table let go of it
  peers.drop_link("missing");
  peers.add_link("b", std::make_shared<PeerLink>());
  peers.drop_link("b");
  EXPECT_EQ(peers.live_link("b"), nullptr);
}

TEST(DeviceRoomPeers, ClearCooldown) {
  DeviceRoomPeers peers;
  // Clearing a device without a cooldown must do nothing.
  peers.clear_cooldown("nobody");
  peers.add_cooldown("a", DialCooldown{});
  EXPECT_TRUE(peers.has_cooldown("a"));
  peers.clear_cooldown("a");
  EXPECT_FALSE(peers.has_cooldown("a"));
}

}  // namespace
}  // namespace rovedizi::device_room
