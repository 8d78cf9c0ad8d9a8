#pragma once

// Typed rows kept between two listings of a table, so that a listing decodes only the rows
// that changed since the last one (see list_typed). Its owner keeps it beside the replica and
// uses it under the replica's lock. Each row is an immutable shared object: a row that did not
// change keeps its object from one listing to the next.
//
// One cache per table of a replica: the replica names a table's changed rows to the last
// listing that took them (changed_rows.h), so two caches listing the same table in turn would
// each walk every row. A second reader of the table takes the first one's published listing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "registry/shared_rows.h"

namespace rovedizi::registry {

template <class View>
struct TypedCache {
  struct Entry {
    std::shared_ptr<const View> view;  // null: the row did not decode
  };
  // Every live row of the table at the last listing, by row id.
  std::map<std::string, Entry, std::less<>> rows;
  // The table's change mark taken by the last listing (changed_rows.h); 0 before the first.
  std::uint64_t seen = 0;
  // The last shared listing (list_typed_shared): the decoded rows in row id order, in chunks
  // that later listings share where their rows did not change.
  std::optional<SharedRows<View>> listed;
};

}  // namespace rovedizi::registry
