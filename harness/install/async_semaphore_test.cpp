#include "harness/install/async_semaphore.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace rovedizi::harness::install {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> take(AsyncSemaphore& semaphore, std::optional<AsyncSemaphore::Permit>& slot,
                           int& answered) {
  slot = co_await semaphore.acquire();
  ++answered;
}

// Two permits: a third taker waits until one is given back; closing answers waiters with none.
TEST(AsyncSemaphore, BoundsHoldersAndClosingReleasesWaiters) {
  asio::io_context io;
  AsyncSemaphore semaphore(2);
  std::optional<AsyncSemaphore::Permit> a, b, c, d;
  int answered = 0;
  for (auto* slot : {&a, &b, &c})
    asio::co_spawn(io, take(semaphore, *slot, answered), asio::detached);
  io.poll();
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(semaphore.available(), 0u);
  ASSERT_TRUE(a && b);
  a.reset();  // gives its permit back
  io.restart();
  io.poll();
  EXPECT_EQ(answered, 3);
  ASSERT_TRUE(c.has_value());
  asio::co_spawn(io, take(semaphore, d, answered), asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(answered, 3);
  semaphore.close();
  io.restart();
  io.poll();
  EXPECT_EQ(answered, 4);
  EXPECT_FALSE(d.has_value());
  b.reset();
  c.reset();
  EXPECT_EQ(semaphore.available(), 2u);
}

}  // namespace
}  // namespace rovedizi::harness::install
