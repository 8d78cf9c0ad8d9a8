#include "engine/accounts/auth/refresh.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "util/base64.h"
#include "util/blocking.h"
#include "util/http/testing/http_server.h"
#include "util/read_file.h"
#include "util/testing/log_capture.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::auth {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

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

// The stop held the refresh lock until the sign-in's session writes had ended, so a token call
// made meanwhile waited behind the whole stop instead of seeing the stop flag at once.
TEST(StopRefreshing, TheLockIsGivenBackBeforeTheSessionWritesAreAwaited) {
  boost::asio::io_context io;
  auto state =
      std::make_shared<AuthState>(io.get_executor(), AuthConfig{}, std::nullopt, std::nullopt);
  std::optional<bool> locked_while_writing;
  auto writer = [](AuthStatePtr s, std::optional<bool>& seen) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!s->shutting_down()) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    seen = s->refresh_lock.locked();
  };
  state->write_tasks.spawn(writer(state, locked_while_writing), "session writer");
  util::testing::run_until_done(io, stop_refreshing(state, std::chrono::milliseconds(20)));
  ASSERT_TRUE(locked_while_writing);
  EXPECT_FALSE(*locked_while_writing);
}

// The token getter's first pass against `edge`, for a signed-in session whose refresh the edge
// answers.
std::expected<std::string, AuthTokenError> first_token(util::http::testing::HttpServer& edge) {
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
  const AuthTokenError& error = token.error();
  EXPECT_EQ(error.what, AuthTokenError::Case::RefreshFailed);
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

TEST(AuthTokenError, EachCaseWritesItsFixedText) {
  using Case = AuthTokenError::Case;
  const struct {
    AuthTokenError error;
    std::string text;
  } cases[] = {
      {AuthTokenError::of(Case::SignedOut), "signed out"},
      {AuthTokenError::of(Case::RunnerTokenUnavailable),
       "access token temporarily unavailable: runner token unavailable"},
      {AuthTokenError::of(Case::SessionChanged),
       "access token temporarily unavailable: session changed during refresh; retry"},
      {AuthTokenError::refresh_failed(
           RefreshError{RefreshError::Case::EdgeUnreachable, "connection refused", 0}),
       "access token temporarily unavailable: could not reach the edge during refresh: "
       "connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// The monotonic clock stops while the computer sleeps; a token's age is the larger of its
// monotonic and its wall-clock age, so a token that ran out during a suspend is not handed out.
TEST(CachedToken, ATokenThatRanOutDuringASuspendIsNotUsable) {
  using std::chrono::minutes;
  const auto now = SteadyClock::now();
  const auto wall_now = WallClock::now();
  const struct {
    const char* name;
    minutes monotonic_age;
    std::optional<minutes> wall_age;
    minutes left;
  } cases[] = {
      {"no suspend", minutes(10), minutes(10), minutes(50)},
      {"slept past the end", minutes(10), minutes(120), minutes(0)},
      {"slept a while", minutes(10), minutes(40), minutes(20)},
      {"wall clock set back", minutes(10), minutes(-30), minutes(50)},
      {"no wall time noted", minutes(10), std::nullopt, minutes(50)},
  };
  for (const auto& c : cases) {
    CachedToken token{"t", std::chrono::hours(1), now - c.monotonic_age};
    if (c.wall_age) token.obtained_wall = wall_now - *c.wall_age;
    EXPECT_EQ(token.remaining(now, wall_now), c.left) << c.name;
  }
}

// An access token of one hour for organization org-1 (iat 1000, exp 4600).
constexpr const char* kHourToken =
    "eyJhbGciOiJub25lIn0.eyJvcmdfaWQiOiJvcmctMSIsImlhdCI6MTAwMCwiZXhwIjo0NjAwfQ.sig";

// A signed-in account against `edge`, its session file in a folder of its own, and the two
// wake channels its auth task follows, raised by hand.
struct AuthTaskRig {
  explicit AuthTaskRig(util::http::testing::HttpServer& edge) {
    AuthConfig config;
    config.edge_url = edge.base();
    config.client_id = "client";
    config.data_dir = data;
    state = std::make_shared<AuthState>(
        io.get_executor(), config,
        StoredSession{"refresh-1", {"u-1", "a@example.com", {}}, "org-1"}, std::nullopt);
  }

  WakeSignals signals() {
    return {resume.subscribe(io.get_executor()), network.subscribe(io.get_executor())};
  }
  // Runs the auth task beside `scenario` until the scenario ends; the task is then cancelled.
  bool run(asio::awaitable<bool> scenario) {
    auto task = [](AuthStatePtr state, WakeSignals signals) -> asio::awaitable<bool> {
      co_await auth_task(std::move(state), std::move(signals));
      co_return false;
    };
    auto both = task(state, signals()) || std::move(scenario);
    auto ended = util::testing::run_until_done(io, std::move(both));
    return ended.index() == 1 && std::get<1>(ended);
  }

  asio::io_context io;
  util::testing::TempDir dir;
  std::filesystem::path data = dir.path();
  AuthStatePtr state;
  wake::Broadcast resume;
  wake::Broadcast network;
};

// True once `receiver` sees a change; false when a limit that only a fault reaches runs out.
template <class T>
asio::awaitable<bool> changed_within(util::WatchReceiver<T>& receiver,
                                     std::chrono::milliseconds within = std::chrono::seconds(20)) {
  asio::steady_timer limit(co_await asio::this_coro::executor, within);
  auto changing = receiver.changed();
  auto ended = co_await (std::move(changing) || limit.async_wait(asio::use_awaitable));
  co_return ended.index() == 0;
}

// A laptop that sleeps while the auth task waits to renew a token of an hour wakes with that
// token past its end: the resume ends the wait and the token is renewed at once.
TEST(AuthTask, ASystemResumeRenewsATokenThatRanOutDuringTheSuspend) {
  util::http::testing::HttpServer edge;
  edge.route("/auth/refresh",
             util::http::testing::Route(200, std::string(R"({"accessToken":")") + kHourToken +
                                                 R"(","refreshToken":"refresh-2"})"));
  AuthTaskRig rig(edge);
  rig.state->cached = CachedToken::obtained_now("old", std::chrono::hours(1));
  auto view = rig.state->view();
  auto stored = rig.state->session_changes.sender.subscribe();
  auto scenario = [](AuthTaskRig& rig, util::WatchReceiver<AuthView>& view,
                     util::WatchReceiver<std::uint64_t>& stored) -> asio::awaitable<bool> {
    // The task publishes the signed-in state, then sleeps toward the renewal 30 s before the end.
    auto settling = view.changed();
    co_await std::move(settling);
    // The suspend: the wall clock ran on for two hours, the monotonic clock did not.
    rig.state->cached->obtained_wall = *rig.state->cached->obtained_wall - std::chrono::hours(2);
    rig.resume.send();
    auto renewing = changed_within(stored);
    co_return co_await std::move(renewing);
  };
  EXPECT_TRUE(rig.run(scenario(rig, view, stored)));
  EXPECT_EQ(edge.requests(), std::vector<std::string>{"/auth/refresh"});
  ASSERT_TRUE(rig.state->cached);
  EXPECT_EQ(rig.state->cached->token, kHourToken);
  EXPECT_EQ(rig.state->session->refresh_token, "refresh-2");
}

// A refresh that failed leaves a cool-down; the computer waking or the network coming back
// clears it (the auth epoch moves) and the token is fetched again at once.
TEST(AuthTask, AResumeOrARestoredNetworkClearsTheCooldownAndRetries) {
  const struct {
    const char* name;
    wake::Broadcast AuthTaskRig::*signal;
  } cases[] = {
      {"system resume", &AuthTaskRig::resume},
      {"network restored", &AuthTaskRig::network},
  };
  for (const auto& c : cases) {
    util::http::testing::HttpServer edge;
    auto refused = std::make_shared<std::atomic<bool>>(false);
    util::http::testing::Route route(
        200, std::string(R"({"accessToken":")") + kHourToken + R"(","refreshToken":"refresh-2"})");
    route.on_request = [refused](const util::http::testing::Received&,
                                 util::http::testing::Route& reply) {
      if (!refused->exchange(true)) reply.status = 503;
    };
    edge.route("/auth/refresh", route);
    AuthTaskRig rig(edge);
    auto epochs = rig.state->epoch.sender.subscribe();
    auto scenario = [](AuthTaskRig& rig, wake::Broadcast& signal,
                       util::WatchReceiver<std::uint64_t>& epochs) -> asio::awaitable<bool> {
      auto stored = rig.state->session_changes.sender.subscribe();
      // Join the task's first refresh: it fails, and the task goes on to its cool-down wait.
      auto joining = refresh(rig.state, std::nullopt);
      const RefreshResult first = co_await std::move(joining);
      if (first) co_return false;
      // A resume is kept until the task waits; a network signal queued before that wait begins
      // is dropped, so it is sent until the cool-down is cleared (later ones are dropped too).
      const bool kept = &signal == &rig.resume;
      bool cleared = false;
      for (int attempt = 0; attempt < 400 && !cleared; ++attempt) {
        signal.send();
        auto clearing = changed_within(
            epochs, kept ? std::chrono::milliseconds(20'000) : std::chrono::milliseconds(50));
        cleared = co_await std::move(clearing);
        if (kept) break;
      }
      if (!cleared) co_return false;
      auto renewing = changed_within(stored);
      co_return co_await std::move(renewing);
    };
    EXPECT_TRUE(rig.run(scenario(rig, rig.*(c.signal), epochs))) << c.name;
    EXPECT_EQ(edge.requests(), (std::vector<std::string>{"/auth/refresh", "/auth/refresh"}))
        << c.name;
    ASSERT_TRUE(rig.state->cached) << c.name;
    EXPECT_EQ(rig.state->cached->token, kHourToken) << c.name;
  }
}

// What a subscriber woken by a refresh that moves the organization finds: the new session is
// already on disk. The blocking pool is held from the moment the edge has the request, so the
// file cannot have been written before the engine thread has done all it can.
TEST(RefreshOnce, SubscribersWokenByANewOrganizationFindItOnDisk) {
  util::testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "session.json";
  std::promise<void> asked, answer;
  std::shared_future<void> answering = answer.get_future().share();
  util::http::testing::HttpServer edge;
  util::http::testing::Route route(200, R"({"accessToken":"h.)" +
                                            util::base64url_encode(R"({"org_id":"org-2"})") +
                                            R"(.s","refreshToken":"refresh-2"})");
  route.on_request = [&asked, answering](const auto&, auto&) {
    asked.set_value();
    answering.wait();
  };
  edge.route("/auth/refresh", route);
  asio::io_context io;
  AuthConfig config;
  config.edge_url = edge.base();
  config.client_id = "client";
  config.data_dir = dir.path();
  auto state = std::make_shared<AuthState>(io.get_executor(), config,
                                           StoredSession{"refresh-1", {"u", "e@x", {}}, "org-1"},
                                           std::nullopt);

  std::optional<std::string> at_view;
  auto read_when = [&file, &at_view](util::WatchReceiver<AuthView> views) -> asio::awaitable<void> {
    const bool changed = co_await views.changed();
    if (changed) at_view = util::read_file(file).value_or("<none>");
  };
  asio::co_spawn(io, read_when(state->view()), asio::detached);
  std::optional<RefreshResult> result;
  asio::co_spawn(io, refresh_once(state, std::nullopt),
                 [&result](std::exception_ptr, RefreshResult r) { result = std::move(r); });
  while (io.poll() > 0) {
  }
  asked.get_future().wait();
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  const std::size_t threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < 2 * threads; ++i)
    asio::post(util::blocking_pool(), [released] { released.wait(); });
  answer.set_value();
  io.run_one();  // the edge's reply
  while (io.poll() > 0) {
  }
  go.set_value();
  io.restart();
  io.run();
  ASSERT_TRUE(result && *result && **result);
  ASSERT_TRUE(at_view);
  EXPECT_NE(at_view->find("org-2"), std::string::npos) << *at_view;
  EXPECT_EQ(state->view().borrow().org_id, "org-2");
}

}  // namespace
}  // namespace rovedizi::auth
