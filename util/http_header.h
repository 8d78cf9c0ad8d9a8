#pragma once

// What an HTTP header may carry, for the values a request is built from. Pure and thread-safe.

#include <algorithm>
#include <string_view>

namespace rovedizi::util {

// Whether `value` can stand as a header's value: no control character but the tab (CR and LF
// above all, which would end the header) and no DEL.
inline bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

}  // namespace rovedizi::util
