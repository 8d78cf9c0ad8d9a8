#include "util/lower_case.h"

#include <utf8proc.h>

#include "util/utf8.h"

namespace rovedizi::util {

namespace {

// Each character by its simple mapping; with `full`, U+0130 by its full one.
std::string lower_each(std::string_view text, bool full) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = decode_at(text, i);
    i += decoded.length;
    if (full && decoded.code_point == 0x130) {
      out += "i\u0307";
      continue;
    }
    append_utf8(out, static_cast<char32_t>(
                         utf8proc_tolower(static_cast<utf8proc_int32_t>(decoded.code_point))));
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  return lower_each(text, false);
}

std::string unicode_lower_full(std::string_view text) {
  return lower_each(text, true);
}

}  // namespace rovedizi::util
