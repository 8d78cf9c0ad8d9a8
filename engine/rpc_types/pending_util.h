#pragma once

// Stand-ins for util/time.h and util/base64.h while those helpers are being written; each is used
// only when the util header is not there yet.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#if __has_include("util/time.h")
#include "util/time.h"
#else
namespace rovedizi::util {
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
}  // namespace rovedizi::util
#define ROVEDIZI_PENDING_UTIL_TIME 1
#endif

#if __has_include("util/base64.h")
#include "util/base64.h"
#else
namespace rovedizi::util {
std::string base64_encode(std::string_view bytes);
}  // namespace rovedizi::util
#define ROVEDIZI_PENDING_UTIL_BASE64 1
#endif
