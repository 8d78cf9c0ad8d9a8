#pragma once

#include <cstdint>

namespace rovedizi::sync {

// Wall-clock time in Unix milliseconds; 0 when the clock reads earlier than 1970.
std::int64_t now_ms();

}  // namespace rovedizi::sync
