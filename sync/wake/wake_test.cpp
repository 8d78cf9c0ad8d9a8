#include "sync/wake/wake.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <thread>

#include "registry/testing/log_capture.h"
#include "sync/wake/backoff.h"
#include "util/task_tracker.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::wake {
namespace {

namespace asio = boost::asio;
using registry::testing::LogCapture;
using util::testing::run_until_complete;

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(ResumeRule, ReportsOnlyAGapStrictlyOverFiveSeconds) {
  struct Case {
    std::int64_t wall;  // elapsed between two ticks
    std::int64_t mono;
    std::optional<std::int64_t> slept;
  };
  const Case cases[] = {
      {6 * kSecond, 1 * kSecond, std::nullopt},       // exactly 5 s of difference
      {6 * kSecond + 1, 1 * kSecond, 6},              // 5 s and one nanosecond
      {5 * kSecond, 1 * kSecond, std::nullopt},       // a 4 s suspend
      {1 * kSecond, 1 * kSecond, std::nullopt},       // an ordinary tick
      {-100 * kSecond, 1 * kSecond, std::nullopt},    // wall clock went backwards
      {3600 * kSecond + 500'000'000, kSecond, 3600},  // whole seconds of wall time
  };
  const std::int64_t wall0 = 1'700'000'000 * kSecond;
  const std::int64_t mono0 = 42 * kSecond;
  for (const Case& c : cases) {
    EXPECT_EQ(slept_seconds(wall0, mono0, wall0 + c.wall, mono0 + c.mono), c.slept)
        << "wall " << c.wall << " mono " << c.mono;
  }
}

// The watcher with injected clocks: each tick the monotonic clock advances one second and the
// wall clock by the next of `steps` (then one second a tick): exactly 5 s ahead on the second
// tick, 5 s and one nanosecond ahead on the third.
TEST(ResumeWatcher, ReportsTheResumeOnceWithSleptSeconds) {
  const LogCapture logs;
  asio::io_context io;
  Broadcast channel;
  Receiver receiver = channel.subscribe(io.get_executor());
  struct Clock {
    int tick = -1;
    std::int64_t wall = 1'000 * kSecond;
    std::int64_t mono = 0;
  };
  auto clock = std::make_shared<Clock>();
  ResumeClocks clocks{
      [clock] {
        // Read first on every tick: advance both clocks here.
        static constexpr std::int64_t steps[] = {kSecond, 6 * kSecond, 6 * kSecond + 1};
        if (++clock->tick > 0) {
          const auto i = static_cast<std::size_t>(clock->tick - 1);
          clock->wall += i < std::size(steps) ? steps[i] : kSecond;
          clock->mono += kSecond;
        }
        return clock->wall;
      },
      [clock] { return clock->mono; }};
  util::TaskTracker tasks(io.get_executor());
  tasks.spawn(resume_watcher(channel, clocks, std::chrono::milliseconds(1)), "resume watcher");
  auto got = run_until_complete(io, [](Receiver* r) -> asio::awaitable<Received> {
    co_return co_await r->receive();
  }(&receiver));
  EXPECT_EQ(got.lagged, 0u);
  EXPECT_EQ(clock->tick, 3);  // reported on the third tick, not the second
  // Three more ordinary ticks, the last over once the next one reads the clock: no second
  // report.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (clock->tick < 7 && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_GE(clock->tick, 7);
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_EQ(logs.count("wake: system resumed from suspend slept_s=6"), 1u);
  EXPECT_EQ(logs.count("wake: system resumed from suspend"), 1u);
}

TEST(Broadcast, LaterSubscriberMissesEarlierMessagesAndLagIsReported) {
  asio::io_context io;
  Broadcast channel;
  EXPECT_FALSE(channel.send());  // nobody listens: not an error, reaches nobody
  Receiver early = channel.subscribe(io.get_executor());
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(channel.send());
  Receiver late = channel.subscribe(io.get_executor());
  EXPECT_FALSE(late.try_receive());
  auto first = early.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lagged, 2u);
  EXPECT_EQ(early.drain(), 4u);
  channel.send();
  EXPECT_TRUE(late.try_receive());
}

TEST(Broadcast, SendFromAnotherThreadWakesAWaitingReceiver) {
  asio::io_context io;
  Broadcast channel;
  Receiver receiver = channel.subscribe(io.get_executor());
  std::optional<Received> got;
  asio::co_spawn(
      io,
      [](Receiver* r) -> asio::awaitable<Received> { co_return co_await r->receive(); }(&receiver),
      [&](std::exception_ptr, Received received) { got = received; });
  io.poll();  // the receive runs up to its wait
  ASSERT_FALSE(got);
  std::thread sender([channel]() mutable { channel.send(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!got && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(10));
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lagged, 0u);
}

TEST(PathUpdate, FollowsTheTableOfTransitions) {
  using net_path::PathStatus;
  struct Case {
    bool lost_before;
    PathStatus status;
    bool lost_after;
    int nudges;
    const char* logged;  // nullptr: no line
  };
  const Case cases[] = {
      {false, PathStatus::Unsatisfied, true, 0,
       "wake: network path lost; parking reconnect backoffs"},
      {true, PathStatus::Unsatisfied, true, 0, nullptr},
      {true, PathStatus::Satisfied, false, 2, "wake: network path restored"},
      {false, PathStatus::Satisfied, false, 1, nullptr},
      {false, PathStatus::Satisfiable, false, 1, nullptr},
      {false, PathStatus::Invalid, false, 1, nullptr},
      {true, PathStatus::Satisfiable, false, 2, "wake: network path restored"},
  };
  for (const Case& c : cases) {
    const LogCapture logs;
    std::atomic<bool> lost{c.lost_before};
    int nudges = 0;
    apply_path_update(c.status, lost, [&] { ++nudges; });
    EXPECT_EQ(lost.load(), c.lost_after);
    EXPECT_EQ(nudges, c.nudges);
    EXPECT_EQ(logs.lines().size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(logs.count(c.logged), 1u);
    }
  }
}

TEST(PathUpdate, RestoreNudgesTheProcessWideNetworkChannelTwice) {
  asio::io_context io;
  Receiver network = subscribe_network(io.get_executor());
  on_path_update(net_path::PathStatus::Unsatisfied);
  EXPECT_TRUE(network_path_lost.load());
  EXPECT_EQ(network.drain(), 0u);
  on_path_update(net_path::PathStatus::Satisfied);
  EXPECT_FALSE(network_path_lost.load());
  EXPECT_EQ(network.drain(), 2u);
}

TEST(Backoff, ParksShortWaitsAtThirtySecondsWhileThePathIsLost) {
  using std::chrono::seconds;
  EXPECT_EQ(parked(seconds(10), true), seconds(30));
  EXPECT_EQ(parked(seconds(30), true), seconds(30));
  EXPECT_EQ(parked(seconds(60), true), seconds(60));
  EXPECT_EQ(parked(seconds(10), false), seconds(10));
}

TEST(Backoff, ANudgeDuringTheWaitEndsItButOneBeforeDoesNot) {
  asio::io_context io;
  Receiver resume = subscribe_resume(io.get_executor());
  Receiver network = subscribe_network(io.get_executor());
  notify_network();  // stale: drained when the wait begins
  auto end = run_until_complete(io, [](Receiver* r, Receiver* n) -> asio::awaitable<WaitEnd> {
    co_return co_await backoff_wait(std::chrono::milliseconds(50), r, n);
  }(&resume, &network));
  EXPECT_EQ(end, WaitEnd::Elapsed);

  asio::steady_timer later(io, std::chrono::milliseconds(20));
  later.async_wait([](boost::system::error_code) { notify_network(); });
  end = run_until_complete(io, [](Receiver* r, Receiver* n) -> asio::awaitable<WaitEnd> {
    co_return co_await backoff_wait(std::chrono::hours(1), r, n);
  }(&resume, &network));
  EXPECT_EQ(end, WaitEnd::Woken);
}

}  // namespace
}  // namespace rovedizi::wake

namespace rovedizi::wake {
namespace {

// A burst of more signals than a receiver keeps still ends the wait: the lag counts as one.
TEST(Backoff, ABurstThatLagsTheReceiverStillEndsTheWait) {
  asio::io_context io;
  Receiver resume = subscribe_resume(io.get_executor());
  Receiver network = subscribe_network(io.get_executor());
  asio::steady_timer later(io, std::chrono::milliseconds(20));
  later.async_wait([](boost::system::error_code) {
    for (int i = 0; i < 10; ++i) notify_network();
  });
  auto end = run_until_complete(io, [](Receiver* r, Receiver* n) -> asio::awaitable<WaitEnd> {
    co_return co_await backoff_wait(std::chrono::hours(1), r, n);
  }(&resume, &network));
  EXPECT_EQ(end, WaitEnd::Woken);
  auto next = network.try_receive();
  ASSERT_TRUE(next);  // the receiver carries on after the lag notice
}

}  // namespace
}  // namespace rovedizi::wake
