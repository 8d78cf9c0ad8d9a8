#include "util/blocking.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/testing/run_until_done.h"

namespace rovedizi::util {
namespace {

using boost::asio::awaitable;
using testing::run_until_done;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersThread) {
  boost::asio::io_context io;
  const auto engine_thread = std::this_thread::get_id();
  auto task = [&]() -> awaitable<std::string> {
    std::thread::id worker;
    std::string text = co_await run_blocking([&] {
      worker = std::this_thread::get_id();
      return std::string("done");
    });
    EXPECT_NE(worker, engine_thread);
    EXPECT_EQ(std::this_thread::get_id(), engine_thread);
    co_return text;
  };
  EXPECT_EQ(run_until_done(io, task()), "done");
}

// The caller may destroy its io_context as soon as the job's result has resumed it: the pool
// thread must not touch that io_context afterwards (under the address sanitizer a use after
// free shows when it does).
TEST(RunBlocking, TheCallersContextMayGoAsSoonAsTheResultArrived) {
  auto job = [] { return 7; };
  for (int i = 0; i < 300; ++i) {
    auto io = std::make_unique<boost::asio::io_context>();
    auto task = [job]() -> awaitable<int> { co_return co_await run_blocking(job); };
    EXPECT_EQ(testing::run_until_complete(*io, task()), 7);
    io.reset();
  }
  EXPECT_TRUE(wait_for_blocking_jobs(std::chrono::seconds(10)));
}

TEST(RunBlocking, AcceptsMoveOnlyWorkAndResults) {
  boost::asio::io_context io;
  auto task = []() -> awaitable<int> {
    auto owned = std::make_unique<int>(41);
    // Built outside the co_await expression: g++ 12 destroys a capturing lambda made inside
    // one twice.
    auto work = [owned = std::move(owned)] { return std::make_unique<int>(*owned + 1); };
    std::unique_ptr<int> result = co_await run_blocking(std::move(work));
    co_return *result;
  };
  EXPECT_EQ(run_until_done(io, task()), 42);
}

TEST(RunBlocking, PropagatesExceptionsToTheCaller) {
  boost::asio::io_context io;
  const auto engine_thread = std::this_thread::get_id();
  auto task = [&]() -> awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::this_thread::get_id(), engine_thread);
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(run_until_done(io, task()), "disk on fire");

  auto void_task = [&]() -> awaitable<void> {
    co_await run_blocking([] { throw std::logic_error("void too"); });
  };
  EXPECT_THROW(run_until_done(io, void_task()), std::logic_error);
}

TEST(RunBlocking, EngineThreadKeepsRunningWhileWorkBlocks) {
  // The pool work waits for a value that only another engine coroutine provides: this ends
  // only if the engine thread stays free while the work blocks.
  boost::asio::io_context io;
  std::promise<int> promise;
  auto future = promise.get_future();
  auto waiter = [&]() -> awaitable<int> {
    co_return co_await run_blocking([&] { return future.get(); });
  };
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        promise.set_value(7);
        co_return;
      },
      boost::asio::detached);
  EXPECT_EQ(run_until_done(io, waiter()), 7);
}

TEST(RunBlocking, ManyCallsRunInParallel) {
  // Four workers that each wait for all four prove the pool runs them at the same time.
  boost::asio::io_context io;
  std::latch all_started(4);
  int finished = 0;
  for (int i = 0; i < 4; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          co_await run_blocking([&] { all_started.arrive_and_wait(); });
          ++finished;  // back on the engine thread, so no race
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(finished, 4);
}

TEST(WaitForBlockingJobs, CountsAJobUntilItHasHandedItsCompletionBack) {
  boost::asio::io_context io;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false};
  bool resumed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await run_blocking([&] {
          started = true;
          released.wait();
        });
        resumed = true;
      },
      boost::asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!started && std::chrono::steady_clock::now() < deadline) io.poll();
  ASSERT_TRUE(started);
  EXPECT_FALSE(wait_for_blocking_jobs(std::chrono::milliseconds(20)));
  release.set_value();
  EXPECT_TRUE(wait_for_blocking_jobs(std::chrono::seconds(30)));
  // The completion waits on the io_context, which nothing ran meanwhile.
  EXPECT_FALSE(resumed);
  io.run();
  EXPECT_TRUE(resumed);
}

// A share's jobs that never end leave the rest of the pool to other work: twelve jobs of a share
// of two block until released, and a plain pool job still runs meanwhile; no more than two of
// them ever run at once, and all of them run once released.
TEST(PoolShare, RunsAtMostItsLimitAtOnceAndLeavesThePoolToOtherWork) {
  static auto* share = new PoolShare(2);  // outlives its jobs, as the engine's shares do
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int peak = 0;
    int done = 0;
    bool released = false;
  };
  auto state = std::make_shared<State>();
  constexpr int kJobs = 12;
  for (int i = 0; i < kJobs; ++i) {
    share->post([state] {
      std::unique_lock lock(state->mutex);
      state->peak = std::max(state->peak, ++state->running);
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
      --state->running;
      ++state->done;
      state->changed.notify_all();
    });
  }
  {
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->running == 2; });
  }
  std::promise<void> other;
  boost::asio::post(blocking_pool(), [&other] { other.set_value(); });
  other.get_future().wait();
  std::unique_lock lock(state->mutex);
  EXPECT_EQ(state->peak, 2);
  state->released = true;
  state->changed.notify_all();
  state->changed.wait(lock, [&] { return state->done == kJobs; });
  EXPECT_EQ(state->peak, 2);
}

}  // namespace
}  // namespace rovedizi::util
