// The fair semaphore: arrival order, cancellation of a waiter, a grant racing a cancellation,
// and waiters on several threads.

#include "sync/budget/fair_semaphore.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rovedizi::sync::budget {
namespace {

namespace asio = boost::asio;

// Steps the context on the calling thread, so a test can look at the semaphore between one event
// and the next.
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// Takes a permit, notes its turn and holds the permit in `held`.
asio::awaitable<void> take(FairSemaphore* semaphore, int id, std::vector<int>* order,
                           std::vector<FairSemaphore::Permit>* held) {
  auto taking = semaphore->acquire();
  auto permit = co_await std::move(taking);
  order->push_back(id);
  // When the vector grows it moves its permits, and a moved-from permit is empty, so no permit is
  // given back by accident.
  held->push_back(std::move(permit));
}

TEST(FairSemaphore, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  FairSemaphore semaphore(2);
  std::vector<int> order;
  std::vector<FairSemaphore::Permit> held;
  for (int id = 0; id < 6; ++id) {
    asio::co_spawn(io, take(&semaphore, id, &order, &held), [](std::exception_ptr) {});
  }
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(semaphore.available(), 0u);
  EXPECT_EQ(semaphore.waiting(), 4u);
  // A newcomer never overtakes a waiter, even when it asks right after a release.
  held[0].release();
  // release() handed the permit directly to waiter 2, which has not resumed yet; the available
  // count stayed at 0 throughout.
  EXPECT_FALSE(semaphore.try_acquire());
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // held[i] belongs to taker i. Releasing 1, 2 and 3 admits 3, 4 and 5 in turn; releasing 4 finds
  // nobody waiting and makes one permit available.
  for (int i = 1; i < 5; ++i) {
    held[i].release();
    settle(io);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  held.clear();
  EXPECT_EQ(semaphore.available(), 2u);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

TEST(FairSemaphore, CancelledWaiterLeavesTheQueueWithoutAPermit) {
  asio::io_context io;
  FairSemaphore semaphore(1);
  auto first = semaphore.try_acquire();
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::vector<FairSemaphore::Permit> held;
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(io, take(&semaphore, 1, &order, &held),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr e) { aborted = static_cast<bool>(e); }));
  asio::co_spawn(io, take(&semaphore, 2, &order, &held), [](std::exception_ptr) {});
  settle(io);
  EXPECT_EQ(semaphore.waiting(), 2u);
  // The waiter leaves the queue during this call, but its exception only reaches the completion
  // handler when the context runs.
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(semaphore.waiting(), 1u);
  first->release();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{2}));
  held.clear();
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(FairSemaphore, PermitGrantedAsTheWaiterIsCancelledIsNotLost) {
  asio::io_context io;
  FairSemaphore semaphore(1);
  auto first = semaphore.try_acquire();
  std::vector<int> order;
  std::vector<FairSemaphore::Permit> held;
  asio::cancellation_signal cancel;
  bool ended = false;
  // The waiter holds its permit only until it ends.
  auto waiter = [](FairSemaphore* s) -> asio::awaitable<void> {
    auto taking = s->acquire();
    auto permit = co_await std::move(taking);
    auto yielding = asio::post(asio::use_awaitable);
    // This second wait keeps the permit held across a suspension, so the cancelled coroutine
    // unwinds while it owns the permit.
    co_await std::move(yielding);
  };
  asio::co_spawn(
      io, waiter(&semaphore),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  settle(io);
  first->release();                                // the grant is on its way to the waiter...
  // The waiter is no longer in the queue, so withdraw() returns false and the wait ends as a
  // grant, not as an abort.
  cancel.emit(asio::cancellation_type::terminal);  // ...when its cancellation arrives
  settle(io);
  EXPECT_TRUE(ended);
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

TEST(FairSemaphore, WaitersOnSeveralThreadsNeverExceedThePermits) {
  FairSemaphore semaphore(2);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  constexpr int kPerThread = 200;
  auto worker = [](FairSemaphore* s, std::atomic<int>* inside, std::atomic<int>* most,
                   std::atomic<int>* done) -> asio::awaitable<void> {
    auto taking = s->acquire();
    auto permit = co_await std::move(taking);
    const int now = ++*inside;
    int seen = most->load();
    // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends once
    // another thread has stored a value at least as high.
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    auto yielding = asio::post(asio::use_awaitable);
    // Yielding while holding the permit lets other coroutines of the same thread run and compete;
    // otherwise each would finish before the next began.
    co_await std::move(yielding);
    // Counted down before the permit is destroyed at the end of the coroutine, so `inside` never
    // includes one that has given its permit back.
    --*inside;
    ++*done;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      asio::io_context io;
      for (int i = 0; i < kPerThread; ++i) {
        asio::co_spawn(io, worker(&semaphore, &inside, &most, &done), [](std::exception_ptr) {});
      }
      // Returns only when all 200 coroutines are done: a queued acquire counts as outstanding
      // work, even when its permit will come from another thread.
      io.run();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 3 * kPerThread);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(semaphore.available(), 2u);
}

}  // namespace
}  // namespace rovedizi::sync::budget
