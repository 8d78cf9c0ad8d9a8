#include "harness/settle_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/testing/log_capture.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::harness {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A session that runs until it is cancelled.
asio::awaitable<void> endless_session(bool* cancelled) {
  asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
  try {
    co_await forever.async_wait(asio::use_awaitable);
  } catch (...) {
    *cancelled = true;
    throw;
  }
}

TEST(SettleSessions, SessionsStillRunningAreCancelledWithOneWarning) {
  struct Case {
    const char* family;
    const char* what;
    std::string warning;
  };
  const Case cases[] = {
      {"codex", "session(s)", "codex: 2 session(s) still running at shutdown; cancelling them"},
      {"cursor", "run(s)", "cursor: 2 run(s) still running at shutdown; cancelling them"},
  };
  for (const auto& row : cases) {
    util::testing::LogCapture log;
    asio::io_context io;
    util::TaskTracker sessions(io.get_executor());
    bool first = false;
    bool second = false;
    sessions.spawn(endless_session(&first), "first");
    sessions.spawn(endless_session(&second), "second");
    util::testing::run_until_done(io, settle_sessions(sessions, 1ms, row.family, row.what));
    EXPECT_TRUE(first && second) << row.family;
    EXPECT_EQ(sessions.size(), 0u) << row.family;
    EXPECT_EQ(log.count(row.warning), 1u) << log.text();
  }
}

TEST(SettleSessions, NothingIsLoggedWhenEverySessionHasEnded) {
  util::testing::LogCapture log;
  asio::io_context io;
  util::TaskTracker sessions(io.get_executor());
  util::testing::run_until_done(io, settle_sessions(sessions, 1ms, "pi"));
  EXPECT_EQ(log.count("still running at shutdown"), 0u) << log.text();
}

}  // namespace
}  // namespace rovedizi::harness
