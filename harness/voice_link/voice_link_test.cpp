#include "harness/voice_link/voice_link.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

namespace rovedizi::harness::voice_link {
namespace {

namespace asio = boost::asio;

RealtimeCommand run_command(std::string tag) {
  return RunCommand{std::move(tag), std::nullopt, 0, make_reply<OptionalReason>().sender};
}

std::string tag_of(const std::optional<RealtimeCommand>& command) {
  const auto* run = command ? std::get_if<RunCommand>(&*command) : nullptr;
  return run ? run->realtime_session_id : std::string("-");
}

// Starts `queue.send(tag)` and records its answer in `answer` once it is given.
void spawn_send(asio::io_context& io, CommandQueue& queue, std::string tag,
                std::optional<bool>& answer) {
  asio::co_spawn(
      io,
      [](CommandQueue* q, std::string t, std::optional<bool>* out) -> asio::awaitable<void> {
        auto sending = q->send(run_command(std::move(t)));
        *out = co_await std::move(sending);
      }(&queue, std::move(tag), &answer),
      asio::detached);
}

// Runs what is ready, also after the context ran out of work once.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(CommandQueue, SendWaitsForRoomAndAClosedQueueRefuses) {
  asio::io_context io;
  CommandQueue queue(io.get_executor(), 2);
  EXPECT_TRUE(queue.try_send(run_command("a")));
  EXPECT_TRUE(queue.try_send(run_command("b")));
  EXPECT_FALSE(queue.try_send(run_command("dropped")));

  // A full queue holds the sender until a command is taken, then keeps the order.
  std::optional<bool> third;
  spawn_send(io, queue, "c", third);
  settle(io);
  EXPECT_FALSE(third);
  EXPECT_EQ(tag_of(queue.try_next()), "a");
  settle(io);
  EXPECT_EQ(third, true);

  // Closing the queue answers a waiting sender: its command is not queued.
  std::optional<bool> fourth;
  spawn_send(io, queue, "d", fourth);
  settle(io);
  EXPECT_FALSE(fourth);
  queue.close();
  settle(io);
  EXPECT_EQ(fourth, false);
  EXPECT_EQ(tag_of(queue.try_next()), "b");
  EXPECT_EQ(tag_of(queue.try_next()), "c");
  EXPECT_EQ(tag_of(queue.try_next()), "-");

  // Room at once: no wait.
  CommandQueue roomy(io.get_executor(), 1);
  std::optional<bool> first;
  spawn_send(io, roomy, "e", first);
  settle(io);
  EXPECT_EQ(first, true);
  EXPECT_EQ(tag_of(roomy.try_next()), "e");
}

}  // namespace
}  // namespace rovedizi::harness::voice_link
