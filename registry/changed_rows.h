#pragma once

// Which rows of each table changed since a cached listing last took them, so that the listing
// decodes only those rows instead of walking the whole table (see list_typed).
//
// A table is tracked only once a listing has taken its changes: until then, and whenever the
// changes were lost (a copy or move of the replica, a whole-table replacement, too many rows
// to name), the next listing walks every row. Each take renews the table's mark, a number no
// other take anywhere has had; a listing goes by the names only when the mark it kept is the
// table's mark now, so a cache that another listing overtook, or that follows another replica,
// walks every row again. Used under the replica's mutex, like the replica.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace rovedizi::registry {

class ChangedRows {
 public:
  // Past this many named rows a table's changes count as "every row".
  static constexpr std::size_t kMaxNamed = 4096;

  ChangedRows() = default;
  // A copy or move of the replica keeps no record of changes, on either side.
  ChangedRows(const ChangedRows&) {}
  ChangedRows(ChangedRows&& other) noexcept { other.tables_.clear(); }
  ChangedRows& operator=(const ChangedRows& other) {
    if (this != &other) tables_.clear();
    return *this;
  }
  ChangedRows& operator=(ChangedRows&& other) noexcept {
    if (this != &other) {
      tables_.clear();
      other.tables_.clear();
    }
    return *this;
  }

  // Notes that the row (table, id) may have changed, as stored or as queued writes show it.
  void mark(std::string_view table, std::string_view id);
  // Notes that any row of any table may have changed.
  void mark_all();

  // The rows of `table` changed since the take that left `seen`, or nothing when the listing
  // must walk every row. Either way the table's changes start afresh and `seen` is the new mark.
  std::optional<std::set<std::string, std::less<>>> take(std::string_view table,
                                                         std::uint64_t& seen);

 private:
  struct Table {
    std::uint64_t mark = 0;
    bool all = false;
    std::set<std::string, std::less<>> ids;
  };
  std::map<std::string, Table, std::less<>> tables_;
};

}  // namespace rovedizi::registry
