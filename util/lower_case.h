#pragma once

// Unicode lower case of UTF-8 text, for comparing and searching names without case. Pure and
// thread-safe.

#include <string>
#include <string_view>

namespace rovedizi::util {

// Each character by its simple lower-case mapping; malformed bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

// The full lower-case mapping: the simple one, except U+0130 (I with a dot above), the one
// character whose full mapping is longer, which becomes "i" and a combining dot above.
std::string unicode_lower_full(std::string_view text);

}  // namespace rovedizi::util
