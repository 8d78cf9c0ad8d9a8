/*
 * Checks the watch channel's rules on a local io_context: sends merge into the newest value, each
 * receiver keeps its own mark of what it has seen, and closing ends waits after the last value.
 * Sends and closes are posted where a coroutine must already be parked when they happen.
 */
#include "util/watch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/testing/run_until_done.h"

namespace rovedizi::util {
namespace {

using boost::asio::awaitable;
using testing::run_until_done;

TEST(Watch, ReceiversSeeTheLatestValueAndItsVersion) {
  boost::asio::io_context io;
  auto [tx, rx] = make_watch<std::string>(io.get_executor(), "initial");
  EXPECT_EQ(rx.borrow(), "initial");
  EXPECT_EQ(rx.version(), 0u);

  tx.send("one");
  tx.send("two");
  tx.send("three");
  // The version counts sends, not values read: two of the three were overwritten unread and still
  // count.
  EXPECT_EQ(rx.version(), 3u);
  EXPECT_EQ(rx.borrow(), "three");

  auto task = [&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    // Three sends before the wait make one change: only the newest value counts.
    EXPECT_TRUE(co_await rx.changed());
    seen.push_back(rx.borrow());
    // The value "three" is already marked seen, so changed() parks, and this posted send is what
    // wakes it.
    boost::asio::post(io, [&] { tx.send("four"); });
    EXPECT_TRUE(co_await rx.changed());
    seen.push_back(rx.borrow());
    co_return seen;
  };
  EXPECT_EQ(run_until_done(io, task()), (std::vector<std::string>{"three", "four"}));
}

TEST(Watch, EachReceiverTracksWhatItHasSeen) {
  boost::asio::io_context io;
  auto watch = make_watch(io.get_executor(), 0);
  // The copy takes over the seen mark of version 0, so the send that follows is new to it.
  auto early = watch.receiver;
  watch.sender.send(1);
  auto late = watch.sender.subscribe();  // has seen 1 already
  int woken = 0;
  // Adds the value read to the total, so the sum shows which receivers woke: 1 from early, then 10
  // from late, makes 11.
  auto wait_once = [&](WatchReceiver<int>& rx) -> awaitable<void> {
    if (co_await rx.changed()) woken += rx.borrow();
  };
  boost::asio::co_spawn(io, wait_once(early), boost::asio::detached);
  boost::asio::co_spawn(io, wait_once(late), boost::asio::detached);
  io.poll();
  EXPECT_EQ(woken, 1);  // only `early` had an unseen value
  watch.sender.send(10);
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 11);
}

TEST(Watch, CloseEndsWaitsAfterTheLastValue) {
  boost::asio::io_context io;
  auto [tx, rx] = make_watch(io.get_executor(), 0);
  auto task = [&]() -> awaitable<std::vector<int>> {
    std::vector<int> seen;
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    co_return seen;
  };
  // Both the value and the close are in place before the waiter resumes. poll() compares versions
  // before it looks at closed, so the waiter gets true with 5 first and false on the next call.
  boost::asio::post(io, [&] {
    tx.send(5);
    tx.close();
    tx.send(6);  // ignored after close
  });
  EXPECT_EQ(run_until_done(io, task()), std::vector<int>{5});
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.borrow(), 5);
  // The send after close() returned before it touched the value or the version.
  EXPECT_EQ(rx.version(), 1u);

  // A waiter already parked when the sender closes wakes with false.
  auto [tx2, rx2] = make_watch(io.get_executor(), 0);
  auto parked = [&]() -> awaitable<bool> { co_return co_await rx2.changed(); };
  boost::asio::post(io, [&] { tx2.close(); });
  EXPECT_FALSE(run_until_done(io, parked()));
}

TEST(Watch, CancellingAWaitThrowsOperationAborted) {
  boost::asio::io_context io;
  auto [tx, rx] = make_watch(io.get_executor(), 0);
  boost::asio::cancellation_signal signal;
  bool aborted = false;
  boost::asio::co_spawn(
      io, [&]() -> awaitable<void> { co_await rx.changed(); },
      boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        try {
          // The pointer is null when the coroutine ends normally, and aborted then stays false.
          if (e) std::rethrow_exception(e);
        } catch (const boost::system::system_error& error) {
          aborted = error.code() == boost::asio::error::operation_aborted;
        }
      }));
  // The coroutine has to be parked in its wait before the signal is emitted, or there would be no
  // operation to cancel.
  io.poll();
  signal.emit(boost::asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(aborted);
  // The channel still works for others.
  tx.send(1);
  EXPECT_EQ(rx.borrow(), 1);
}

}  // namespace
}  // namespace rovedizi::util
