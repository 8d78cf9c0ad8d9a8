#include "engine/accounts/auth/refresh.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "util/http/testing/http_server.h"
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

// The token getter's first pass against `edge`, for a signed-in session whose refresh the edge
// answers.
std::expected<std::string, AccessTokenError> first_token(util::http::testing::HttpServer& edge) {
  boost::asio::io_context io;
  AuthConfig config;
  config.edge_url = edge.base();
  config.client_id = "client";
  auto state = std::make_shared<AuthState>(io.get_executor(), config,
                                           StoredSession{"refresh-1", {}, "org-1"}, std::nullopt);
  return util::testing::run_until_done(io, access_token(state));
}

// A refresh the edge refuses leaves the token getter's error holding the refresh's own error
// value; its text is written only when the error is shown.
TEST(AccessToken, ARefusedRefreshKeepsTheRefreshErrorWhole) {
  util::http::testing::HttpServer edge;
  edge.route("/auth/refresh", util::http::testing::Route(503, "{}"));
  auto token = first_token(edge);
  ASSERT_FALSE(token);
  const AccessTokenError& error = token.error();
  EXPECT_EQ(error.what, AccessTokenError::Case::RefreshFailed);
  EXPECT_FALSE(error.signed_out());
  ASSERT_TRUE(error.refresh);
  EXPECT_EQ(error.refresh->what, RefreshError::Case::Failed);
  EXPECT_EQ(error.refresh->status, 503);
  EXPECT_EQ(error.message(), "access token temporarily unavailable: refresh failed (503)");
  EXPECT_EQ(edge.requests(), std::vector<std::string>{"/auth/refresh"});
}

// A reply the edge sends that cannot be read fails the pass with the reader's error kept whole:
// which reply and field, and the JSON reader's own message in the text.
TEST(AccessToken, AnUnreadableRefreshReplyKeepsTheReadError) {
  const struct {
    std::string body;
    std::string field;
    std::string text;
  } cases[] = {
      {R"({"accessToken":"a"})", "refreshToken",
       "malformed refresh response: missing field `refreshToken`"},
      {R"({"accessToken":7,"refreshToken":"r"})", "accessToken",
       "malformed refresh response: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    util::http::testing::HttpServer edge;
    edge.route("/auth/refresh", util::http::testing::Route(200, c.body));
    auto token = first_token(edge);
    ASSERT_FALSE(token) << c.body;
    ASSERT_TRUE(token.error().refresh);
    const RefreshError& refresh = *token.error().refresh;
    EXPECT_EQ(refresh.what, RefreshError::Case::Malformed);
    ASSERT_TRUE(refresh.read);
    EXPECT_EQ(refresh.read->reply, ReadError::Reply::Tokens);
    EXPECT_EQ(refresh.read->field, c.field);
    EXPECT_TRUE(std::holds_alternative<util::JsonError>(refresh.read->json));
    EXPECT_EQ(to_string(refresh), c.text);
  }
}

TEST(AccessTokenError, EachCaseWritesItsFixedText) {
  using Case = AccessTokenError::Case;
  const struct {
    AccessTokenError error;
    std::string text;
  } cases[] = {
      {AccessTokenError::of(Case::SignedOut), "signed out"},
      {AccessTokenError::of(Case::RunnerTokenUnavailable),
       "access token temporarily unavailable: runner token unavailable"},
      {AccessTokenError::of(Case::SessionChanged),
       "access token temporarily unavailable: session changed during refresh; retry"},
      {AccessTokenError::refresh_failed(
           RefreshError{RefreshError::Case::EdgeUnreachable, "connection refused", 0}),
       "access token temporarily unavailable: could not reach the edge during refresh: "
       "connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace rovedizi::auth
