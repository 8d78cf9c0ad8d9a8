#pragma once

// Runs one preview test scenario on a fresh io_context with a deadline (a minute unless given).

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rovedizi::preview::testing {

// Runs `body` (a coroutine factory taking the executor) until it returns; fails the test at
// the deadline and rethrows what the body threw.
template <class Body>
void run_scenario(Body body,
                  std::chrono::steady_clock::duration deadline = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  io.run_for(deadline);
  ASSERT_TRUE(done) << "the scenario did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

// Lets the scenario run until `condition` holds, looking again every millisecond; false only
// when it never does within a limit that only a fault reaches.
template <class Condition>
boost::asio::awaitable<bool> once(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

}  // namespace rovedizi::preview::testing
