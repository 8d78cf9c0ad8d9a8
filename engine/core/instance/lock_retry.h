#pragma once

// Taking the single-instance lock patiently at start-up: an engine that finds another one
// running keeps trying, so that it takes over soon after the other has stopped.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "engine/core/instance/engine_lock.h"

namespace rovedizi::instance {

struct RetryWindow {
  // Failed attempts are repeated `interval` apart until `limit` has passed since the first;
  // then the last error ends the wait.
  std::chrono::milliseconds limit{60'000};
  std::chrono::milliseconds interval{250};
};

// Runs `acquire_engine_lock` on the blocking pool until it succeeds or the window closes.
// Between attempts, `stop_requested` is asked whether to give up; when it says yes the last
// error is returned.
boost::asio::awaitable<std::expected<EngineLock, engine::EngineError>>
acquire_engine_lock_patiently(std::filesystem::path data_dir, RetryWindow window,
                              std::function<bool()> stop_requested);

}  // namespace rovedizi::instance
