#pragma once

// The three marker files beside a chat's journal: ".shutdown" (a turn was cut off by an engine
// stop with runs carried over; holds the stop time in ms), ".stopped" (the last run was stopped
// and must not resume on its own; empty) and ".resume" (the automatic resume ledger: count and
// time of the latest attempt). Writes replace the whole file and log their failure; removals
// ignore every error. No locks; each call is one small blocking file operation.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace rovedizi::run_journal {

void write_shutdown_marker(const std::filesystem::path& folder, std::string_view chat_id,
                           std::int64_t stopped_at_ms);
void remove_shutdown_marker(const std::filesystem::path& folder, std::string_view chat_id);

void write_stop_marker(const std::filesystem::path& folder, std::string_view chat_id);
bool has_stopped_marker(const std::filesystem::path& folder, std::string_view chat_id);
void clear_stopped_marker(const std::filesystem::path& folder, std::string_view chat_id);

void write_resume_marker(const std::filesystem::path& folder, std::string_view chat_id,
                         std::uint32_t attempts, std::int64_t at_ms);
// The attempt count; 0 when the ledger is missing or unreadable, when its count does not
// parse, or when its time parses and is before `cutoff_ms`.
std::uint32_t read_resume_marker(const std::filesystem::path& folder, std::string_view chat_id,
                                 std::int64_t cutoff_ms);
void remove_resume_marker(const std::filesystem::path& folder, std::string_view chat_id);

// A shutdown marker found in the journals folder. The chat id is decoded from the file name,
// which names exactly one chat; files whose names no chat id makes are left out.
struct ShutdownMarker {
  std::string chat_id;
  std::int64_t stopped_at_ms = 0;  // 0 when the content is not a number
  bool operator==(const ShutdownMarker&) const = default;
};
std::vector<ShutdownMarker> list_shutdown_markers(const std::filesystem::path& folder);

}  // namespace rovedizi::run_journal
