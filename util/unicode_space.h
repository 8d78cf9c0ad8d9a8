#pragma once

// Unicode white space (the White_Space property) found in UTF-8 text.

#include <cstddef>
#include <string_view>

namespace rovedizi::util {

// The byte length of the white-space character that starts at `text[i]`, or 0 when the
// character there is not white space (invalid UTF-8 is never white space).
std::size_t space_length(std::string_view text, std::size_t i);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace rovedizi::util
