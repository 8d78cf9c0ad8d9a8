#include "util/file_name.h"

#include <algorithm>

#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::util {

namespace {

constexpr std::size_t kKeptChars = 80;

bool kept(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.';
}

}  // namespace

std::string_view last_named_component(std::string_view path) {
  std::string_view last;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last == "..") return {};
  return last;
}

std::string keep_alnum(std::string_view name) {
  const std::string lossy = utf8_lossy(last_named_component(name));
  std::string safe;
  for (std::size_t i = 0; i < lossy.size();) {
    const char c = lossy[i];
    safe += kept(c) ? c : '_';
    i += std::max<std::size_t>(decode_at(lossy, i).length, 1);
  }
  if (safe.size() > kKeptChars) safe.erase(0, safe.size() - kKeptChars);
  return safe.empty() ? std::string("upload") : safe;
}

}  // namespace rovedizi::util
