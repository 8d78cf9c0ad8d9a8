#include "rpc/frame_warnings.h"

#include <spdlog/spdlog.h>

namespace rovedizi::rpc {

void FrameWarnings::warn(std::string_view text, Clock::time_point now) {
  if (interval_start_ && now - *interval_start_ < kInterval) {
    ++counted_;
    return;
  }
  flush();
  interval_start_ = now;
  spdlog::warn("{}", text);
}

void FrameWarnings::flush() {
  if (counted_ == 0) return;
  spdlog::warn("rpc: {} more malformed client frames in the last interval", counted_);
  counted_ = 0;
}

}  // namespace rovedizi::rpc
