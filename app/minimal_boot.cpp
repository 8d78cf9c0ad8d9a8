#include "app/minimal_boot.h"

#include <csignal>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/data_dir.h"
#include "app/device_identity.h"
#include "app/lock_retry.h"
#include "util/blocking.h"

namespace rovedizi::app {

boost::asio::awaitable<EngineResult> minimal_boot(EngineConfig config) {
  const auto executor = co_await boost::asio::this_coro::executor;
  bool stop = false;
  boost::asio::steady_timer idle(executor);
  boost::asio::signal_set signals(executor, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    stop = true;
    idle.cancel();
  });

  spdlog::info("background engine starting");
  if (auto made = create_private_dir(config.data_dir); !made) {
    co_return std::unexpected(engine::BoxedError(engine::EngineError::io(made.error())));
  }
  auto lock =
      co_await acquire_engine_lock_patiently(config.data_dir, RetryWindow{}, [&] { return stop; });
  if (!lock) {
    if (stop) co_return EngineResult{};
    co_return std::unexpected(engine::BoxedError(lock.error()));
  }
  auto device_id =
      co_await util::run_blocking([&] { return load_device_identity(config.data_dir); });
  if (!device_id) {
    release_engine_lock(std::move(*lock));
    co_return std::unexpected(engine::BoxedError(device_id.error()));
  }
  spdlog::info("background engine running device_id={} data_dir={} port={}", *device_id,
               config.data_dir.string(), config.rpc_port);

  while (!stop) {
    idle.expires_after(std::chrono::hours(24));
    co_await idle.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  spdlog::info("background engine shutting down");
  release_engine_lock(std::move(*lock));
  co_return EngineResult{};
}

}  // namespace rovedizi::app
