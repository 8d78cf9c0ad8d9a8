#pragma once

// Wall-clock time as the engine writes and reads it. Pure (apart from the now_ functions) and
// thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::util {

// Milliseconds since the Unix epoch, from the system clock.
std::int64_t now_unix_ms();

// Whole milliseconds from the Unix epoch to `time`; 0 for a time before the epoch: the stamps
// of the documents store and the sync rooms.
std::int64_t unix_ms_or_zero(std::chrono::system_clock::time_point time);

// unix_ms_or_zero of the system clock now: a clock set before 1970 stamps 0.
std::int64_t now_unix_ms_or_zero();

// How many digits the fraction of a written instant has; a whole second never has one.
enum class FractionDigits {
  Fewest,    // as many as the instant needs: ".5", ".123456789"
  InThrees,  // 3, 6 or 9, the fewest of those that hold it exactly: ".500", ".123400"
};

// RFC 3339 in UTC: "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5Z" (Fewest),
// "2024-05-01T12:00:00.500Z" (InThrees), "2024-05-01T12:00:00.123456789Z".
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time,
                               FractionDigits digits = FractionDigits::Fewest);

// Reads an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction (digits past
// nanoseconds are dropped), then "Z" or an offset "+HH:MM" / "-HH:MM". "T" and "Z" may be
// lower case. A leap second (":60") reads as the first second of the next minute. Returns
// nullopt for anything else, for impossible dates, and for instants the clock cannot hold.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace rovedizi::util
