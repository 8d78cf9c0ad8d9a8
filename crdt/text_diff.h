// Character-level difference between two texts, as edits to apply from the end backwards.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rovedizi::crdt::detail {

struct TextEdit {
  std::size_t pos = 0;     // in the old text
  std::size_t remove = 0;  // scalars removed at pos
  std::u32string insert;   // inserted at pos after the removal
};

// Edits turning `from` into `to`, in descending position order so that each applies to the text
// the previous ones left. Common prefix and suffix are kept; the middle is aligned by a longest
// common subsequence when it is small enough, and replaced whole otherwise.
std::vector<TextEdit> text_diff(const std::u32string& from, const std::u32string& to);

}  // namespace rovedizi::crdt::detail
