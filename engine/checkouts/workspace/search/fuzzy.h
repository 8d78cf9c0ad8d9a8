#pragma once

// The fuzzy file-name matcher of the checkout index: a query's characters must appear in a
// path in order (ASCII case ignored); the score rewards matches inside the file name, at word
// starts and in runs, and shorter paths. A 64-bit character mask of each path lets most paths
// be refused without looking at them. Pure functions; no state.

#include <cstdint>
#include <optional>
#include <string_view>

namespace rovedizi::workspace::search {

// One bit per character class: a-z, 0-9, and a few punctuation marks; every other byte sets
// the last bit. Upper-case ASCII letters count as their lower-case ones.
std::uint64_t char_mask(std::string_view text);

// True when every class of `query_mask` occurs in `path_mask`.
inline bool mask_admits(std::uint64_t path_mask, std::uint64_t query_mask) {
  return (path_mask & query_mask) == query_mask;
}

// The score of `lower_query` (already lower-cased, not empty) against `path`, whose file name
// starts at byte `name_start`; none when the query's characters do not all occur in order.
std::optional<std::int32_t> fuzzy_score(std::string_view lower_query, std::string_view path,
                                        std::size_t name_start);

}  // namespace rovedizi::workspace::search
