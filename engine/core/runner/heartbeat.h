// The Cloud runner's heartbeat: every period it tells the edge, with the runner token, how many
// runs are active and how many calls it served since the last beat that got through.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/accounts/auth/auth_state.h"

namespace rovedizi::runner {

struct HeartbeatSettings {
  std::string url;  // the edge base with trailing "/" removed, then "/runner/heartbeat"
  std::chrono::milliseconds period = std::chrono::seconds(60);
  std::function<std::uint64_t()> active_runs;
  // Calls counted since the last beat; taken at each beat and given back when it fails.
  std::shared_ptr<std::atomic<std::uint64_t>> clients;
};

// Runs until cancelled; the first beat is immediate, a late beat pushes the next ones back.
boost::asio::awaitable<void> heartbeat_task(auth::AuthStatePtr auth, HeartbeatSettings settings);

}  // namespace rovedizi::runner
