#pragma once

// The runs the automations view reads, kept in step with every write of the runs table, so a
// view rebuild reads and decodes the database only when the cache cannot follow a change:
// - the newest runs created at or after a bound (the view's thirty days, up to its limit),
//   newest first and, among equal creation times, the later insertion first: the order of
//   `ORDER BY created_at DESC, rowid DESC` (a new row's rowid is above every other row's);
// - each automation's newest run (`ORDER BY created_at DESC, rowid DESC LIMIT 1`).
//
// A row whose record does not decode keeps its place with a null run, as it takes a place in
// the query's limit. Not thread-safe: the host calls it with its runs mutex held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/automations/run_record.h"

namespace rovedizi::automations {

class RunCache {
 public:
  struct Row {
    std::int64_t created_ms = 0;  // the created_at column
    std::string id;
    RunPtr run;  // null when the record does not decode
  };

  // The readable runs of the newest `limit` rows created at or after `since_ms`, or none when
  // the database must be read (nothing loaded, another limit, an earlier bound, or a deletion
  // left a gap).
  std::optional<std::vector<RunPtr>> recent(std::int64_t since_ms, std::size_t limit);
  // What the query read for (`since_ms`, `limit`): its rows, newest first.
  void load_recent(std::int64_t since_ms, std::size_t limit, std::deque<Row> rows);

  // The automation's newest run: none when not known; a null run when the automation has no
  // run or its newest record does not decode.
  std::optional<RunPtr> newest(std::string_view automation_id) const;
  // What the query read for the automation (none: it has no run).
  void load_newest(std::string automation_id, std::optional<Row> row);

  // A row inserted with the given created_at column.
  void inserted(std::int64_t created_ms, const AutomationRun& run);
  // A row's record rewritten (its created_at column stays).
  void updated(const AutomationRun& run);
  // Rows of the automation deleted, by id.
  void deleted(std::string_view automation_id, const std::vector<std::string>& ids);
  // Forgets everything (a write whose effect is not known).
  void clear();

 private:
  // The recent rows are the first rows_.size() of the query's order among the rows created at
  // or after since_ms_; complete_ when they are all of them.
  bool loaded_ = false;
  bool complete_ = false;
  std::int64_t since_ms_ = 0;
  std::size_t limit_ = 0;
  std::deque<Row> rows_;
  // Known newest runs by automation id; none when the automation has no run.
  std::map<std::string, std::optional<Row>, std::less<>> newest_;
};

}  // namespace rovedizi::automations
