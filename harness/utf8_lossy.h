#pragma once

// Bytes to UTF-8 text, every invalid sequence replaced by U+FFFD.

#include <string>
#include <string_view>

namespace rovedizi::harness {

std::string utf8_lossy(std::string_view bytes);

}  // namespace rovedizi::harness
