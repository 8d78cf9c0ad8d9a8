#include "engine/automations/host/run_cache.h"

#include <algorithm>
#include <set>

namespace rovedizi::automations {

std::optional<std::vector<RunPtr>> RunCache::recent(std::int64_t since_ms, std::size_t limit) {
  if (!loaded_ || limit != limit_ || since_ms < since_ms_) return std::nullopt;
  // A later bound drops the oldest rows. Every row the cache lacks comes after its last row in
  // the order, so once one row is dropped for age all such rows are too old as well.
  bool dropped = false;
  while (!rows_.empty() && rows_.back().created_ms < since_ms) {
    rows_.pop_back();
    dropped = true;
  }
  if (dropped) complete_ = true;
  since_ms_ = since_ms;
  if (rows_.size() < limit && !complete_) {
    loaded_ = false;
    return std::nullopt;
  }
  std::vector<RunPtr> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) {
    if (row.run) out.push_back(row.run);
  }
  return out;
}

void RunCache::load_recent(std::int64_t since_ms, std::size_t limit, std::deque<Row> rows) {
  loaded_ = true;
  complete_ = rows.size() < limit;
  since_ms_ = since_ms;
  limit_ = limit;
  rows_ = std::move(rows);
}

std::optional<RunPtr> RunCache::newest(std::string_view automation_id) const {
  auto found = newest_.find(automation_id);
  if (found == newest_.end()) return std::nullopt;
  return found->second ? found->second->run : RunPtr();
}

void RunCache::load_newest(std::string automation_id, std::optional<Row> row) {
  newest_.insert_or_assign(std::move(automation_id), std::move(row));
}

void RunCache::inserted(std::int64_t created_ms, const AutomationRun& run) {
  RunPtr shared;
  if (auto found = newest_.find(run.automationId); found != newest_.end()) {
    if (!found->second || created_ms >= found->second->created_ms) {
      shared = std::make_shared<const AutomationRun>(run);
      found->second = Row{created_ms, run.id, shared};
    }
  }
  if (!loaded_ || created_ms < since_ms_) return;
  // Before the first row created at the same time or earlier: the new row is the latest.
  auto at = std::find_if(rows_.begin(), rows_.end(),
                         [&](const Row& row) { return row.created_ms <= created_ms; });
  // Past the last row of an incomplete list the row's place is not known, and it is not
  // among the first rows_.size() either.
  if (at == rows_.end() && !complete_) return;
  if (at == rows_.end() && rows_.size() >= limit_) {
    complete_ = false;
    return;
  }
  if (!shared) shared = std::make_shared<const AutomationRun>(run);
  rows_.insert(at, Row{created_ms, run.id, std::move(shared)});
  if (rows_.size() > limit_) {
    rows_.pop_back();
    complete_ = false;
  }
}

void RunCache::updated(const AutomationRun& run) {
  RunPtr shared;
  auto share = [&] {
    if (!shared) shared = std::make_shared<const AutomationRun>(run);
    return shared;
  };
  if (auto found = newest_.find(run.automationId); found != newest_.end()) {
    if (found->second && found->second->id == run.id) found->second->run = share();
  }
  if (!loaded_) return;
  for (auto& row : rows_) {
    if (row.id != run.id) continue;
    row.run = share();
    break;
  }
}

void RunCache::deleted(std::string_view automation_id, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  if (auto found = newest_.find(automation_id); found != newest_.end()) newest_.erase(found);
  if (!loaded_) return;
  const std::set<std::string, std::less<>> gone(ids.begin(), ids.end());
  const auto before = rows_.size();
  std::erase_if(rows_, [&](const Row& row) { return gone.contains(row.id); });
  // Rows the cache lacks would move up into the gap.
  if (rows_.size() != before && !complete_) loaded_ = false;
}

void RunCache::clear() {
  loaded_ = false;
  rows_.clear();
  newest_.clear();
}

}  // namespace rovedizi::automations
