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
  // Where each prefix occurs next, from `pos` on: a position still ahead of `pos` stays the
  // next one, so each prefix is searched for again only once the scan has passed it, and a
  // text with many credentials is read a bounded number of times.
  std::array<std::size_t, kPrefixes.size()> next{};
  bool searched = false;
  while (pos < text.size()) {
    std::size_t best = std::string_view::npos;
    const Prefix* found = nullptr;
    for (std::size_t i = 0; i < kPrefixes.size(); ++i) {
      if (!searched || (next[i] != std::string_view::npos && next[i] < pos))
        next[i] = lower.find(kPrefixes[i].text, pos);
      if (next[i] < best) {
        best = next[i];
        found = &kPrefixes[i];
      }
    }
    searched = true;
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
