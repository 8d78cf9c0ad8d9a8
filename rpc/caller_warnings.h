#pragma once

// The malformed-frame warnings of one connection, so that a flood of bad lines cannot fill the
// log: the first warning of an interval is logged whole and the rest of that interval only
// counted; the count is logged as one line when the next interval's first warning comes, or
// when the connection ends (`flush`). Used by one connection's reader; not thread-safe.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace rovedizi::rpc {

class FrameWarnings {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{10};

  // Logs or counts one warning, `text` the whole line, `now` when it happened.
  void warn(std::string_view text, Clock::time_point now);
  // Logs "rpc: <n> more malformed client frames in the last interval" for the warnings only
  // counted so far, if any.
  void flush();

 private:
  std::optional<Clock::time_point> interval_start_;
  std::size_t counted_ = 0;
};

}  // namespace rovedizi::rpc
