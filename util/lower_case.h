#pragma once

// Unicode lower case of UTF-8 text, for comparing and searching names without case. Pure and
// thread-safe.

#include <string>
#include <string_view>

namespace rovedizi::util {

// Each character by its simple lower-case mapping; malformed bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace rovedizi::util
