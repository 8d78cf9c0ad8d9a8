// Waits in a test until a condition holds, looking again every few milliseconds, up to a limit
// that only a fault reaches: the test waits for its event, never for a time.
#pragma once

#include <chrono>
#include <thread>

namespace rovedizi::util::testing {

template <typename Condition>
bool eventually(Condition condition,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace rovedizi::util::testing
