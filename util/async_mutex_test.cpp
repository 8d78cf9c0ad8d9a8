#include "util/async_mutex.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace rovedizi::util {
namespace {

using boost::asio::awaitable;

// What one waiter saw: the permit (held until `release` is set), or the error its wait ended with.
struct Outcome {
  bool locked = false;
  bool aborted = false;
  bool done = false;
};

awaitable<void> take_and_hold(AsyncMutex& mutex, std::vector<std::string>& order, std::string name,
                              Outcome& out, std::optional<AsyncMutex::Guard>& held) {
  try {
    auto locking = mutex.lock();
    held = co_await std::move(locking);
    out.locked = true;
    order.push_back(name);
  } catch (const boost::system::system_error& e) {
    out.aborted = e.code() == boost::asio::error::operation_aborted;
  }
  out.done = true;
}

struct Line {
  explicit Line(boost::asio::io_context& io, int waiters) : mutex(io.get_executor()) {
    first = mutex.try_lock();
    outcomes.resize(waiters);
    guards.resize(waiters);
    for (int i = 0; i < waiters; ++i) {
      signals.push_back(std::make_unique<boost::asio::cancellation_signal>());
      boost::asio::co_spawn(
          io, take_and_hold(mutex, order, std::to_string(i), outcomes[i], guards[i]),
          boost::asio::bind_cancellation_slot(signals[i]->slot(), [](std::exception_ptr) {}));
    }
    io.poll();
  }
  // Lets each waiter go in turn once it holds the permit, until the line is empty; the order in
  // which they took it.
  std::vector<std::string> run_out(boost::asio::io_context& io) {
    for (auto& guard : guards) {
      guard.reset();
      io.poll();
    }
    return order;
  }
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> first;
  std::vector<std::string> order;
  std::vector<Outcome> outcomes;
  std::vector<std::optional<AsyncMutex::Guard>> guards;
  std::vector<std::unique_ptr<boost::asio::cancellation_signal>> signals;
};

TEST(AsyncMutex, WaitersTakeThePermitInTheOrderTheyAsked) {
  boost::asio::io_context io;
  Line line(io, 4);
  ASSERT_TRUE(line.first.has_value());
  EXPECT_TRUE(line.order.empty());
  line.first.reset();
  for (int i = 0; i < 4; ++i) {
    io.poll();
    // One release wakes one waiter: the next one still waits.
    ASSERT_EQ(line.order.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(line.order.back(), std::to_string(i));
    if (i + 1 < 4) {
      EXPECT_FALSE(line.outcomes[i + 1].done);
    }
    line.guards[i].reset();
  }
  io.poll();
  EXPECT_FALSE(line.mutex.locked());
}

// A release resumes one waiter, not the whole line: it runs as many handlers with eight waiters
// in line as with two.
TEST(AsyncMutex, AReleaseRunsTheSameWorkWhateverTheLengthOfTheLine) {
  auto handlers_of_a_release = [](int waiters) {
    boost::asio::io_context io;
    Line line(io, waiters);
    line.first.reset();
    const std::size_t run = io.poll();
    EXPECT_EQ(line.run_out(io).size(), static_cast<std::size_t>(waiters));
    return run;
  };
  EXPECT_EQ(handlers_of_a_release(8), handlers_of_a_release(2));
}

// The context torn down after the mutex, with coroutines still in line (one of them woken): their
// frames go without touching the mutex. A frame that touched it would read freed memory, which
// only the sanitizers see: this test asserts nothing, and fails only in a sanitized build (the
// tree's debug build is one).
TEST(AsyncMutex, FramesLeftWaitingOutliveTheirMutexSafely) {
  auto io = std::make_unique<boost::asio::io_context>();
  auto mutex = std::make_unique<AsyncMutex>(io->get_executor());
  auto waiter = [](AsyncMutex& m) -> awaitable<void> {
    auto locking = m.lock();
    auto guard = co_await std::move(locking);
    (void)guard;
  };
  {
    auto held = mutex->try_lock();
    for (int i = 0; i < 2; ++i) boost::asio::co_spawn(*io, waiter(*mutex), boost::asio::detached);
    io->poll();
  }  // the release wakes the first; its resumption is left queued
  mutex.reset();
  io.reset();
}

// A coroutine that asks while the permit is free takes it, even with a woken waiter on its way;
// that waiter then keeps the head of the line.
TEST(AsyncMutex, AWokenWaiterThatFindsThePermitTakenKeepsItsPlace) {
  boost::asio::io_context io;
  Line line(io, 2);
  line.first.reset();
  auto barger = line.mutex.try_lock();
  ASSERT_TRUE(barger.has_value());
  io.poll();
  EXPECT_FALSE(line.outcomes[0].done);
  EXPECT_FALSE(line.outcomes[1].done);
  barger.reset();
  io.poll();
  ASSERT_EQ(line.order, std::vector<std::string>{"0"});
  EXPECT_EQ(line.run_out(io), (std::vector<std::string>{"0", "1"}));
  EXPECT_FALSE(line.mutex.locked());
}

TEST(AsyncMutex, CancelledWaitersTakeNoPermitAndKeepTheLineMoving) {
  struct Case {
    const char* name;
    bool after_wake;  // cancelled once a release woke it, before it resumed
  };
  for (const Case c : {Case{"in line", false}, Case{"after its wake", true}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    Line line(io, 3);
    if (c.after_wake) {
      // The release wakes waiter 0; its cancellation lands before it resumes.
      boost::asio::post(io, [&] {
        line.first.reset();
        line.signals[0]->emit(boost::asio::cancellation_type::terminal);
      });
    } else {
      line.signals[0]->emit(boost::asio::cancellation_type::terminal);
      io.poll();
      EXPECT_TRUE(line.outcomes[0].aborted);
      line.first.reset();
    }
    io.poll();
    EXPECT_TRUE(line.outcomes[0].done);
    EXPECT_TRUE(line.outcomes[0].aborted);
    EXPECT_FALSE(line.outcomes[0].locked);
    ASSERT_EQ(line.order, std::vector<std::string>{"1"});
    EXPECT_FALSE(line.outcomes[2].done);
    EXPECT_EQ(line.run_out(io), (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(line.mutex.locked());
  }
}

TEST(AsyncMutex, TheLastWaiterCancelledAfterItsWakeLeavesThePermitFree) {
  boost::asio::io_context io;
  Line line(io, 1);
  boost::asio::post(io, [&] {
    line.first.reset();
    line.signals[0]->emit(boost::asio::cancellation_type::terminal);
  });
  io.poll();
  EXPECT_TRUE(line.outcomes[0].aborted);
  EXPECT_FALSE(line.mutex.locked());
  EXPECT_TRUE(line.mutex.try_lock().has_value());
}

}  // namespace
}  // namespace rovedizi::util
