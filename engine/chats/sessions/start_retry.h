#pragma once

// Start retries: a start that failed for a reason that passes by itself (the agent's program is
// being replaced, a busy resource, an interrupted call) is sent through the start path again,
// up to three times per turn, after 250 ms, 1 s and 3 s. Engine-thread code; the one blocking
// check (the program's modification time) runs on the blocking pool.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "harness/harness.h"
#include "harness/harness_error.h"

namespace rovedizi::sessions {

class SessionsEngine;
struct StartRequest;

inline constexpr std::uint32_t kMaxTransientRetries = 3;

// The wait before the retry that follows `retries_made` earlier retries (0 to 2).
std::chrono::milliseconds start_retry_delay(std::uint32_t retries_made);

// Whether a start error is worth a retry: would-block, resource-busy, text-file-busy or
// interrupted, or permission-denied while the program was modified less than 60 s ago.
boost::asio::awaitable<bool> transient_start_failure(const harness::Harness& agent,
                                                     harness::HarnessError error);

// Why a turn is started again: its agent died before its session began (once per turn), or
// its start failed for a reason that passes by itself. A transient retry of a turn that was
// itself restarted after a start-up crash is still a transient retry.
enum class RetryKind { StartupCrash, Transient };

// The retry task: one start of the turn; a failed dispatch is logged under the retry's kind
// and leaves the chat errored.
boost::asio::awaitable<void> retry_start(SessionsEngine& engine, StartRequest request,
                                         RetryKind kind);

}  // namespace rovedizi::sessions
