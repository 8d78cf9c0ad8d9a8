// Small helpers the networking benchmarks share: an io_context on a thread of its own, and a
// way to run one coroutine to its end from the benchmark thread, within a time limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace rovedizi::bench {

// How long one coroutine run from the benchmark thread may take before it is cancelled.
inline constexpr auto kRunLimit = std::chrono::seconds(120);
// How long a cancelled coroutine may take to end before the wait gives up on it.
inline constexpr auto kCancelGrace = std::chrono::seconds(5);

// An io_context with a thread of its own, kept running until destroyed.
struct IoThread {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  std::thread thread{[this] { context.run(); }};
};

namespace detail {

// What a task run from the benchmark thread left; shared with its completion handler, which may
// outlive a wait that gave up.
template <class T>
struct RunState {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
};
template <>
struct RunState<void> {
  std::exception_ptr failure;
  bool done = false;
};

// Runs `context` until `done`; past `limit` emits a terminal cancellation to the task, and
// throws when the task has not ended `kCancelGrace` after that.
inline void run_until(boost::asio::io_context& context, const bool& done,
                      boost::asio::cancellation_signal& cancel, std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  bool cancelled = false;
  while (!done) {
    if (context.stopped()) context.restart();
    context.run_one_for(std::chrono::milliseconds(100));
    if (done) break;
    const auto now = Clock::now();
    if (!cancelled && now >= deadline) {
      cancelled = true;
      cancel.emit(boost::asio::cancellation_type::terminal);
    }
    if (cancelled && now >= deadline + kCancelGrace)
      throw std::runtime_error("a benchmark task did not end within its time limit");
  }
}

}  // namespace detail

// Runs `task` on `context` from this thread until it finishes; rethrows what it threw. Past
// `limit` the task is cancelled (its pending operation fails), and when it still has not ended
// a few seconds later this throws.
template <class T>
T run_on(boost::asio::io_context& context, boost::asio::awaitable<T> task,
         std::chrono::seconds limit = kRunLimit) {
  auto state = std::make_shared<detail::RunState<T>>();
  // Outlives a wait that gave up, like the state: the handler's slot points into it.
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::co_spawn(context, std::move(task),
                        boost::asio::bind_cancellation_slot(
                            cancel->slot(), [state, cancel](std::exception_ptr e, T value) {
                              state->failure = e;
                              if (!e) state->result = std::move(value);
                              state->done = true;
                            }));
  detail::run_until(context, state->done, *cancel, limit);
  if (state->failure) std::rethrow_exception(state->failure);
  return std::move(*state->result);
}

inline void run_on(boost::asio::io_context& context, boost::asio::awaitable<void> task,
                   std::chrono::seconds limit = kRunLimit) {
  auto state = std::make_shared<detail::RunState<void>>();
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::co_spawn(
      context, std::move(task),
      boost::asio::bind_cancellation_slot(cancel->slot(), [state, cancel](std::exception_ptr e) {
        state->failure = e;
        state->done = true;
      }));
  detail::run_until(context, state->done, *cancel, limit);
  if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace rovedizi::bench
