#pragma once

// Claude Code's own login-refresh lock: while the program saves a refreshed login it holds a
// lock entry in its configuration folder, and a process stopped in that moment can lose the
// login. The adapter waits for the lock to go before it stops or replaces a Claude child.
// Polling only: the wait never creates or removes a lock. Engine-thread coroutine.

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace rovedizi::harness::claude {

inline constexpr std::chrono::seconds kLockStaleAge{20};
inline constexpr std::chrono::milliseconds kLockPollInterval{150};
inline constexpr std::chrono::seconds kLoginRefreshWait{40};

// The folder's ".oauth_refresh.lock" and its canonical path with ".lock" appended.
std::vector<std::filesystem::path> refresh_lock_paths(const std::filesystem::path& config_dir);

// The age of a lock entry; none when it does not exist. A time in the future gives zero.
std::optional<std::chrono::nanoseconds> lock_age(const std::filesystem::path& path);

// True when either lock is younger than 20 s.
bool refresh_in_flight(const std::filesystem::path& config_dir);

// Polls every 150 ms until no refresh is in flight (true) or `limit` has passed (false).
boost::asio::awaitable<bool> wait_for_login_refresh(std::filesystem::path config_dir,
                                                    std::chrono::milliseconds limit);

}  // namespace rovedizi::harness::claude
