#pragma once

// Runs one preview test scenario on a fresh io_context with a deadline (a minute unless given).

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace rovedizi::preview::testing
