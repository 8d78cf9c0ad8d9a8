// The text of a failed app-server request, against real child processes: the exit description
// only for a child the peer has seen go.

#include "harness/codex/app_server.h"

#include <gtest/gtest.h>

#include <csignal>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::codex {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

struct Failure {
  std::string error;  // the request's own display text
  std::string shown;  // what request_failure_text makes of it
};

// Starts `program`, fails a request on it (the peer's own failure when `own_error`, else the
// gone-child error a cancelled request gets while the child still runs) and shows the failure.
asio::awaitable<Failure> fail_request(std::filesystem::path program, bool own_error) {
  auto executor = co_await asio::this_coro::executor;
  auto spawned = co_await spawn_app_server(executor, program, SpawnOptions{{}, {}, false});
  if (!spawned) co_return Failure{"spawn: " + spawned.error().to_string(), ""};
  AppServer server = std::move(*spawned);
  HarnessError error = HarnessError::peer_gone("initialize: app-server exited before responding");
  if (own_error) {
    auto reply = co_await jsonrpc::request(server.peer, "initialize", json::object{});
    if (reply) co_return Failure{"answered", ""};
    error = reply.error();
  }
  auto shown = co_await request_failure_text(error, server.peer, server.child, *server.tail,
                                             *server.drained);
  co_return Failure{error.to_string(), std::move(shown)};
}

// A live child once got "codex app-server exited unexpectedly" for any gone-child error, after
// waiting for an exit that never came.
TEST(RequestFailureText, TheExitIsDescribedOnlyForAChildThePeerSawGo) {
  ::signal(SIGPIPE, SIG_IGN);  // as the engine does: a write to the dead child fails instead
  harness::testing::TempDir dir;
  auto dead = dir.script("dead-codex", "#!/bin/sh\nexit 3\n");
  auto live = dir.script("live-codex", "#!/bin/sh\nexec sleep 60\n");
  auto gone =
      harness::testing::run_async([&](asio::any_io_executor) { return fail_request(dead, true); });
  EXPECT_TRUE(gone.shown.starts_with("codex app-server exited unexpectedly (")) << gone.shown;
  EXPECT_NE(gone.shown.find('3'), std::string::npos) << gone.shown;

  auto running =
      harness::testing::run_async([&](asio::any_io_executor) { return fail_request(live, false); });
  EXPECT_EQ(running.shown, running.error);
  EXPECT_TRUE(running.shown.ends_with("initialize: app-server exited before responding"))
      << running.shown;
}

}  // namespace
}  // namespace rovedizi::harness::codex
