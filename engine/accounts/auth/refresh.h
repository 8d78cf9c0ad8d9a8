// The access token: the getter every edge caller uses, the refresh pass (one at a time, with a
// cool-down after failures), the one shared refresh that concurrent callers join, and the
// auth task that renews the token shortly before it expires.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "engine/accounts/auth/auth_state.h"
#include "sync/wake/broadcast.h"

namespace rovedizi::auth {

// One refresh pass. With an organization it asks for a token scoped to it and never signs out.
boost::asio::awaitable<RefreshResult> refresh_once(AuthStatePtr state,
                                                   std::optional<std::string> org_id);
// Without an organization: joins the running shared refresh or starts it as a task of its own,
// so it finishes whatever its first caller does. With one: a pass of its own.
boost::asio::awaitable<RefreshResult> refresh(AuthStatePtr state,
                                              std::optional<std::string> org_id);
// A usable access token, refreshing when needed.
boost::asio::awaitable<std::expected<std::string, AuthTokenError>> access_token(AuthStatePtr state);

inline constexpr std::chrono::milliseconds kRefreshStopLimit{10'000};

// The engine's stop: waits up to 10 s for a running refresh pass to finish (so a rotated refresh
// token reaches session.json), then makes every later pass a no-op and closes the callback
// listener. A pass still running after `limit` is logged and left behind.
boost::asio::awaitable<void> stop_refreshing(AuthStatePtr state,
                                             std::chrono::milliseconds limit = kRefreshStopLimit);

// The engine's wake signals the auth task follows, subscribed before the task starts so that
// only signals sent after that count: the system resumed from sleep, the network came back.
struct WakeSignals {
  wake::Receiver resume;
  wake::Receiver network;
};

// Settles the sign-in state at start, then keeps the token fresh while signed in: it renews
// the token 30 s before its end, at once after a system resume, and when the network comes back
// or the computer wakes it clears the cool-down of a failed refresh and tries again. Runs until
// cancelled or the engine stops.
boost::asio::awaitable<void> auth_task(AuthStatePtr state, WakeSignals signals);

}  // namespace rovedizi::auth
