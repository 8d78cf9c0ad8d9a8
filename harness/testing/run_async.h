#pragma once

// Runs one coroutine to its end on a fresh io_context, for tests.

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace rovedizi::harness::testing {

// Keeps a coroutine lambda's closure alive for as long as its coroutine runs; a lambda handed
// straight to co_spawn dies before its coroutine body uses the captures.
inline boost::asio::awaitable<void> hold(std::function<boost::asio::awaitable<void>()> body) {
  co_await body();
}

template <class MakeTask>
auto run_async(MakeTask make_task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, make_task(io.get_executor()), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace rovedizi::harness::testing
