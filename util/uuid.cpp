/*
 * Makes random UUIDs: sixteen random bytes get their version and variant bits fixed, and the text
 * form writes them as lower-case hex.
 */
#include "util/uuid.h"

#include <array>

#include "util/random.h"

namespace rovedizi::util {

std::array<unsigned char, 16> new_uuid_bytes() {
  std::array<unsigned char, 16> bytes;
  fill_random(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string new_uuid() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto bytes = new_uuid_bytes();
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits; with 32 digits that
    // fills the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xf]);
  }
  return text;
}

}  // namespace rovedizi::util
