#include "engine/chats/sessions/live_session.h"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

// A question the adapter asks is announced to the run, and ends one of three ways: the user's
// answer reaches the adapter (the bridge announces nothing more), a drop reaches it as no answer,
// or the adapter gives up, which withdraws the question with an InputResolved of its id.
TEST(InputBridgeTest, AQuestionEndsAnsweredDroppedOrWithdrawn) {
  enum class End { Answered, Dropped, GivenUp };
  for (const End end : {End::Answered, End::Dropped, End::GivenUp}) {
    SCOPED_TRACE(static_cast<int>(end));
    asio::io_context io;
    auto waiters = std::make_shared<InputWaiters>();
    auto wake = std::make_shared<RunWake>(io.get_executor());
    EngineInputBridge bridge(io.get_executor(), waiters, wake);
    std::optional<std::optional<std::vector<harness::UserInputAnswer>>> got;
    asio::cancellation_signal give_up;
    auto asking = [&bridge, &got]() -> asio::awaitable<void> {
      std::vector<harness::UserInputQuestion> questions(1);
      got = co_await bridge.ask(std::move(questions));
    };
    asio::co_spawn(io, asking, asio::bind_cancellation_slot(give_up.slot(), asio::detached));
    io.poll();
    ASSERT_EQ(waiters->size(), 1u);
    const std::string id = waiters->begin()->first;
    ASSERT_EQ(wake->injected.size(), 1u);
    const auto* asked = std::get_if<harness::event::InputRequested>(&wake->injected[0].event.value);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->request_id, id);

    if (end == End::Answered) {
      InputWaiter waiter = waiters->begin()->second;
      waiters->clear();
      harness::UserInputAnswer answer;
      answer.labels = {"yes"};
      waiter.complete(std::vector<harness::UserInputAnswer>{answer});
    } else if (end == End::Dropped) {
      drop_waiters(*waiters);
    } else {
      give_up.emit(asio::cancellation_type::terminal);
    }
    io.poll();
    EXPECT_TRUE(waiters->empty());
    if (end == End::GivenUp) {
      EXPECT_FALSE(got.has_value());
      ASSERT_EQ(wake->injected.size(), 2u);
      const auto* resolved =
          std::get_if<harness::event::InputResolved>(&wake->injected[1].event.value);
      ASSERT_NE(resolved, nullptr);
      EXPECT_EQ(resolved->request_id, id);
      continue;
    }
    EXPECT_EQ(wake->injected.size(), 1u) << "an answered or dropped question is not withdrawn";
    ASSERT_TRUE(got.has_value());
    if (end == End::Answered) {
      ASSERT_TRUE(got->has_value());
      ASSERT_EQ((*got)->size(), 1u);
      EXPECT_EQ((*got)->front().labels, std::vector<std::string>{"yes"});
    } else {
      EXPECT_FALSE(got->has_value());
    }
  }
}

}  // namespace
}  // namespace rovedizi::sessions
