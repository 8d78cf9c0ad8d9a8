#pragma once

// The reconnect wait of the registry room's back-off: drains both wake receivers, parks a
// back-off of 30 s or less at exactly 30 s while the network path is lost, and ends early on
// a message or lag notice on either receiver.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "sync/wake/broadcast.h"

namespace rovedizi::wake {

inline constexpr std::chrono::seconds kParkedBackoff{30};

// The wait a back-off of `backoff` becomes when `path_lost`.
std::chrono::nanoseconds parked(std::chrono::nanoseconds backoff, bool path_lost);

enum class WaitEnd { Elapsed, Woken };

// Waits out `backoff` (parked by network_path_lost read now) unless a signal arrives on
// `resume` or `network` first. Both receivers must outlive the wait.
boost::asio::awaitable<WaitEnd> backoff_wait(std::chrono::nanoseconds backoff, Receiver* resume,
                                             Receiver* network);

}  // namespace rovedizi::wake
