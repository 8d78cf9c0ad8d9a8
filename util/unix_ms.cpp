/*
 * Turns clock times into whole epoch milliseconds, with the current time going through the same
 * clamp.
 */
#include "util/unix_ms.h"

namespace rovedizi::util {

std::int64_t unix_ms_or_zero(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Without this, five seconds before the epoch would give -5000.
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t now_unix_ms_or_zero() {
  return unix_ms_or_zero(std::chrono::system_clock::now());
}

}  // namespace rovedizi::util
