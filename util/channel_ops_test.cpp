#include "util/channel_ops.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/wait_traits.hpp>

#include "util/cancel.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::util {
namespace {

// A clock the tests move by hand, so that a deadline passes exactly when a test says.
struct HandClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<HandClock>;
  static constexpr bool is_steady = true;

  static time_point now() { return time_point(duration(ticks.load())); }
  static void move_to(time_point at) { ticks.store(at.time_since_epoch().count()); }

  static inline std::atomic<rep> ticks{0};
};

}  // namespace
}  // namespace rovedizi::util

// The reactor looks at the hand clock's timers every millisecond while one is pending, so a
// move of the clock is seen at once.
template <>
struct boost::asio::wait_traits<rovedizi::util::HandClock> {
  using Clock = rovedizi::util::HandClock;
  static Clock::duration to_wait_duration(const Clock::duration& d) {
    if (d <= Clock::duration::zero()) return Clock::duration::zero();
    return std::min<Clock::duration>(d, std::chrono::milliseconds(1));
  }
  static Clock::duration to_wait_duration(const Clock::time_point& t) {
    return to_wait_duration(t - Clock::now());
  }
};

namespace rovedizi::util {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// The channel kinds the engine races against deadlines: values, permits of a concurrent
// channel, and several values at once.
struct OneValue {
  using Channel = asio::experimental::channel<void(error_code, std::string)>;
  template <class C>
  static bool send(C& channel) {
    return channel.try_send(error_code{}, std::string("frame"));
  }
  template <class Got>
  static void expect_sent(const Got& got) {
    ASSERT_TRUE(got.has_value()) << got.error().error().message();
    EXPECT_EQ(*got, "frame");
  }
};

struct Permit {
  using Channel = asio::experimental::concurrent_channel<void(error_code)>;
  template <class C>
  static bool send(C& channel) {
    return channel.try_send(error_code{});
  }
  template <class Got>
  static void expect_sent(const Got& got) {
    ASSERT_TRUE(got.has_value()) << got.error().error().message();
  }
};

struct TwoValues {
  using Channel = asio::experimental::channel<void(error_code, int, std::string)>;
  template <class C>
  static bool send(C& channel) {
    return channel.try_send(error_code{}, 3, std::string("three"));
  }
  template <class Got>
  static void expect_sent(const Got& got) {
    ASSERT_TRUE(got.has_value()) << got.error().error().message();
    EXPECT_EQ(*got, std::make_tuple(3, std::string("three")));
  }
};

template <class Case>
class TimedReceiveTest : public ::testing::Test {
 protected:
  using Channel = typename Case::Channel;
  using Got = TimedReceive<Channel>;

  // Starts `receive_until(channel, deadline)` on `io`, its answer into `got`.
  template <class Deadline>
  void start_receive(Channel& channel, Deadline deadline, asio::cancellation_slot slot = {}) {
    auto receive = [this, &channel, deadline]() -> asio::awaitable<void> {
      auto receiving = receive_until(channel, deadline);
      got = co_await std::move(receiving);
    };
    asio::co_spawn(io, receive, asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   }));
  }

  // What a receive takes from `channel` now, with its deadline already passed.
  Got take_now(Channel& channel) {
    auto receiving = receive_until(channel, HandClock::now());
    return testing::run_until_done(io, std::move(receiving));
  }

  asio::io_context io;
  std::optional<Got> got;
};

using ChannelKinds = ::testing::Types<OneValue, Permit, TwoValues>;
TYPED_TEST_SUITE(TimedReceiveTest, ChannelKinds);

TYPED_TEST(TimedReceiveTest, AValueHandedOverAsTheDeadlinePassesIsReceived) {
  // No room in the channel: the sender's try succeeds only by handing its value to the
  // waiting receive.
  typename TestFixture::Channel channel(this->io, 0);
  const auto deadline = HandClock::now() + 10s;
  // Due just before the deadline, so that the reactor pass that finds both due runs this
  // handler first: the receive's completion with the value is queued behind the deadline's.
  asio::basic_waitable_timer<HandClock> sender(this->io, deadline - 1ns);
  bool handed_over = false;
  sender.async_wait([&](error_code) { handed_over = TypeParam::send(channel); });
  this->start_receive(channel, deadline);
  this->io.poll();
  ASSERT_FALSE(this->got);

  HandClock::move_to(deadline);
  this->io.run();
  ASSERT_TRUE(handed_over);
  ASSERT_TRUE(this->got);
  TypeParam::expect_sent(*this->got);
}

TYPED_TEST(TimedReceiveTest, TimesOutWithNothingSentAndLeavesALaterValueInTheChannel) {
  typename TestFixture::Channel channel(this->io, 1);
  const auto deadline = HandClock::now() + 5s;
  this->start_receive(channel, deadline);
  this->io.poll();
  ASSERT_FALSE(this->got);

  HandClock::move_to(deadline);
  this->io.run();  // returns only once neither the receive nor its timer is pending
  ASSERT_TRUE(this->got);
  ASSERT_FALSE(this->got->has_value());
  EXPECT_TRUE(this->got->error().timed_out());

  ASSERT_TRUE(TypeParam::send(channel));
  TypeParam::expect_sent(this->take_now(channel));
}

TYPED_TEST(TimedReceiveTest, TakesAValueAlreadyWaitingThoughTheDeadlinePassed) {
  typename TestFixture::Channel channel(this->io, 1);
  ASSERT_TRUE(TypeParam::send(channel));
  TypeParam::expect_sent(this->take_now(channel));
  auto empty = this->take_now(channel);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().timed_out());
}

TYPED_TEST(TimedReceiveTest, AValueSentWhileWaitingIsReceivedAndEndsTheWait) {
  typename TestFixture::Channel channel(this->io, 1);
  this->start_receive(channel, std::chrono::steady_clock::now() + 24h);
  asio::post(this->io, [&] { ASSERT_TRUE(TypeParam::send(channel)); });
  this->io.run();  // a day-long deadline left pending would keep this running
  ASSERT_TRUE(this->got);
  TypeParam::expect_sent(*this->got);
}

TYPED_TEST(TimedReceiveTest, AClosedChannelFailsTheReceive) {
  struct Row {
    const char* name;
    bool close_before;
  };
  for (const Row& row : {Row{"closed before the wait", true}, Row{"closed while waiting", false}}) {
    SCOPED_TRACE(row.name);
    this->got.reset();
    typename TestFixture::Channel channel(this->io, 1);
    if (row.close_before) channel.close();
    this->start_receive(channel, std::chrono::steady_clock::now() + 24h);
    this->io.restart();
    this->io.poll();
    if (!row.close_before) {
      ASSERT_FALSE(this->got);
      channel.close();
    }
    this->io.run();
    ASSERT_TRUE(this->got);
    ASSERT_FALSE(this->got->has_value());
    EXPECT_FALSE(this->got->error().timed_out());
    EXPECT_EQ(this->got->error().error(), asio::experimental::error::channel_closed);
  }
}

TYPED_TEST(TimedReceiveTest, CancellingTheAwaitingCoroutineEndsTheReceive) {
  typename TestFixture::Channel channel(this->io, 1);
  CancelSource source;
  this->start_receive(channel, std::chrono::steady_clock::now() + 24h, source.slot());
  this->io.poll();
  ASSERT_FALSE(this->got);

  source.cancel();
  this->io.run();  // neither the receive nor its day-long timer is left pending
  ASSERT_TRUE(this->got);
  ASSERT_FALSE(this->got->has_value());
  EXPECT_FALSE(this->got->error().timed_out());
  EXPECT_EQ(this->got->error().error(), asio::experimental::error::channel_cancelled);

  // A later value stays in the channel for the next receiver.
  ASSERT_TRUE(TypeParam::send(channel));
  TypeParam::expect_sent(this->take_now(channel));
}

TEST(ReceiveFor, TimesOutOnTheSteadyClockWithNothingSent) {
  asio::io_context io;
  asio::experimental::channel<void(error_code, int)> channel(io, 1);
  auto receiving = receive_for(channel, 1ms);
  auto got = testing::run_until_done(io, std::move(receiving));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().timed_out());
}

TEST(ReceiveFor, AnswersTheErrorASenderSends) {
  asio::io_context io;
  asio::experimental::channel<void(error_code, int)> channel(io, 1);
  ASSERT_TRUE(channel.try_send(asio::error::connection_reset, 0));
  auto receiving = receive_for(channel, 24h);
  auto got = testing::run_until_done(io, std::move(receiving));
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().timed_out());
  EXPECT_EQ(got.error().error(), asio::error::connection_reset);
}

}  // namespace
}  // namespace rovedizi::util
