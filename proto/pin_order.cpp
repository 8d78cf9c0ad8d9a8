/*
 * Makes order keys that compare correctly as plain byte strings. key_between checks its bounds and
 * suffix first, then walks both bounds digit by digit, copying the lower digit until there is room
 * for one strictly between, and closes the key with the suffix.
 */
#include "proto/pin_order.h"

#include "util/ascii.h"
#include "util/hex.h"

namespace rovedizi::proto::sidebar_pins {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (util::is_ascii_digit(c)) return c - '0';
  return c - 'a' + 10;  // only called on validated keys
}

}  // namespace

std::string_view message(PinOrderError error) {
  switch (error) {
    case PinOrderError::InvalidBounds:
      return "Invalid pin ordering bounds";
    case PinOrderError::KeyTooLong:
      return "Pin ordering key is too long";
  }
  return "Invalid pin ordering bounds";
}

bool is_valid_key(std::string_view key) {
  // A final "0" is refused because nothing would fit below such a key: no hexadecimal text sorts
  // between "8" and "80".
  if (key.empty() || key.size() > kMaxKeyLength || key.back() == '0') return false;
  for (char c : key) {
    if (!util::is_lower_hex_digit(c)) return false;
  }
  return true;
}

std::expected<std::string, PinOrderError> key_between(std::optional<std::string_view> lower,
                                                      std::optional<std::string_view> upper,
                                                      std::string_view suffix) {
  if ((lower && !is_valid_key(*lower)) || (upper && !is_valid_key(*upper))) {
    return std::unexpected(PinOrderError::InvalidBounds);
  }
  if (lower && upper && !(*lower < *upper)) return std::unexpected(PinOrderError::InvalidBounds);
  if (suffix.empty() || suffix.size() > kMaxSuffixLength) {
    return std::unexpected(PinOrderError::InvalidBounds);
  }
  for (unsigned char c : suffix) {
    if (c == 0 || c > 0x7F) return std::unexpected(PinOrderError::InvalidBounds);
  }

  std::string key;
  bool upper_applies = upper.has_value();
  for (std::size_t i = 0;; ++i) {
    // Past its end the lower bound reads as 0 and the upper as 16, one above "f". Between "8" and
    // "81" the digits copied are 8 and 0, then the middle of 0 and 16 gives "808".
    int a = lower && i < lower->size() ? digit_value((*lower)[i]) : 0;
    int b = upper_applies && i < upper->size() ? digit_value((*upper)[i]) : 16;
    if (b > a + 1) {
      key += kDigits[(a + b) / 2];
      // The suffix padded with NUL bytes to its full length, as hexadecimal.
      key += util::to_hex(suffix);
      key.append(2 * (kMaxSuffixLength - suffix.size()), '0');
      // The padding may end in zeros, so a non-zero digit must close the key to keep it valid.
      key += '8';
      if (key.size() > kMaxKeyLength) return std::unexpected(PinOrderError::KeyTooLong);
      return key;
    }
    key += kDigits[a];
    // The key is now smaller than the upper bound whatever follows, so that bound no longer limits
    // later digits.
    if (a != b) upper_applies = false;
    if (key.size() >= kMaxKeyLength) return std::unexpected(PinOrderError::KeyTooLong);
  }
}

}  // namespace rovedizi::proto::sidebar_pins
