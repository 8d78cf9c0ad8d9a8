#pragma once

// Hexadecimal text for bytes. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::util {

// The value 0-15 of one hex digit of either case; -1 for any other character.
int hex_digit_value(char c);

// Two lower-case hex digits per byte.
std::string to_hex(std::string_view bytes);

// The bytes of `text`, which must be an even number of hex digits of either case; nullopt for
// anything else.
std::optional<std::string> from_hex(std::string_view text);

}  // namespace rovedizi::util
