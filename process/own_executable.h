#pragma once

// Where a process's executable lies. The kernel's /proc/<pid>/exe link names the file the
// process was started from, with " (deleted)" appended once that file has been replaced (as a
// self-update does) or removed; these give the path without it: where the program lies now,
// or lay. Thread-safe.

#include <filesystem>
#include <optional>

namespace rovedizi::process {

// The executable that `link` (a /proc/<pid>/exe link) names; nothing when it does not read.
std::optional<std::filesystem::path> executable_behind(const std::filesystem::path& link);

// This process's own executable, as above.
std::optional<std::filesystem::path> own_executable();

}  // namespace rovedizi::process
