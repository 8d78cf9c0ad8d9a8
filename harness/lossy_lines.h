#pragma once

// Reading a child's output stream line by line, surviving bytes that are not UTF-8, and the
// bounded tail of its last stderr lines that exit reports quote.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace rovedizi::harness {

// The longest line a reader keeps by default; a longer one is cut there.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

// Splits bytes into lines: "\n" ends a line, a "\r" before it goes too, a final line without
// "\n" is returned unchanged, invalid UTF-8 becomes U+FFFD. A line longer than `max_line`
// bytes is cut: its first `max_line` bytes come out as the line (ending in U+FFFD where the
// cut splits a character) and the rest up to its "\n" is dropped as it arrives, so the buffer
// never holds much more than `max_line` bytes plus what one `feed` adds.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}
  void feed(std::string_view bytes);
  // The next complete (or cut) line, if one is buffered.
  std::optional<std::string> next();
  // The same into `line`, whose room is used again; false (and `line` as it was) when no line
  // is buffered.
  bool next(std::string& line);
  // What is left once the stream has ended, if anything.
  std::optional<std::string> finish();
  // How many lines have been cut so far.
  std::size_t cut_lines() const { return cut_lines_; }

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::size_t start_ = 0;
  bool dropping_ = false;  // inside the rest of a line that was cut
  std::size_t cut_lines_ = 0;
};

// The pace of reads from a child's busy output stream. While the stream is busy (its last bytes
// came less than 2 ms before the next read and did not fill the read), the reader waits 1 ms
// before it reads, so what the child writes meanwhile comes in one read of up to `kChunk`
// bytes. A program that writes each line on its own (agent programs stream thousands of short
// lines per turn) would otherwise cost a wake-up and two reads per line. The first bytes after
// a quiet spell are read at once.
//
// While busy, the descriptor is taken out of the reactor (released from `stream`, kept by the
// pacer) and read directly after each pause: registered, every write of the child into the
// pipe would wake the thread during the pause. A read that finds nothing gives it back to
// `stream` and waits there. So between calls `stream` may be closed with its descriptor held
// here; the pacer closes it when destroyed. Used by one reader task, with one stream.
class ReadPacer {
 public:
  static constexpr std::size_t kChunk = 16 * 1024;

  explicit ReadPacer(boost::asio::any_io_executor executor);
  ReadPacer(ReadPacer&&) = delete;
  ~ReadPacer();

  // One read of `stream` into `buffer`, after the pause when the stream is busy; a pause
  // cancelled gives operation_aborted, as a cancelled read does.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::posix::stream_descriptor& stream, boost::asio::mutable_buffer buffer);

 private:
  // Takes the descriptor of `stream` out of the reactor, non-blocking, if it is not yet held.
  void hold(boost::asio::posix::stream_descriptor& stream);
  // Gives a descriptor held here back to `stream`.
  void restore(boost::asio::posix::stream_descriptor& stream);

  boost::asio::steady_timer pause_;
  std::chrono::steady_clock::time_point last_data_;
  std::size_t last_read_ = 0;
  int held_ = -1;  // the stream's descriptor while it is out of the reactor
};

// A line reader over one output stream of a child (it owns the descriptor). Lines longer than
// `max_line` bytes are cut (see LineSplitter) with a warning in the log. Engine thread.
class LossyLines {
 public:
  LossyLines(boost::asio::any_io_executor executor, int fd, std::size_t max_line = kMaxLineBytes);
  LossyLines(LossyLines&&) noexcept;
  LossyLines& operator=(LossyLines&&) noexcept;
  ~LossyLines();

  // The next line; nothing at end of stream; the stream's error on a read error.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> next_line();
  // The next complete line already read, without reading more: what `next_line` would give
  // now, or none when it would have to read (or the stream has ended).
  std::optional<std::string> buffered_line();
  // The same into `line`, whose room is used again; false (and `line` as it was) for none.
  bool buffered_line(std::string& line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The last non-empty stderr lines of a child: at most 6, each at most 700 characters, oldest
// first. Shared between the reader task that appends and the exit report that reads; guarded
// by its own mutex.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 6;
  static constexpr std::size_t kMaxChars = 700;

  // Trims Unicode white space; a blank line adds nothing.
  void push(std::string_view line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// Raised once by a child's stderr reader when the stream ends; keeps its permit, so a waiter
// that comes later completes at once. Raise from any thread; wait on the engine thread.
class DrainedSignal {
 public:
  explicit DrainedSignal(boost::asio::any_io_executor executor);
  ~DrainedSignal();
  void raise();
  bool raised() const;
  // Waits for the signal at most `limit`; true when it was raised.
  boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The usual stderr reader task: logs each line at debug level (redacted), appends it to
// `tail`, shows it to `observe` when given, raises `drained` at end of stream or on a read
// error.
boost::asio::awaitable<void> read_stderr(LossyLines stderr_lines, std::shared_ptr<StderrTail> tail,
                                         std::shared_ptr<DrainedSignal> drained,
                                         std::function<void(std::string_view)> observe = {});

}  // namespace rovedizi::harness
