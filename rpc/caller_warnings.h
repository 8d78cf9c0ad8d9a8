#pragma once

// Warnings a caller can cause as often as it likes (a malformed frame, a failed handshake), so
// that a flood of them cannot fill the log: the first warnings of an interval (one, or as many as
// given) are logged whole and the rest of that interval only counted; the count is logged as one
// line, "<module>: <n> more <what> in the last interval", when the next interval's first warning
// comes, or at `flush` (a connection's end, the listener's). Each connection's reader keeps its
// own for the frames it reads; the listener keeps one for each kind of its handshake warnings.
// Not thread-safe.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::rpc {

class CallerWarnings {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{10};

  // `module` is the log's word for the part that warns ("rpc"), `what` names the warnings
  // counted, in the plural ("malformed client frames"); `whole` is how many of an interval are
  // logged whole.
  CallerWarnings(std::string module, std::string what, std::size_t whole = 1)
      : module_(std::move(module)), what_(std::move(what)), whole_(whole) {}
  CallerWarnings(const CallerWarnings&) = delete;
  CallerWarnings& operator=(const CallerWarnings&) = delete;
  ~CallerWarnings() { flush(); }

  // Logs or counts one warning, `text` the whole line, `now` when it happened.
  void warn(std::string_view text, Clock::time_point now = Clock::now());
  // Logs the count of the warnings only counted so far, if any.
  void flush();

 private:
  std::string module_;
  std::string what_;
  std::size_t whole_;
  std::optional<Clock::time_point> interval_start_;
  std::size_t logged_ = 0;  // logged whole in this interval
  std::size_t counted_ = 0;
};

}  // namespace rovedizi::rpc
