#pragma once

// The hybrid logical clock that stamps every registry write, and the text form of its stamps:
// milliseconds zero-padded to 13 digits, "-", a counter zero-padded to 6 digits, "-", the
// device id. Stamps order by comparing their text bytewise.

#include <cstdint>
#include <string>
#include <string_view>

namespace rovedizi::registry {

struct HlcClock {
  std::int64_t last_ms = 0;
  // Kept at most kMaxCounter; the next stamp within one millisecond moves to the next one.
  std::uint32_t counter = 0;

  static constexpr std::uint32_t kMaxCounter = 999'999;
  bool operator==(const HlcClock&) const = default;
};

std::string format_stamp(std::int64_t ms, std::uint32_t counter, std::string_view device);

// The lowest stamp, for rows that carry none: 0 ms, counter 0, device "seed".
std::string zero_stamp();

// The stamp of a legacy record migrated into the registry: `ms` raised to 1 when below,
// counter 0, device "migration".
std::string migration_stamp(std::int64_t ms);

// Advances `clock` to a stamp strictly above every earlier one, given the wall clock `now_ms`,
// and returns that stamp for `device`.
std::string advance_clock(HlcClock& clock, std::int64_t now_ms, std::string_view device);

}  // namespace rovedizi::registry
