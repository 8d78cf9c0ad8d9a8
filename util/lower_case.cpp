#include "util/lower_case.h"

#include <utf8proc.h>

#include "util/utf8.h"

namespace rovedizi::util {

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = decode_at(text, i);
    i += decoded.length;
    append_utf8(out, static_cast<char32_t>(
                         utf8proc_tolower(static_cast<utf8proc_int32_t>(decoded.code_point))));
  }
  return out;
}

}  // namespace rovedizi::util
