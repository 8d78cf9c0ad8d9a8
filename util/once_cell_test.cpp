/*
 * Drives OnceCell on a local io_context through its three endings: set while coroutines wait, set
 * before the wait, and closed without a value.
 */
#include "util/once_cell.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/testing/run_until_done.h"

namespace rovedizi::util {
namespace {

using boost::asio::awaitable;

TEST(OnceCell, WaitersAreReleasedBySet) {
  boost::asio::io_context io;
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::string first, second;
  // The coroutines reach `cell` through this closure and `out` by reference, so the named lambda
  // and both strings must outlive them.
  auto waiter = [&](std::string& out) -> awaitable<void> {
    const std::string* value = co_await cell.wait();
    out = value ? *value : "null";
  };
  boost::asio::co_spawn(io, waiter(first), boost::asio::detached);
  boost::asio::co_spawn(io, waiter(second), boost::asio::detached);
  // Runs both coroutines up to their wait without blocking. The pending waits still count as work,
  // so the context is not stopped and run() below needs no restart().
  io.poll();
  EXPECT_EQ(first, "");  // still waiting
  EXPECT_TRUE(cell.set("ready"));
  // set() only schedules the waiters; they resume and fill the strings here.
  io.run();
  EXPECT_EQ(first, "ready");
  EXPECT_EQ(second, "ready");
}

TEST(OnceCell, SecondSetIsIgnored) {
  boost::asio::io_context io;
  OnceCell<int> cell;
  EXPECT_TRUE(cell.set(1));
  EXPECT_FALSE(cell.set(2));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 1);
  cell.close();  // no effect once set
  // Dereferencing is fine because a set value wins over the later close(); wait() returns at once
  // without making a notifier.
  auto task = [&]() -> awaitable<int> { co_return *co_await cell.wait(); };
  EXPECT_EQ(testing::run_until_done(io, task()), 1);
}

TEST(OnceCell, CloseReleasesWaitersWithNull) {
  boost::asio::io_context io;
  OnceCell<int> cell;
  auto task = [&]() -> awaitable<bool> { co_return co_await cell.wait() == nullptr; };
  // wait() gives null whether the close happens before it starts or while it is suspended.
  boost::asio::post(io, [&] { cell.close(); });
  EXPECT_TRUE(testing::run_until_done(io, task()));
  // A closed cell refuses the value, so get() stays null.
  EXPECT_FALSE(cell.set(3));
  EXPECT_EQ(cell.get(), nullptr);
}

}  // namespace
}  // namespace rovedizi::util
