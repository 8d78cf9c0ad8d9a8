#include "util/task_tracker.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/notifier.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::util {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// A task that waits on `gate` and records how it ended.
awaitable<void> gated(Notifier& gate, std::vector<std::string>& log, std::string name) {
  try {
    co_await gate.wait();
    log.push_back(name + " released");
  } catch (const boost::system::system_error& e) {
    log.push_back(name +
                  (e.code() == boost::asio::error::operation_aborted ? " cancelled" : " failed"));
    throw;
  }
}

TEST(TaskTracker, WaitReturnsOnceAllTasksEnd) {
  boost::asio::io_context io;
  TaskTracker tracker(io.get_executor());
  Notifier gate(io.get_executor());
  std::vector<std::string> log;
  EXPECT_NE(tracker.spawn(gated(gate, log, "a"), "a"), 0u);
  EXPECT_NE(tracker.spawn(gated(gate, log, "b"), "b"), 0u);
  EXPECT_EQ(tracker.size(), 2u);
  auto waiter = [&]() -> awaitable<void> {
    boost::asio::post(io, [&] { gate.notify_all(); });
    co_await tracker.wait();
    log.push_back("wait returned");
  };
  testing::run_until_done(io, waiter());
  EXPECT_EQ(log, (std::vector<std::string>{"a released", "b released", "wait returned"}));
  EXPECT_EQ(tracker.size(), 0u);
}

// Spawned from the executor's thread, a task runs within the spawn up to its first wait and may
// end there; the id named before the spawn is the one it gets, so a record made under it first
// is in place when the task looks for it.
TEST(TaskTracker, ATaskRunsWithinItsSpawnUnderTheIdNamedBefore) {
  boost::asio::io_context io;
  TaskTracker tracker(io.get_executor());
  auto spawner = [&]() -> awaitable<void> {
    const TaskTracker::TaskId named = tracker.next_id();
    bool ended = false;
    auto task = [&ended]() -> awaitable<void> {
      ended = true;
      co_return;
    };
    const TaskTracker::TaskId id = tracker.spawn(task(), "at once");
    EXPECT_EQ(id, named);
    EXPECT_TRUE(ended);
    co_return;
  };
  testing::run_until_done(io, spawner());
  EXPECT_EQ(tracker.size(), 0u);
}

TEST(TaskTracker, CloseRefusesNewTasks) {
  boost::asio::io_context io;
  TaskTracker tracker(io.get_executor());
  tracker.close();
  EXPECT_TRUE(tracker.closed());
  bool ran = false;
  auto task = [&]() -> awaitable<void> {
    ran = true;
    co_return;
  };
  EXPECT_EQ(tracker.spawn(task(), "late"), 0u);
  io.run();
  EXPECT_FALSE(ran);
  EXPECT_EQ(tracker.size(), 0u);
}

TEST(TaskTracker, CancelReachesEveryTask) {
  boost::asio::io_context io;
  TaskTracker tracker(io.get_executor());
  Notifier gate(io.get_executor());  // never notified
  std::vector<std::string> log;
  tracker.spawn(gated(gate, log, "a"), "a");
  // A task blocked in a timer that would outlast the test by far. The lambda is named so
  // that its captures outlive the coroutine.
  auto timer_task = [&]() -> awaitable<void> {
    boost::asio::steady_timer timer(io, 24h);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    log.push_back(ec == boost::asio::error::operation_aborted ? "timer cancelled"
                                                              : "timer expired");
    // Every later await throws now that the task is cancelled.
    co_await gate.wait();
    log.push_back("not reached");
  };
  tracker.spawn(timer_task(), "timer");
  io.poll();
  tracker.close();
  tracker.cancel();
  auto waiter = [&]() -> awaitable<bool> { co_return co_await tracker.wait_for(1h); };
  EXPECT_TRUE(testing::run_until_done(io, waiter()));
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"a cancelled", "timer cancelled"}));
}

TEST(TaskTracker, CancelTaskStopsOnlyThatTask) {
  boost::asio::io_context io;
  TaskTracker tracker(io.get_executor());
  Notifier gate(io.get_executor());
  std::vector<std::string> log;
  const auto a = tracker.spawn(gated(gate, log, "a"), "a");
  tracker.spawn(gated(gate, log, "b"), "b");
  io.poll();
  EXPECT_TRUE(tracker.cancel_task(a));
  io.poll();
  EXPECT_EQ(log, std::vector<std::string>{"a cancelled"});
  EXPECT_EQ(tracker.size(), 1u);
  EXPECT_FALSE(tracker.cancel_task(a));
  gate.notify_all();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a cancelled", "b released"}));
}

TEST(TaskTracker, WaitForTimesOutWhileATaskRuns) {
  boost::asio::io_context io;
  TaskTracker tracker(io.get_executor());
  Notifier gate(io.get_executor());
  std::vector<std::string> log;
  tracker.spawn(gated(gate, log, "stuck"), "stuck");
  auto waiter = [&]() -> awaitable<bool> {
    const bool ended = co_await tracker.wait_for(10ms);
    tracker.cancel();
    co_return ended;
  };
  EXPECT_FALSE(testing::run_until_done(io, waiter()));
  EXPECT_EQ(tracker.size(), 0u);
}

TEST(TaskTracker, CancellingTheWaiterEndsItsWait) {
  boost::asio::io_context io;
  TaskTracker tracker(io.get_executor());
  Notifier gate(io.get_executor());
  std::vector<std::string> log;
  tracker.spawn(gated(gate, log, "stuck"), "stuck");
  boost::asio::cancellation_signal signal;
  bool returned = false;
  auto waiter = [&]() -> awaitable<void> {
    co_await tracker.wait();
    returned = true;
  };
  boost::asio::co_spawn(
      io, waiter(), boost::asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  io.poll();
  EXPECT_FALSE(returned);
  signal.emit(boost::asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(returned);
  EXPECT_EQ(tracker.size(), 1u);  // the task itself goes on
  gate.notify_all();
  io.run();
  EXPECT_EQ(log, std::vector<std::string>{"stuck released"});
}

// A task that throws ends alone, with one log line naming it and what it threw; the task beside
// it goes on.
TEST(TaskTracker, FailingTaskIsContainedAndRemoved) {
  std::ostringstream captured;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured)));
  boost::asio::io_context io;
  Notifier gate(io.get_executor());
  std::vector<std::string> log;
  TaskTracker tracker(io.get_executor());
  tracker.spawn(gated(gate, log, "beside"), "beside");
  tracker.spawn(
      []() -> awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      "failing");
  io.poll();  // the failing task has ended; the other waits on its gate
  EXPECT_EQ(tracker.size(), 1u);
  gate.notify_all();
  io.run();
  spdlog::set_default_logger(previous);
  EXPECT_EQ(tracker.size(), 0u);
  EXPECT_EQ(log, std::vector<std::string>{"beside released"});
  EXPECT_NE(captured.str().find("util: task failing failed: boom"), std::string::npos)
      << captured.str();
}

TEST(TaskTracker, DestroyingTheTrackerCancelsItsTasks) {
  boost::asio::io_context io;
  Notifier gate(io.get_executor());
  std::vector<std::string> log;
  {
    TaskTracker tracker(io.get_executor());
    tracker.spawn(gated(gate, log, "orphan"), "orphan");
    io.poll();
  }
  io.run();  // returns because the task ended
  EXPECT_EQ(log, std::vector<std::string>{"orphan cancelled"});
}

}  // namespace
}  // namespace rovedizi::util
