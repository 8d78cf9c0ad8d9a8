/*
 * Counts the lines added and deleted between two texts without producing the edit script itself.
 * Both texts are cut into line views, the shared head and tail are dropped, the remaining lines
 * become integers, and a bounded search returns the length of the shortest script. The two counts
 * then follow from that length and the numbers of remaining lines. The views point into the
 * caller's texts, so nothing is copied per line.
 */
#include "chat_doc/line_diff.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

namespace rovedizi::chat_doc {
namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // The line feed belongs to its line, so "a\nb\n" and "a\nb" both give two lines but differ in
    // the second, and empty text gives none.
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The length D of the shortest edit script between a and b (Myers' greedy forward search), or
// nothing when the search would pass `max_work` steps.
std::optional<std::size_t> edit_distance(const std::vector<std::uint32_t>& a,
                                         const std::vector<std::uint32_t>& b,
                                         std::size_t max_work) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a.size());
  const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(b.size());
  const std::ptrdiff_t max = n + m;
  // Two empty inputs must leave here: the vector below would have two slots and the first step
  // would read index 2.
  if (max == 0) return 0;
  std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * max + 2), 0);
  const std::ptrdiff_t offset = max + 1;
  std::size_t work = 0;
  for (std::ptrdiff_t d = 0; d <= max; ++d) {
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      std::ptrdiff_t x;
      // Diagonal k is reached by an insertion from k + 1, which keeps x, or by a deletion from k -
      // 1, which advances x; the one further along wins. Stepping k by 2 means a round reads only
      // values of the previous round, so one vector is enough.
      if (k == -d || (k != d && v[k - 1 + offset] < v[k + 1 + offset])) {
        x = v[k + 1 + offset];
      } else {
        x = v[k - 1 + offset] + 1;
      }
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
        ++work;
      }
      v[k + offset] = x;
      if (x >= n && y >= m) return static_cast<std::size_t>(d);
      if (++work > max_work) return std::nullopt;
    }
  }
  return static_cast<std::size_t>(max);
}

}  // namespace

std::size_t count_lines(std::string_view text) {
  return split_lines(text).size();
}

LineChangeCounts count_line_changes(std::string_view old_text, std::string_view new_text,
                                    std::size_t max_work) {
  std::vector<std::string_view> old_lines = split_lines(old_text);
  std::vector<std::string_view> new_lines = split_lines(new_text);
  // A common prefix and suffix never take part in a minimal difference.
  std::size_t prefix = 0;
  while (prefix < old_lines.size() && prefix < new_lines.size() &&
         old_lines[prefix] == new_lines[prefix]) {
    ++prefix;
  }
  std::size_t suffix = 0;
  // Subtracting the prefix stops a line from being counted in both ends: for "x\n" against
  // "x\nx\n" the prefix takes the one old line and one addition remains.
  while (suffix < old_lines.size() - prefix && suffix < new_lines.size() - prefix &&
         old_lines[old_lines.size() - 1 - suffix] == new_lines[new_lines.size() - 1 - suffix]) {
    ++suffix;
  }
  // Lines compared as small integers: equal lines get equal numbers.
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  auto number = [&](std::string_view line) {
    return numbers.try_emplace(line, static_cast<std::uint32_t>(numbers.size())).first->second;
  };
  std::vector<std::uint32_t> a;
  std::vector<std::uint32_t> b;
  for (std::size_t i = prefix; i < old_lines.size() - suffix; ++i)
    a.push_back(number(old_lines[i]));
  for (std::size_t i = prefix; i < new_lines.size() - suffix; ++i)
    b.push_back(number(new_lines[i]));
  auto d = edit_distance(a, b, max_work);
  if (!d) return {b.size(), a.size()};
  // D = deletions + additions and additions - deletions = |b| - |a|.
  std::uint64_t additions = (*d + b.size() - a.size()) / 2;
  std::uint64_t deletions = *d - additions;
  return {additions, deletions};
}

}  // namespace rovedizi::chat_doc
