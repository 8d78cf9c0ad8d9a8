#pragma once

// The reader of one terminal's pseudo-terminal master: a thread of its own that reads the master
// and hands the output over in batches of 12 ms from their first byte, so that a program writing
// fast wakes the engine thread once a batch instead of once a read. Output after a quiet spell
// (a keystroke's echo) is handed over as soon as it stops, without waiting for its batch.
//
// The master stays the caller's, and open until join() has returned; it must be non-blocking.
// The thread reads until end of input, a read error or stop(), hands over what it has gathered,
// and ends: the end is seen only after every byte read before it. What waits to be taken is
// bounded (kMaxPendingBytes): beyond it the thread waits for the engine, and the program in turn
// on the full terminal.
//
// take() and wait() belong to the executor's thread; stop() may be called from any thread;
// join() blocks until the thread has returned, which is prompt once it has been stopped or has
// ended. The destructor stops and joins.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "util/named_thread.h"

namespace rovedizi::terminals {

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr auto kBatchDelay = std::chrono::milliseconds(12);
// A batch is handed over early once it holds this much.
inline constexpr std::size_t kHandOverBytes = 262144;
inline constexpr std::size_t kMaxPendingBytes = 1048576;

class PtyReader {
 public:
  // Starts the thread, named `name` (the kernel keeps 15 bytes); `batch_delay` is the batch's
  // span from its first byte (another than kBatchDelay: tests).
  static std::expected<std::unique_ptr<PtyReader>, std::error_code> start(
      int master, std::string name, boost::asio::any_io_executor executor,
      std::chrono::steady_clock::duration batch_delay = kBatchDelay);
  ~PtyReader();
  PtyReader(const PtyReader&) = delete;
  PtyReader& operator=(const PtyReader&) = delete;

  struct Taken {
    std::string bytes;   // everything handed over since the last take, in order
    bool ended = false;  // the thread has handed over its last bytes
  };
  Taken take();

  // Returns once there is something to take or the reader has ended (at once if so already).
  // Cancelling the awaiting coroutine throws boost::system::system_error (operation_aborted).
  boost::asio::awaitable<void> wait();

  // Whether the thread waits for room: what waits to be taken has reached kMaxPendingBytes.
  bool held_back() const;

  // Tells the thread to hand over what it has and end.
  void stop();
  void join();

 private:
  struct Shared;
  PtyReader(std::shared_ptr<Shared> shared, boost::asio::posix::stream_descriptor ready);

  std::shared_ptr<Shared> shared_;
  boost::asio::posix::stream_descriptor ready_;  // readable when the thread has woken a waiter
  util::NamedThread thread_;
};

// The reader thread's pacing, a pure part of it that tests reach here.
namespace detail {

using Clock = std::chrono::steady_clock;

// A program that writes many short lines makes the pseudo-terminal hand over a few bytes at a
// time, and a reader that read each of them would make a system call every few bytes (a reader
// woken by readiness, or one that reads on until EAGAIN, reads tens of bytes a call: the line
// discipline wakes it for every write the program makes). So a read that finds the line
// discipline's buffer less than full is followed by a pause, and the next one finds what came
// meanwhile. A read that finds it full (kFullRead: it holds 4 KiB) goes on at once: more waits
// behind it, and a writer whose terminal stays full costs the kernel a wake-up of its flush
// worker for every write, which slows the program. The pause is paced by the output's own rate
// (Pacer): each read after a pause tells how fast the output came, and the next pause lasts as
// long as kGatherTarget bytes take at that rate, so reads settle near 3 KiB (the timer's slack
// and the wake-up add about a fifth) without the buffer filling. A busy program's output waits for
// its 12 ms batch anyway, so a pause of at most 1 ms costs it no latency; a read after an idle
// wait (a keystroke's echo) is made at once, and the echo goes after one pause at most.
constexpr auto kGatherDelay = std::chrono::microseconds(250);  // the pause before a rate is known
constexpr auto kGatherMin = std::chrono::microseconds(50);
constexpr auto kGatherMax = std::chrono::microseconds(1000);
constexpr double kGatherTarget = 2560;
constexpr std::size_t kFullRead = 4000;

// The pauses between the reads of a program that keeps writing.
class Pacer {
 public:
  // A read of `n` bytes at `now`; `paused`: a pause came before it (not an idle wait).
  void read(std::size_t n, Clock::time_point now, bool paused) {
    if (paused) {
      const double took = static_cast<double>(std::max<Clock::rep>(
          1, std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count()));
      const double seen = static_cast<double>(n) / took;
      if (n >= kFullRead) {
        // The buffer filled during the pause, so the output came faster than that: shorter.
        bytes_per_ns_ = std::max(bytes_per_ns_, seen) * 1.5;
      } else {
        bytes_per_ns_ = bytes_per_ns_ > 0 ? (bytes_per_ns_ + seen) / 2 : seen;
      }
    }
    last_ = now;
  }

  // The pause before the next read.
  Clock::duration pause() const {
    if (bytes_per_ns_ <= 0) return kGatherDelay;
    const auto wanted = std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::min(kGatherTarget / bytes_per_ns_, 1e9)));
    return std::clamp<Clock::duration>(wanted, kGatherMin, kGatherMax);
  }

 private:
  double bytes_per_ns_ = 0;  // the output's rate as the last reads saw it; 0: not known yet
  Clock::time_point last_{};
};

}  // namespace detail

}  // namespace rovedizi::terminals
