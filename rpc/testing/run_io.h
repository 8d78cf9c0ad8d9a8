// Test helpers that drive an io_context on the test's own thread without sleeping a fixed time.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace rovedizi::rpc::testing {

// Runs every handler that is ready until none is left: all that queues, notifiers and
// cancellations can do without a timer. Deterministic, whatever the machine's speed.
inline void run_ready(boost::asio::io_context& io) {
  for (;;) {
    io.restart();
    if (io.poll() == 0) return;
  }
}

// Runs `io` until `done` holds (work of other threads included); false when it does not
// within `timeout`.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    // With no work at all the context returns at once; what is awaited runs elsewhere.
    if (io.stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace rovedizi::rpc::testing
