/*
 * Exercises the lock in two ways. One test has coroutines on two threads compete for it and counts
 * overlaps; the other drives one context by hand with poll, so that queueing, cancelling and
 * handing over happen in a known order. Shared counters and result slots live in the test bodies
 * and outlast the coroutines' runs.
 */
#include "util/shared_async_mutex.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace rovedizi::util {
namespace {

namespace asio = boost::asio;

// Each holder yields to its executor while it holds the lock, so an overlap would show.
asio::awaitable<void> hold_in_turns(SharedAsyncMutex& mutex, int turns, std::atomic<int>& inside,
                                    std::atomic<int>& overlaps, std::atomic<int>& taken) {
  for (int i = 0; i < turns; ++i) {
    auto locking = mutex.lock();
    auto guard = co_await std::move(locking);
    // A previous count other than zero means that another coroutine is inside at the same time.
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    auto executor = co_await asio::this_coro::executor;
    // Suspends while holding the lock, giving the context's other coroutines a chance to run and
    // try to enter.
    co_await asio::post(executor, asio::use_awaitable);
    // Must come before the guard is destroyed at the end of the turn, or the next holder could
    // still see this one counted and report a false overlap.
    inside.fetch_sub(1);
    taken.fetch_add(1);
  }
}

// Coroutines of two contexts, each run by its own thread, share the one lock.
TEST(SharedAsyncMutex, CoroutinesOfTwoThreadsHoldItOneAtATime) {
  SharedAsyncMutex mutex;
  std::atomic<int> inside{0}, overlaps{0}, taken{0};
  constexpr int kPerContext = 4, kTurns = 50;
  asio::io_context first, second;
  for (auto* io : {&first, &second}) {
    for (int i = 0; i < kPerContext; ++i)
      asio::co_spawn(*io, hold_in_turns(mutex, kTurns, inside, overlaps, taken), asio::detached);
  }
  std::thread other([&second] { second.run(); });
  first.run();
  other.join();
  EXPECT_EQ(overlaps.load(), 0);
  // 2 contexts of 4 coroutines with 50 turns each make 400 turns, so a lost wake-up or an aborted
  // coroutine shows here.
  EXPECT_EQ(taken.load(), 2 * kPerContext * kTurns);
  EXPECT_FALSE(mutex.locked());
}

// Stores the guard in the caller's slot, so the lock stays held after this coroutine ends until
// the test resets that slot.
asio::awaitable<void> wait_for(SharedAsyncMutex& mutex, std::vector<std::string>& order,
                               std::string name, std::optional<SharedAsyncMutex::Guard>& held,
                               bool& aborted) {
  try {
    auto locking = mutex.lock();
    held = co_await std::move(locking);
    order.push_back(name);
  } catch (const boost::system::system_error& e) {
    aborted = e.code() == asio::error::operation_aborted;
  }
}

// Waiters take it in the order they asked; a cancelled one takes nothing and the line moves on.
TEST(SharedAsyncMutex, WaitersInOrderAndACancelledOneLeavesTheLine) {
  asio::io_context io;
  SharedAsyncMutex mutex;
  // Taken up front so that all three coroutines have to queue.
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  std::vector<std::string> order;
  // Sized before the coroutines start, because they keep references to its elements and growth
  // would move them.
  std::vector<std::optional<SharedAsyncMutex::Guard>> held(3);
  bool aborted[3] = {false, false, false};
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  for (int i = 0; i < 3; ++i) {
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(io, wait_for(mutex, order, std::to_string(i), held[i], aborted[i]),
                   asio::bind_cancellation_slot(signals[i]->slot(), [](std::exception_ptr) {}));
  }
  // Runs each coroutine up to its sleep on the timer, in spawn order, which fixes the queue as 0,
  // 1, 2. The pending waits keep the context from running out of work, so it can be polled again
  // without a restart.
  io.poll();
  // The cancellation ends waiter 1's sleep without a grant, so it leaves the queue and throws.
  signals[1]->emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(aborted[1]);
  // Releasing grants the lock to waiter 0 at once, but its coroutine resumes only in the next
  // poll.
  first.reset();
  io.poll();
  EXPECT_EQ(order, std::vector<std::string>{"0"});
  held[0].reset();
  io.poll();
  // Waiter 1 is gone from the queue, so 0 hands over directly to 2.
  EXPECT_EQ(order, (std::vector<std::string>{"0", "2"}));
  EXPECT_FALSE(aborted[0] || aborted[2]);
  held[2].reset();
  // With an empty queue the last release frees the lock instead of passing it on.
  EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace rovedizi::util
