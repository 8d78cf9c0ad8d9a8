#pragma once

// Claude Code's refresh lock, taken by the engine while it changes Claude Code's login: the
// two lock folders Claude Code itself uses while it saves a refreshed login, each created with
// mkdir, a stale one (20 s or older) stolen, and kept fresh by a heartbeat while held.
// Engine-thread coroutine; the folder work runs on the blocking pool.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/accounts/agent_accounts/stores/paths.h"
#include "engine/accounts/agent_accounts/stores/store_error.h"
#include "util/task_tracker.h"

namespace rovedizi::agent_accounts::stores {

class ClaudeLoginLock {
 public:
  struct State;
  explicit ClaudeLoginLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ClaudeLoginLock(ClaudeLoginLock&&) noexcept = default;
  ClaudeLoginLock& operator=(ClaudeLoginLock&&) noexcept = default;
  ~ClaudeLoginLock();

 private:
  std::shared_ptr<State> state_;
};

// ClaudeBusy after `limit`, or ClaudeLockFailed with the operating system's reason.
// The lock's heartbeat runs in `tasks`, which must outlive the call.
boost::asio::awaitable<std::expected<ClaudeLoginLock, LoginStoreError>> lock_claude_login(
    AgentStorePaths paths, util::TaskTracker& tasks,
    std::chrono::milliseconds limit = std::chrono::seconds(45));

}  // namespace rovedizi::agent_accounts::stores
