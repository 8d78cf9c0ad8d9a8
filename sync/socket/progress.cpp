/*
 * Converts the stream's millisecond stamps to instants on the steady clock and decides which
 * writes count as activity for the read side.
 */
#include "sync/socket/progress.h"

#include <algorithm>

namespace rovedizi::sync::socket {

std::uint64_t SocketProgress::stamp() const {
  const auto elapsed = Clock::now() - base;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

SocketProgress::Clock::time_point SocketProgress::last_activity(bool write_side) const {
  std::uint64_t ms = 0;
  if (write_side) {
    ms = write_ms;
  } else {
    ms = std::max(read_ms, settled_write_ms);
    // With read_ms 100, settled_write_ms 200 and write_ms 350, this gives 350 during a send, but
    // 200 after one that never waited.
    if (writing && write_ms > ms) ms = write_ms;
  }
  return base + std::chrono::milliseconds(ms);
}

SocketProgress::WriteGuard::WriteGuard(std::shared_ptr<SocketProgress> progress)
    : progress_(std::move(progress)) {
  progress_->writing = true;
  progress_->write_waited = false;
}

SocketProgress::WriteGuard::~WriteGuard() {
  // A write taken at once proves nothing about the peer; settling it would let pings alone keep a
  // silent connection's read side fresh.
  if (progress_->write_waited) progress_->settled_write_ms = progress_->write_ms;
  progress_->writing = false;
}

}  // namespace rovedizi::sync::socket
