/*
 * Collects, per table, the ids of rows that may have changed and hands them to a listing whose
 * mark still fits. Tracking starts with take(), so mark() on a table never taken does nothing; no
 * change is missed, because the first take asks for a full walk anyway.
 */
#include "registry/changed_rows.h"

#include <atomic>

namespace rovedizi::registry {

namespace {

// Marks are unique across every replica of the process, so a mark one replica gave out never
// matches a table of another.
std::uint64_t fresh_mark() {
  static std::atomic<std::uint64_t> last{0};
  // Relaxed order is enough because only uniqueness matters. Marks start at 1, which leaves 0 to
  // mean a table never taken.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

void ChangedRows::mark(std::string_view table, std::string_view id) {
  auto it = tables_.find(table);
  if (it == tables_.end() || it->second.all) return;
  Table& changes = it->second;
  // Once 4096 ids are named, the next call gives up the names, even if its own id is already among
  // them.
  if (changes.ids.size() >= kMaxNamed) {
    changes.all = true;
    changes.ids.clear();
    return;
  }
  changes.ids.emplace(id);
}

void ChangedRows::mark_all() {
  for (auto& [name, changes] : tables_) {
    changes.all = true;
    changes.ids.clear();
  }
}

std::optional<std::set<std::string, std::less<>>> ChangedRows::take(std::string_view table,
                                                                    std::uint64_t& seen) {
  auto it = tables_.find(table);
  if (it == tables_.end()) it = tables_.emplace(std::string(table), Table{}).first;
  Table& changes = it->second;
  std::optional<std::set<std::string, std::less<>>> named;
  if (changes.mark != 0 && changes.mark == seen && !changes.all) named = std::move(changes.ids);
  // The set may just have been moved from; clearing it gives it a known empty state again.
  changes.ids.clear();
  changes.all = false;
  changes.mark = fresh_mark();
  seen = changes.mark;
  return named;
}

}  // namespace rovedizi::registry
