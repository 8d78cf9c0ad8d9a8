/*
 * Recognises white space in UTF-8 text and trims it from both ends of a view without copying.
 * Trimming asks space_length at each end, so both ends follow the same character table.
 */
#include "util/unicode_space.h"

#include <cstdint>

namespace rovedizi::util {
namespace {

bool is_space_code_point(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::size_t space_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return is_space_code_point(b0) ? 1 : 0;
  std::size_t len = 0;
  std::uint32_t c = 0;
  // The lead byte gives the length and the top bits: E3 80 80 starts with 3 and builds up to
  // 0x3000.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else {
    return 0;  // four-byte characters hold no white space
  }
  // Keeps the loop from reading past a character cut short.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  return is_space_code_point(c) ? len : 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = space_length(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  // Walk back to the start of each trailing character and test it.
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    std::size_t n = space_length(text, k);
    // The character must end exactly at `end`: in E3 80 80 80 the space is three bytes long, so
    // the stray fourth stops the trimming.
    if (n == 0 || k + n != end) break;
    end = k;
  }
  return text.substr(start, end - start);
}

}  // namespace rovedizi::util
