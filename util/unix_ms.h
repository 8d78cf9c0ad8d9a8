#pragma once

// Wall-clock stamps as the documents store and the sync rooms record them: whole milliseconds
// since the Unix epoch, never below 0. Pure (apart from now_unix_ms_or_zero) and thread-safe.

#include <chrono>
#include <cstdint>

namespace rovedizi::util {

// Whole milliseconds from the Unix epoch to `time`; 0 for a time before the epoch.
std::int64_t unix_ms_or_zero(std::chrono::system_clock::time_point time);

// unix_ms_or_zero of the system clock now: a clock set before 1970 stamps 0.
std::int64_t now_unix_ms_or_zero();

}  // namespace rovedizi::util
