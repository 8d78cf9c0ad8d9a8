#pragma once

// The blocking pool: one process-wide thread pool for work that would stall the engine thread
// (SQLite, file walks, waiting on child processes, archive work), and `run_blocking`, the one
// way engine coroutines hand such work over and await it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
}

namespace rovedizi::util {

// The process-wide blocking pool, created on first use with one thread per core (at least
// four, so a few long waits cannot starve the rest). It lives until the process exits and is
// never joined, so a stuck worker cannot hold up exit. Thread-safe.
boost::asio::thread_pool& blocking_pool();

// Waits until no `run_blocking` job is in flight in this process, or until `limit` has
// passed; true when none is. A job counts from the moment it is handed to the pool until it
// has posted its completion to the caller's executor and let go of that executor, so once
// this returns true no job will touch an io_context again. Call it after an io_context has
// stopped and before destroying it (the engine thread does). Blocks the calling thread.
// Thread-safe.
bool wait_for_blocking_jobs(std::chrono::steady_clock::duration limit);

// A bounded share of the blocking pool for one kind of work: at most `limit` of its jobs run at
// once and the rest wait in the order they came, each posted to the pool when a running one
// ends. However long that kind's jobs take, the other threads stay free for everyone else.
// Jobs must not throw. Thread-safe; it must outlive its jobs (keep one for the process, as the
// pool itself is kept).
class PoolShare {
 public:
  explicit PoolShare(std::size_t limit);
  PoolShare(const PoolShare&) = delete;
  PoolShare& operator=(const PoolShare&) = delete;

  // Runs `job` on the pool now, or once fewer than `limit` of this share's jobs run.
  void post(std::function<void()> job);

 private:
  void start(std::function<void()> job);

  const std::size_t limit_;
  std::mutex mutex_;
  std::size_t running_ = 0;                    // guarded by mutex_
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_
};

namespace detail {
// Runs `work` on the blocking pool and completes on the awaiting coroutine's executor.
// `work` must not throw.
boost::asio::awaitable<void> run_on_pool(std::function<void()> work);
}  // namespace detail

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own executor with
// f's result, rethrowing there whatever f threw. `f` always runs to its end: cancelling the
// awaiting coroutine takes effect at its next awaited operation, not inside `f`. If the
// coroutine is already cancelled when it awaits this, `f` does not run and the await throws
// boost::system::system_error (operation_aborted), as any Asio operation would. `f` runs on
// another thread: it must not touch engine-thread state. While `f` runs, the caller's
// io_context counts it as outstanding work, so run() does not return before it resumes the
// caller; the io_context must not be destroyed (after stop()) while calls are in flight:
// wait with `wait_for_blocking_jobs` first.
//
// With g++ 12, build a lambda that captures by value (or any aggregate with a destructor)
// before the co_await, not inside it: `auto job = [path] {...}; co_await run_blocking(job);`.
// That compiler destroys such a temporary twice when it is created inside a co_await
// expression; capturing only by reference (`[&]`) is not affected.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using Result = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<Result>, "run_blocking returns values, not references");
  std::exception_ptr error;
  if constexpr (std::is_void_v<Result>) {
    // Named first: the std::function must not be a temporary inside the co_await (see above).
    std::function<void()> work = [&f, &error] {
      try {
        f();
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on_pool(std::move(work));
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<Result> result;
    std::function<void()> work = [&f, &error, &result] {
      try {
        result.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on_pool(std::move(work));
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace rovedizi::util
