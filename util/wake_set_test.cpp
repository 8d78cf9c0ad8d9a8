/*
 * Drives first_change and WakeSet on a local io_context with real notifiers, watches and short
 * deadlines. Coroutines are run to their end one at a time, and wake-ups are posted so that they
 * arrive while a coroutine is parked. The last steps of two tests notify after the waiting objects
 * are gone, to show that they were unlinked.
 */
#include "util/wake_set.h"

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "util/testing/run_until_done.h"

namespace rovedizi::util {
namespace {

using boost::asio::awaitable;
using testing::run_until_done;

std::pair<std::size_t, bool> pair_of(FirstChange change) { return {change.index, change.open}; }

TEST(FirstChange, ReportsTheFirstReadyReceiverInOrderAndLeavesTheOthersUnseen) {
  boost::asio::io_context io;
  auto a = make_watch(io.get_executor(), 0);
  auto b = make_watch<std::string>(io.get_executor(), "");
  auto c = make_watch(io.get_executor(), 0.0);
  // Receivers b and c both have an unseen value before the first call. That call marks b's value
  // seen and leaves c's alone, so the second call reports index 2.
  b.sender.send("b");
  c.sender.send(1.5);
  auto task = [&]() -> awaitable<std::vector<std::pair<std::size_t, bool>>> {
    std::vector<std::pair<std::size_t, bool>> seen;
    for (int i = 0; i < 2; ++i)
      seen.push_back(pair_of(co_await first_change(std::nullopt, a.receiver, b.receiver,
                                                   c.receiver)));
    // Nothing is ready now: the wait parks until a send on the first receiver.
    boost::asio::post(io, [&] { a.sender.send(7); });
    seen.push_back(
        pair_of(co_await first_change(std::nullopt, a.receiver, b.receiver, c.receiver)));
    co_return seen;
  };
  using Seen = std::vector<std::pair<std::size_t, bool>>;
  EXPECT_EQ(run_until_done(io, task()), (Seen{{1, true}, {2, true}, {0, true}}));
  // The finished waits left nothing linked: later sends notify no stale listener (the sanitizer
  // build would report a use after scope).
  a.sender.send(8);
  b.sender.send("again");
  c.sender.close();
  // A context that has run out of work stays stopped, and poll() would then return without running
  // what the sends queued.
  io.restart();
  io.poll();
}

TEST(FirstChange, AClosedReceiverAnswersNotOpenAndADeadlineAnswersPastTheLast) {
  boost::asio::io_context io;
  auto a = make_watch(io.get_executor(), 0);
  auto b = make_watch(io.get_executor(), 0);
  auto closing = [&]() -> awaitable<FirstChange> {
    // Posted from inside the coroutine, so the close runs after first_change has found nothing
    // ready and parked.
    boost::asio::post(io, [&] { b.sender.close(); });
    co_return co_await first_change(std::nullopt, a.receiver, b.receiver);
  };
  EXPECT_EQ(pair_of(run_until_done(io, closing())), (std::pair<std::size_t, bool>{1, false}));

  auto c = make_watch(io.get_executor(), 0);
  auto timing_out = [&]() -> awaitable<FirstChange> {
    co_return co_await first_change(
        WakeSet::Clock::now() + std::chrono::milliseconds(20), a.receiver, c.receiver);
  };
  // Two receivers take the places 0 and 1, so the deadline answers with index 2; its open is true
  // although no receiver changed.
  EXPECT_EQ(pair_of(run_until_done(io, timing_out())), (std::pair<std::size_t, bool>{2, true}));

  // A send before the deadline wins over it.
  auto sent = [&]() -> awaitable<FirstChange> {
    boost::asio::post(io, [&] { c.sender.send(3); });
    co_return co_await first_change(WakeSet::Clock::now() + std::chrono::hours(1), a.receiver,
                                    c.receiver);
  };
  EXPECT_EQ(pair_of(run_until_done(io, sent())), (std::pair<std::size_t, bool>{1, true}));
}

TEST(WakeSet, CountsANotificationBeforeTheWaitAndThrowsOnlyWhenCancelled) {
  boost::asio::io_context io;
  Notifier first(io.get_executor());
  Notifier second(io.get_executor());
  // Held by pointer so that the set can be destroyed while both notifiers live on.
  auto set = std::make_unique<WakeSet>(io.get_executor());
  set->add(first);
  set->add(second);
  {
    // Two sets on one notifier: each is told, and one going away leaves the other linked.
    WakeSet other(io.get_executor());
    other.add(second);
    // This reaches both sets. The outer one keeps its flag through the inner one's wait and
    // destruction, and uses it up in its own next wait.
    second.notify_all();
    EXPECT_TRUE(run_until_done(io, other.wait()));
  }
  // The notification came before this set's wait: it returns at once, and only once.
  EXPECT_TRUE(run_until_done(io, set->wait()));
  // The flag was cleared by the wait before, so this one runs to its deadline.
  EXPECT_FALSE(run_until_done(
      io, set->wait(WakeSet::Clock::now() + std::chrono::milliseconds(5))));
  boost::asio::post(io, [&] { first.notify_all(); });
  EXPECT_TRUE(run_until_done(io, set->wait()));

  boost::asio::cancellation_signal signal;
  bool aborted = false;
  // The lambda itself is handed to co_spawn, which keeps it for as long as the coroutine runs; the
  // coroutine reaches its captures through it.
  boost::asio::co_spawn(
      io, [&]() -> awaitable<void> { co_await set->wait(); },
      boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
        } catch (const boost::system::system_error& error) {
          aborted = error.code() == boost::asio::error::operation_aborted;
        }
      }));
  io.restart();
  // Runs the coroutine up to its timer wait, so that the signal has a pending operation to cancel.
  io.poll();
  signal.emit(boost::asio::cancellation_type::terminal);
  // The cancelled wait completes through the context, so the handler that sets aborted runs here.
  io.run();
  EXPECT_TRUE(aborted);
  set.reset();
  first.notify_all();  // nothing linked any more
  second.notify_all();
}

}  // namespace
}  // namespace rovedizi::util
