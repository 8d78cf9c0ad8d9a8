#pragma once

// Typed rows kept between two listings of a table, so that a listing decodes only the rows
// that changed since the last one (see list_typed). Its owner keeps it beside the replica and
// uses it under the replica's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace rovedizi::registry {

template <class View>
struct TypedCache {
  struct Entry {
    std::uint64_t stamps = 0;  // row_stamps_digest of the row the view was decoded from
    std::optional<View> view;  // nothing: the row did not decode
  };
  std::unordered_map<std::string, Entry> rows;
};

}  // namespace rovedizi::registry
