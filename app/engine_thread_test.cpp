#include "app/engine_thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/blocking.h"

namespace rovedizi::app {
namespace {

EngineConfig test_config() {
  EngineConfig config;
  config.data_dir = "/nonexistent/for/tests";
  return config;
}

boost::asio::awaitable<EngineResult> succeed(EngineConfig) {
  co_return EngineResult{};
}

boost::asio::awaitable<EngineResult> fail(EngineConfig config) {
  co_return std::unexpected(
      engine::BoxedError(engine::EngineError::refused("refused for " + config.data_dir.string())));
}

boost::asio::awaitable<EngineResult> panic(EngineConfig) {
  throw std::runtime_error("boom");
  co_return EngineResult{};
}

// Leaves a task behind that would run for an hour.
boost::asio::awaitable<EngineResult> leave_a_task(EngineConfig) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      executor,
      []() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
      },
      boost::asio::detached);
  co_return EngineResult{};
}

// Leaves a task behind that marks `destroyed` when its frame goes, then a completion throws out
// of the runtime, as a library's read can throw from inside its completion.
boost::asio::awaitable<EngineResult> throw_from_a_completion(std::shared_ptr<bool> destroyed) {
  const auto executor = co_await boost::asio::this_coro::executor;
  struct Marks {
    std::shared_ptr<bool> destroyed;
    ~Marks() { *destroyed = true; }
  };
  boost::asio::co_spawn(
      executor,
      [](std::shared_ptr<bool> flag) -> boost::asio::awaitable<void> {
        Marks marks{std::move(flag)};
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }(std::move(destroyed)),
      boost::asio::detached);
  boost::asio::post(executor, [] { throw std::length_error("a completion threw"); });
  boost::asio::steady_timer timer(executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return EngineResult{};
}

TEST(RunEngine, ReturnsTheBootsResult) {
  EXPECT_TRUE(run_engine(test_config(), &succeed).has_value());
  const auto failed = run_engine(test_config(), &fail);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "refused for /nonexistent/for/tests");
  ASSERT_NE(failed.error().get_if<engine::EngineError>(), nullptr);
}

TEST(RunEngine, DropsTasksTheBootLeftBehind) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_engine(test_config(), &leave_a_task).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// The flags a blocking job left behind by the boot shares with the test.
struct LeftJob {
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
  std::atomic<bool> finished{false};
};

// A boot that leaves a task waiting in run_blocking and returns once its job is running. The
// job ends when the test releases it, or after `limit`.
Boot leave_a_blocking_job(std::shared_ptr<LeftJob> left, std::chrono::milliseconds limit) {
  return [left, limit](EngineConfig) -> boost::asio::awaitable<EngineResult> {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [](std::shared_ptr<LeftJob> left,
           std::chrono::milliseconds limit) -> boost::asio::awaitable<void> {
          auto job = [left, limit] {
            left->started = true;
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!left->released && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            left->finished = true;
          };
          co_await util::run_blocking(job);
        }(left, limit),
        boost::asio::detached);
    boost::asio::steady_timer poll(executor);
    while (!left->started) {
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    co_return EngineResult{};
  };
}

// The fault: the runtime was destroyed while the job ran, and the job then posted its
// completion into freed memory (a heap-use-after-free under the sanitizer build).
TEST(RunEngine, RuntimeOutlivesABlockingJobTheBootLeftRunning) {
  auto left = std::make_shared<LeftJob>();
  EXPECT_TRUE(
      run_engine(test_config(), leave_a_blocking_job(left, std::chrono::seconds(1))).has_value());
  const bool finished_first = left->finished;
  left->released = true;
  EXPECT_TRUE(finished_first);
  // The job's completion reaches the runtime before the test ends.
  EXPECT_TRUE(util::wait_for_blocking_jobs(std::chrono::seconds(30)));
}

TEST(RunEngine, JobPastTheGraceNeitherHoldsTheEndNorReachesFreedMemory) {
  auto left = std::make_shared<LeftJob>();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_engine(test_config(), leave_a_blocking_job(left, std::chrono::seconds(60)),
                         std::chrono::milliseconds(50))
                  .has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(left->finished);
  // The job ends now, after run_engine has returned, and posts to the runtime kept for it.
  left->released = true;
  EXPECT_TRUE(util::wait_for_blocking_jobs(std::chrono::seconds(30)));
  EXPECT_TRUE(left->finished);
}

TEST(RunEngine, PassesAPanicOn) {
  EXPECT_THROW(run_engine(test_config(), &panic), std::runtime_error);
}

// The runtime's tasks are in no known state once a completion has thrown: none is destroyed
// (their destructors could wait for what will never come), the runtime is kept, and the throw
// is the panic.
TEST(RunEngine, ACompletionThatThrowsIsAPanicThatLeavesTheTasksAlone) {
  auto destroyed = std::make_shared<bool>(false);
  EXPECT_THROW(run_engine(test_config(),
                          [destroyed](EngineConfig) { return throw_from_a_completion(destroyed); }),
               std::length_error);
  EXPECT_FALSE(*destroyed);
}

TEST(EngineThread, RunsOnAThreadNamedEngineAndWakesTheLoopWhenDone) {
  RunLoop loop;
  std::atomic<bool> done{false};
  std::string name;
  Boot boot = [&name](EngineConfig) -> boost::asio::awaitable<EngineResult> {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    co_return EngineResult{};
  };
  auto thread = start_engine_thread(test_config(), boot, loop, done);
  ASSERT_TRUE(thread.has_value());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_engine(*thread, loop, done).has_value());
  EXPECT_TRUE(done.load());
  EXPECT_EQ(name, "engine");
  // The wake-up ends the loop's slice instead of letting it sleep out its second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

TEST(EngineThread, ErrorOfTheBootIsTheResult) {
  RunLoop loop;
  std::atomic<bool> done{false};
  auto thread = start_engine_thread(test_config(), &fail, loop, done);
  ASSERT_TRUE(thread.has_value());
  const auto result = wait_for_engine(*thread, loop, done);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "refused for /nonexistent/for/tests");
}

TEST(EngineThread, PanicIsReportedAndEndsWithTheFixedMessage) {
  std::ostringstream captured;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(
      "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  spdlog::set_default_logger(logger);

  RunLoop loop;
  std::atomic<bool> done{false};
  auto thread = start_engine_thread(test_config(), &panic, loop, done);
  ASSERT_TRUE(thread.has_value());
  const auto result = wait_for_engine(*thread, loop, done);
  spdlog::set_default_logger(previous);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "the engine thread panicked");
  EXPECT_TRUE(done.load());
  const auto log = captured.str();
  EXPECT_NE(log.find("application panic panic=panicked: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("backtrace="), std::string::npos);
}

TEST(RunLoop, RunsPostedTasksOnItsOwnThread) {
  RunLoop loop;
  std::atomic<bool> done{false};
  std::thread::id ran_on;
  std::thread poster([&] {
    loop.post([&] {
      ran_on = std::this_thread::get_id();
      done.store(true, std::memory_order_release);
    });
  });
  loop.run_until(done);
  poster.join();
  EXPECT_TRUE(ran_on == std::this_thread::get_id());
}

TEST(RunLoop, SliceLastsAtMostItsLimitWithoutWork) {
  RunLoop loop;
  const auto started = std::chrono::steady_clock::now();
  loop.run_slice(std::chrono::milliseconds(50));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(40));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace rovedizi::app
