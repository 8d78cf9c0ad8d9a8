#pragma once

// Choosing the engine's log file. The main file ("rovedizi-<mode>.log" in the logs folder) is
// held under an exclusive advisory lock by the process that writes it; at each start its previous
// content is kept as "<name>.old". A process that finds the main file locked by another writes
// to its own "rovedizi-<mode>.<pid>.log" instead. The process that takes the lock deletes such
// per-process files older than seven days.

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::app {

struct OpenedLogFile {
  std::filesystem::path path;
  int fd = -1;
  bool fallback = false;  // the per-process file, written without a lock
};

// Creates the logs folder and opens the file to write; nothing on any failure (the caller then
// logs to standard error alone). Runs the clean-up when it takes the main file's lock.
std::optional<OpenedLogFile> open_log_file(const std::filesystem::path& logs_dir,
                                           std::string_view mode, pid_t pid,
                                           std::chrono::system_clock::time_point now);

// Deletes per-process files of `mode` last modified more than seven days before `now`. Files
// whose time cannot be read or lies in the future stay; every error is ignored.
void remove_stale_fallback_files(const std::filesystem::path& logs_dir, std::string_view mode,
                                 std::chrono::system_clock::time_point now);

// Whether `name` is a per-process file of `mode`: "rovedizi-<mode>." + digits + ".log".
bool is_fallback_log_name(std::string_view name, std::string_view mode);

}  // namespace rovedizi::app
