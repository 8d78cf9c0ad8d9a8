#include "util/ascii.h"

namespace rovedizi::util {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace rovedizi::util
