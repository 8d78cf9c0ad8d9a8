#pragma once

// Order keys for pinned and sectioned sidebar items: lower-case hexadecimal texts that sort
// byte-wise, never end in "0", and carry the hexadecimal of a text unique to the write so
// that two devices placing items between the same neighbours get different keys.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::proto::sidebar_pins {

inline constexpr std::size_t kMaxKeyLength = 8192;
inline constexpr std::size_t kMaxSuffixLength = 149;

enum class PinOrderError {
  InvalidBounds,  // "Invalid pin ordering bounds"
  KeyTooLong,     // "Pin ordering key is too long"
};
std::string_view message(PinOrderError error);

// 1 to 8192 characters of "0123456789abcdef", not ending in "0".
bool is_valid_key(std::string_view key);

// A key that sorts strictly between `lower` and `upper` (a missing bound is open), ending in
// the hexadecimal of `suffix` (1 to 149 ASCII bytes, no NUL) padded to 149 bytes, then "8".
std::expected<std::string, PinOrderError> key_between(std::optional<std::string_view> lower,
                                                      std::optional<std::string_view> upper,
                                                      std::string_view suffix);

}  // namespace rovedizi::proto::sidebar_pins
