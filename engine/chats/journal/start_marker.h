#pragma once

// The start marker beside a chat's journal (".start", holding the message id): a turn was handed
// towards its agent and has not journaled its first line yet. Written before the turn's user
// entry is stored and removed with the first line the turn journals, so a crash anywhere in
// between leaves it for the restart's recovery to find. Blocking file operations; no locks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovedizi::run_journal {

std::filesystem::path start_marker_path(const std::filesystem::path& folder,
                                        std::string_view chat_id);
// False when it could not be written (logged).
bool write_start_marker(const std::filesystem::path& folder, std::string_view chat_id,
                        std::string_view message_id);
void remove_start_marker(const std::filesystem::path& folder, std::string_view chat_id);

struct StartMarker {
  std::string chat_id;
  std::string message_id;
  bool operator==(const StartMarker&) const = default;
};
// Every start marker of the folder, by chat id; files whose names no chat id makes, or that hold
// no message id, are left out.
std::vector<StartMarker> list_start_markers(const std::filesystem::path& folder);

}  // namespace rovedizi::run_journal
