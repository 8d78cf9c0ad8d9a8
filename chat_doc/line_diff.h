#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rovedizi::chat_doc {

struct LineChangeCounts {
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  bool operator==(const LineChangeCounts&) const = default;
};

// The lines of `text`, each keeping its line feed; a final line feed starts no further line.
std::size_t count_lines(std::string_view text);

// Inserted and deleted lines of a minimal (Myers) line difference of `old_text` against
// `new_text`; lines keep their line feed, so a last line that gains or loses one counts as
// changed. The search is bounded by `max_work` steps so huge, very different texts cannot take
// quadratic time: beyond it the change is counted as a whole replacement (every old line
// deleted, every new line added).
LineChangeCounts count_line_changes(std::string_view old_text, std::string_view new_text,
                                    std::size_t max_work = 20'000'000);

}  // namespace rovedizi::chat_doc
