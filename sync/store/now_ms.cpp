/*
 * Truncates the system clock to whole milliseconds, with a negative count clamped to zero.
 */
#include "sync/store/now_ms.h"

#include <chrono>

namespace rovedizi::sync {

std::int64_t now_ms() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace rovedizi::sync
