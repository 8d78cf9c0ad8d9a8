#include "crdt/text_diff.h"

#include <algorithm>
#include <cstdint>

namespace rovedizi::crdt::detail {

namespace {

constexpr std::size_t kMaxCells = 4'000'000;

}  // namespace

std::vector<TextEdit> text_diff(const std::u32string& from, const std::u32string& to) {
  std::size_t prefix = 0;
  while (prefix < from.size() && prefix < to.size() && from[prefix] == to[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < from.size() - prefix && suffix < to.size() - prefix &&
         from[from.size() - 1 - suffix] == to[to.size() - 1 - suffix])
    ++suffix;
  const std::size_t n = from.size() - prefix - suffix;
  const std::size_t m = to.size() - prefix - suffix;
  std::vector<TextEdit> edits;
  if (n == 0 && m == 0) return edits;
  if (n == 0 || m == 0 || (n + 1) * (m + 1) > kMaxCells) {
    edits.push_back(TextEdit{prefix, n, to.substr(prefix, m)});
    return edits;
  }
  // lcs[i][j]: longest common subsequence of from[prefix+i..] and to[prefix+j..].
  std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      at(i, j) = from[prefix + i] == to[prefix + j] ? at(i + 1, j + 1) + 1
                                                    : std::max(at(i + 1, j), at(i, j + 1));
  // Walk forwards, gathering edits in old-text positions.
  std::vector<TextEdit> forward;
  std::size_t i = 0, j = 0;
  auto edit_at = [&](std::size_t pos) -> TextEdit& {
    if (forward.empty() || forward.back().pos + forward.back().remove != pos)
      forward.push_back(TextEdit{pos, 0, {}});
    return forward.back();
  };
  while (i < n || j < m) {
    if (i < n && j < m && from[prefix + i] == to[prefix + j]) {
      ++i;
      ++j;
    } else if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
      edit_at(prefix + i).insert.push_back(to[prefix + j]);
      ++j;
    } else {
      edit_at(prefix + i).remove += 1;
      ++i;
    }
  }
  edits.assign(forward.rbegin(), forward.rend());
  return edits;
}

}  // namespace rovedizi::crdt::detail
