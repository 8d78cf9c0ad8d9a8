#pragma once

// The statements the host's single writes and its batches share.

#include <string>
#include <string_view>

#include "util/sqlite.h"

namespace rovedizi::automations::run_sql {

inline constexpr std::string_view kInsertRun =
    "INSERT INTO runs (id, automation_id, created_at, status, chat_id, record, payload) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
inline constexpr std::string_view kRecordEvent =
    "INSERT OR IGNORE INTO events (automation_id, event_id, run_id, at) VALUES (?1, ?2, ?3, ?4)";
inline constexpr std::string_view kEventSeen =
    "SELECT 1 FROM events WHERE automation_id = ?1 AND event_id = ?2";

}  // namespace rovedizi::automations::run_sql
