#pragma once

// The reader of one terminal's pseudo-terminal master: a thread of its own that reads the master
// and hands the output over in batches of 12 ms from their first byte, so that a program writing
// fast wakes the engine thread once a batch instead of once a read.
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

#include <chrono>
#include <cstddef>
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
  // Starts the thread, named `name` (the kernel keeps 15 bytes).
  static std::expected<std::unique_ptr<PtyReader>, std::error_code> start(
      int master, std::string name, boost::asio::any_io_executor executor);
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

}  // namespace rovedizi::terminals
