#include "engine/accounts/auth/refresh.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "util/testing/log_capture.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::auth {
namespace {

constexpr const char* kStillRunning = "a token refresh was still running at shutdown";

TEST(StopRefreshing, ARefreshStillRunningIsLoggedOnceAndLeftBehind) {
  for (const bool refreshing : {true, false}) {
    boost::asio::io_context io;
    auto state =
        std::make_shared<AuthState>(io.get_executor(), AuthConfig{}, std::nullopt, std::nullopt);
    // A running pass holds the refresh lock.
    auto pass = refreshing ? state->refresh_lock.try_lock() : std::nullopt;
    util::testing::LogCapture log;
    util::testing::run_until_done(io, stop_refreshing(state, std::chrono::milliseconds(20)));
    EXPECT_TRUE(state->shutting_down()) << refreshing;
    EXPECT_EQ(log.count(kStillRunning), refreshing ? 1u : 0u) << log.text();
    EXPECT_EQ(state->refresh_lock.locked(), refreshing);  // the pass keeps its lock
  }
}

}  // namespace
}  // namespace rovedizi::auth
