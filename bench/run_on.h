// Small helpers the networking benchmarks share: an io_context on a thread of its own, and a
// way to run one coroutine to its end from the benchmark thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace rovedizi::bench {

// An io_context with a thread of its own, kept running until destroyed.
struct IoThread {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  std::thread thread{[this] { context.run(); }};
};

// Runs `task` on `context` from this thread until it finishes; rethrows what it threw.
template <class T>
T run_on(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
    done = true;
  });
  while (!done) {
    if (context.stopped()) context.restart();
    context.run_one();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_on(boost::asio::io_context& context, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done) {
    if (context.stopped()) context.restart();
    context.run_one();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace rovedizi::bench
