#pragma once

// The per-connection record of a sync socket's last read and write, stamped by the tracked TCP
// stream at the bottom of the socket and kept by the socket driver for its watchdog.
//
// Stamps are whole milliseconds since `base`, the moment the TCP connection was made. The
// record is used by the one task that drives its socket, so plain fields suffice; it is shared
// (reference-counted) only so the driver can hold it beside the stream.

#include <chrono>
#include <cstdint>
#include <memory>

namespace rovedizi::sync::socket {

struct SocketProgress {
  using Clock = std::chrono::steady_clock;

  Clock::time_point base = Clock::now();
  std::uint64_t read_ms = 0;   // end of the last read that delivered a byte
  std::uint64_t write_ms = 0;  // end of the last write that accepted a byte
  std::uint64_t settled_write_ms = 0;
  bool writing = false;
  bool write_waited = false;

  // The elapsed time since `base`, truncated to whole milliseconds.
  std::uint64_t stamp() const;

  // The instant of the last activity that counts for a side: the write side counts write_ms;
  // the read side counts the later of read_ms and settled_write_ms, or write_ms while a send
  // is in progress and it is later still.
  Clock::time_point last_activity(bool write_side) const;

  // Marks a send in progress until the guard is released: then a send that had to wait for
  // the socket keeps its last write counted for the read side (settled_write_ms).
  class WriteGuard {
   public:
    explicit WriteGuard(std::shared_ptr<SocketProgress> progress);
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard();

   private:
    std::shared_ptr<SocketProgress> progress_;
  };
};

using ProgressPtr = std::shared_ptr<SocketProgress>;

inline SocketProgress::WriteGuard begin_write(ProgressPtr progress) {
  return SocketProgress::WriteGuard(std::move(progress));
}

}  // namespace rovedizi::sync::socket
