#pragma once

// Test helpers: run a coroutine on an io_context until the context has no more work, or until
// the coroutine itself ends, and return its result (rethrowing its exception).

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace rovedizi::util::testing {

template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      result = true;
    });
  } else {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
    });
  }
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs `io` until `task` ends, leaving the other work on `io` (tasks the call started) pending;
// throws when the task has not ended within `limit`. A task that ends after that (the context
// run again, or torn down) finds its outcome's place still there.
template <class T>
T run_until_complete(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  struct Outcome {
    std::exception_ptr error;
    bool done = false;
    std::optional<T> result;
  };
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e, T value) {
    outcome->error = e;
    if (!e) outcome->result.emplace(std::move(value));
    outcome->done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!outcome->done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(10));
    if (io.stopped()) io.restart();
  }
  if (!outcome->done) throw std::runtime_error("task did not complete");
  if (outcome->error) std::rethrow_exception(outcome->error);
  return std::move(*outcome->result);
}

}  // namespace rovedizi::util::testing
