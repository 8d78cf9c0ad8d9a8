#include "engine/core/boot/app_gone.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/blocking.h"

namespace rovedizi::engine {

namespace asio = boost::asio;

asio::awaitable<void> stop_when_app_gone(std::filesystem::path path,
                                         std::chrono::milliseconds period,
                                         std::function<bool()> idle, std::function<void()> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    // Running work keeps the engine whatever the path: it is not looked up meanwhile.
    if (!idle()) continue;
    // A path whose metadata cannot be had (missing, dangling, out of reach) is gone.
    auto gone = [&path] {
      struct stat info {};
      return ::stat(path.c_str(), &info) != 0;
    };
    if (!co_await util::run_blocking(gone)) continue;
    // The work that may have begun during the look keeps the engine too.
    if (!idle()) continue;
    spdlog::info("the app is gone; stopping the background engine path={}", path.string());
    stop();
    co_return;
  }
}

}  // namespace rovedizi::engine
