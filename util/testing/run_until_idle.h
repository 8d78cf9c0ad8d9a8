#pragma once

// Test helper: runs an io_context until nothing more can happen on it without time passing or
// outside input: no handler is ready and no blocking-pool job is in flight. Timers not yet due
// stay pending. A test that checks something never happens after a step runs this instead of
// waiting a while: whatever the step set going, its handlers and its pool jobs, has run by then,
// however loaded the machine.

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "util/blocking.h"

namespace rovedizi::util::testing {

// Whether the context went idle within `limit` (which only a fault reaches: a task that posts
// itself again forever). Only the calling thread may run `io`.
inline bool run_until_idle(boost::asio::io_context& io,
                           std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the poll: a job counts until it has posted its completion, so with none
    // counted every completion is queued for the poll, and only a handler starts a new job.
    const bool no_jobs = util::wait_for_blocking_jobs(std::chrono::milliseconds(5));
    if (io.stopped()) io.restart();
    const std::size_t ran = io.poll();
    if (no_jobs && ran == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace rovedizi::util::testing
