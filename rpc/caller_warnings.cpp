#include "rpc/caller_warnings.h"

#include <spdlog/spdlog.h>

namespace rovedizi::rpc {

void CallerWarnings::warn(std::string_view text, Clock::time_point now) {
  if (interval_start_ && now - *interval_start_ < kInterval) {
    if (logged_ >= whole_) {
      ++counted_;
      return;
    }
  } else {
    flush();
    interval_start_ = now;
    logged_ = 0;
  }
  ++logged_;
  spdlog::warn("{}", text);
}

void CallerWarnings::flush() {
  if (counted_ == 0) return;
  spdlog::warn("{}: {} more {} in the last interval", module_, counted_, what_);
  counted_ = 0;
}

}  // namespace rovedizi::rpc
