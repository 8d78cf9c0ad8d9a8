/*
 * Repeats the lock acquisition until it succeeds, the window closes or a stop is requested.
 * Attempts run on the blocking pool and a timer spaces them, so the coroutine's own executor stays
 * free meanwhile.
 */
#include "engine/core/instance/lock_retry.h"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/blocking.h"

namespace rovedizi::instance {

boost::asio::awaitable<std::expected<EngineLock, engine::EngineError>>
acquire_engine_lock_patiently(std::filesystem::path data_dir, RetryWindow window,
                              std::function<bool()> stop_requested) {
  const auto started = std::chrono::steady_clock::now();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  bool said_waiting = false;
  while (true) {
    auto attempt = co_await util::run_blocking([&] { return acquire_engine_lock(data_dir); });
    if (attempt) co_return attempt;
    // Said at once, so that a user whose other engine still runs is not left with a minute of
    // silence before the error.
    if (!said_waiting) {
      spdlog::warn("waiting up to {} s for the engine lock error={}",
                   std::chrono::duration_cast<std::chrono::seconds>(window.limit).count(),
                   engine::to_string(attempt.error()));
      said_waiting = true;
    }
    // Checked after an attempt, so one is made even with a zero `limit`, and an attempt begun
    // inside the window may end past it.
    if (std::chrono::steady_clock::now() - started >= window.limit || stop_requested()) {
      co_return attempt;
    }
    timer.expires_after(window.interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Asked again so that a stop requested during the pause does not start another attempt.
    if (stop_requested()) co_return attempt;
  }
}

}  // namespace rovedizi::instance
