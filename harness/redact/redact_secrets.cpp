#include "harness/redact/redact_secrets.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::harness {
namespace {

struct Prefix {
  std::string_view text;
  bool part_of_credential;
};

// Order matters: at one position the earlier entry wins.
constexpr std::array<Prefix, 6> kPrefixes = {{
    {"bearer ", false},
    {"basic ", false},
    {"sk-", true},
    {"ghp_", true},
    {"xox", true},
    {"api_key=", false},
}};

bool ends_credential(std::string_view text, std::size_t i) {
  char c = text[i];
  return c == '"' || c == '&' || c == '\'' || c == ',' || c == ';' || c == '<' || c == '>' ||
         util::whitespace_length(text, i) > 0;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string lower = util::ascii_lower(text);

  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t best = std::string_view::npos;
    const Prefix* found = nullptr;
    for (const auto& prefix : kPrefixes) {
      std::size_t at = lower.find(prefix.text, pos);
      if (at < best) {
        best = at;
        found = &prefix;
      }
    }
    if (found == nullptr) break;

    std::size_t match_end = best + found->text.size();
    std::size_t start = found->part_of_credential ? best : match_end;
    while (start < text.size()) {
      std::size_t n = util::whitespace_length(text, start);
      if (n > 0) {
        start += n;
      } else if (text[start] == '"' || text[start] == '\'') {
        ++start;
      } else {
        break;
      }
    }
    std::size_t end = start;
    while (end < text.size() && !ends_credential(text, end)) ++end;

    out.append(text.substr(pos, start - pos));
    out.append("[REDACTED]");
    pos = std::max(end, match_end);
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace rovedizi::harness
