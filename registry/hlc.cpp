#include "registry/hlc.h"

#include <fmt/format.h>

#include <limits>

namespace rovedizi::registry {

std::string format_stamp(std::int64_t ms, std::uint32_t counter, std::string_view device) {
  return fmt::format("{:013}-{:06}-{}", ms, counter, device);
}

std::string zero_stamp() {
  return format_stamp(0, 0, "seed");
}

std::string migration_stamp(std::int64_t ms) {
  return format_stamp(ms < 1 ? 1 : ms, 0, "migration");
}

std::string advance_clock(HlcClock& clock, std::int64_t now_ms, std::string_view device) {
  if (now_ms > clock.last_ms) {
    clock.last_ms = now_ms;
    clock.counter = 0;
  } else if (clock.counter >= HlcClock::kMaxCounter) {
    // A clock caught up to a stamp at the very end of the range (a peer's row can carry one)
    // has no later millisecond: it stays on its last stamp rather than wrapping to the lowest.
    if (clock.last_ms == std::numeric_limits<std::int64_t>::max()) {
      clock.counter = HlcClock::kMaxCounter;
    } else {
      clock.last_ms += 1;
      clock.counter = 0;
    }
  } else {
    clock.counter += 1;
  }
  return format_stamp(clock.last_ms, clock.counter, device);
}

}  // namespace rovedizi::registry
