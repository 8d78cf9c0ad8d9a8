/*
 * One coroutine awaits a beat, then sleeps until the next deadline, so its beats never overlap.
 * Each beat empties the shared call counter, posts the amount with the active run count, and puts
 * it back when the reply is an error or not 2xx. A failed beat is logged and the loop goes on.
 */
#include "engine/core/runner/heartbeat.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "engine/accounts/auth/edge_http.h"
#include "engine/accounts/auth/refresh.h"
#include "engine/accounts/auth/runner_key.h"
#include "util/json_write.h"

namespace rovedizi::runner {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> beat(auth::AuthStatePtr auth, HeartbeatSettings settings) {
  auto getting = auth::access_token(auth);
  auto token = co_await std::move(getting);
  if (!token) {
    spdlog::debug("runner: heartbeat skipped (no token) error={}", token.error().message());
    co_return;
  }
  const std::uint64_t active = settings.active_runs ? settings.active_runs() : 0;
  // Reads and clears in one atomic step, so a call counted at the same moment lands in this beat
  // or a later one, never in both.
  const std::uint64_t clients = settings.clients ? settings.clients->exchange(0) : 0;
  boost::json::object body;
  body["activeRuns"] = active;
  body["clients"] = clients;
  auto sending = auth::edge_send("POST", settings.url, util::json_compact(body), std::move(*token));
  auto reply = co_await std::move(sending);
  // Adds instead of storing, since calls may be counted while the request is in flight: 5 taken
  // and 2 new ones give 7.
  auto give_back = [&] {
    if (settings.clients) settings.clients->fetch_add(clients);
  };
  if (!reply) {
    give_back();
    spdlog::debug("runner: heartbeat failed error={}", reply.error().text);
    co_return;
  }
  if (reply->status < 200 || reply->status > 299) {
    give_back();
    spdlog::warn("runner: heartbeat rejected status={} detail={}", reply->status,
                 auth::runner_error_detail(reply->body));
    co_return;
  }
  spdlog::debug("runner: heartbeat active_runs={} clients={}", active, clients);
}

}  // namespace

asio::awaitable<void> heartbeat_task(auth::AuthStatePtr auth, HeartbeatSettings settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto beating = beat(auth, settings);
    co_await std::move(beating);
    // Counts from the previous deadline, so a beat's own duration adds no drift. With a 60 s
    // period, a 5 s beat leaves 55 s to wait; a 70 s beat has missed its deadline, and the next
    // falls at 130 s.
    next += settings.period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + settings.period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace rovedizi::runner
