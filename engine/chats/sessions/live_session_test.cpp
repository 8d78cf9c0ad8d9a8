#include "engine/chats/sessions/live_session.h"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace rovedizi::sessions {
namespace {

namespace asio = boost::asio;

harness::TurnCommand command(int n) {
  return {"turn " + std::to_string(n), {}, std::to_string(n), {}};
}

// A sender waits while the channel is full: it gets room when the adapter takes a command, and
// a refusal when the channel closes, never a refusal because the channel was full.
TEST(CommandChannelTest, ASenderWaitsForRoomUntilATakeOrTheClose) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close);
    asio::io_context io;
    CommandChannel channel(io.get_executor());
    for (std::size_t i = 0; i < CommandChannel::kCapacity; ++i)
      ASSERT_TRUE(channel.try_send(command(static_cast<int>(i))));
    EXPECT_FALSE(channel.try_send(command(99)));

    std::optional<bool> room;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { room = co_await channel.wait_for_room(); },
        asio::detached);
    io.poll();
    EXPECT_FALSE(room.has_value()) << "a full channel is waited on";

    if (close) {
      channel.close();
    } else {
      std::optional<harness::TurnCommand> taken;
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { taken = co_await channel.next(); }, asio::detached);
      io.poll();
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(taken->message_id, "0");
    }
    io.poll();
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(*room, !close);
    EXPECT_EQ(channel.try_send(command(100)), !close);
  }
}

}  // namespace
}  // namespace rovedizi::sessions
