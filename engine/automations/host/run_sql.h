#pragma once

// The statements the host's single writes and its batches share, and the check of the columns
// its reads take as text.

#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "util/sqlite.h"

namespace rovedizi::automations::run_sql {

inline constexpr std::string_view kInsertRun =
    "INSERT INTO runs (id, automation_id, created_at, status, chat_id, record, payload) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
inline constexpr std::string_view kRecordEvent =
    "INSERT OR IGNORE INTO events (automation_id, event_id, run_id, at) VALUES (?1, ?2, ?3, ?4)";
inline constexpr std::string_view kEventSeen =
    "SELECT 1 FROM events WHERE automation_id = ?1 AND event_id = ?2";

// The error of a row's column that a read takes as text but that holds another value (NULL, a
// number stored without text affinity, a blob): a fault of the statement, not of the record.
inline std::optional<util::sqlite::SqliteError> not_text(const util::sqlite::Statement& stmt,
                                                         int column, std::string_view name) {
  if (stmt.column_type(column) == util::sqlite::ColumnType::Text) return std::nullopt;
  return util::sqlite::SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                                   "column " + std::string(name) + " does not hold text"};
}

}  // namespace rovedizi::automations::run_sql
