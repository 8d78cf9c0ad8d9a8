#include "engine/checkouts/workspace/search/fuzzy.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "util/ascii.h"

namespace rovedizi::workspace::search {

namespace {

using util::ascii_lower;

int mask_bit(char c) {
  c = ascii_lower(c);
  if (util::is_ascii_lower(c)) return c - 'a';
  if (util::is_ascii_digit(c)) return 26 + (c - '0');
  switch (c) {
    case '.':
      return 36;
    case '_':
      return 37;
    case '-':
      return 38;
    case '/':
      return 39;
    case ' ':
      return 40;
    default:
      return 63;
  }
}

bool is_boundary(std::string_view path, std::size_t at) {
  if (at == 0) return true;
  char before = path[at - 1];
  if (before == '/' || before == '_' || before == '-' || before == '.' || before == ' ')
    return true;
  // camelCase: a capital after a lower-case letter starts a word.
  return util::is_ascii_lower(before) && util::is_ascii_upper(path[at]);
}

constexpr std::int32_t kPerChar = 16;
constexpr std::int32_t kRun = 24;
constexpr std::int32_t kBoundary = 20;
constexpr std::int32_t kInName = 12;

// The score of matching the query at the given positions.
std::int32_t score_positions(std::string_view path, std::size_t name_start,
                             std::span<const std::size_t> positions) {
  std::int32_t score = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    std::size_t at = positions[i];
    score += kPerChar;
    if (at >= name_start) score += kInName;
    if (is_boundary(path, at)) score += kBoundary;
    if (i > 0) {
      std::size_t gap = at - positions[i - 1] - 1;
      if (gap == 0)
        score += kRun;
      else
        score -= static_cast<std::int32_t>(std::min<std::size_t>(gap, 12));
    }
  }
  return score;
}

}  // namespace

std::uint64_t char_mask(std::string_view text) {
  std::uint64_t mask = 0;
  for (char c : text) mask |= std::uint64_t{1} << mask_bit(c);
  return mask;
}

std::optional<std::int32_t> fuzzy_score(std::string_view lower_query, std::string_view path,
                                        std::size_t name_start) {
  if (lower_query.empty() || lower_query.size() > path.size()) return std::nullopt;
  // Match backwards, so the query lands as far right (in the file name) as it can, then pull
  // each earlier character forward next to its successor where the path allows.
  // Queries are short: their positions stay on the stack (this runs once per indexed path).
  std::array<std::size_t, 64> small;
  std::vector<std::size_t> large;
  std::span<std::size_t> positions;
  if (lower_query.size() <= small.size()) {
    positions = std::span(small.data(), lower_query.size());
  } else {
    large.resize(lower_query.size());
    positions = large;
  }
  std::size_t q = lower_query.size();
  std::size_t p = path.size();
  while (q > 0 && p > 0) {
    --p;
    if (ascii_lower(path[p]) == lower_query[q - 1]) positions[--q] = p;
  }
  if (q > 0) return std::nullopt;
  std::int32_t score = score_positions(path, name_start, positions);

  const std::string_view name = path.substr(name_start);
  // Where the query occurs in the name, compared without case.
  auto occurs_at = [&](std::size_t at) {
    for (std::size_t i = 0; i < lower_query.size(); ++i)
      if (ascii_lower(name[at + i]) != lower_query[i]) return false;
    return true;
  };
  const bool fits = lower_query.size() <= name.size();
  if (fits && name.size() == lower_query.size() && occurs_at(0)) {
    score += 400;
  } else if (fits && occurs_at(0)) {
    score += 250;
  } else if (fits) {
    for (std::size_t at = 1; at + lower_query.size() <= name.size(); ++at) {
      if (occurs_at(at)) {
        score += 120;
        break;
      }
    }
  }
  // Among equal matches a shorter path wins.
  score -= static_cast<std::int32_t>(std::min<std::size_t>(path.size(), 400) / 4);
  return score;
}

}  // namespace rovedizi::workspace::search
