#pragma once

// Where a process's executable lies. The kernel's /proc/<pid>/exe link names the file the
// process was started from, with " (deleted)" appended once that file has been replaced (as a
// self-update does) or removed; these give the path without it: where the program lies now,
// or lay. Thread-safe.

#include <filesystem>
#include <optional>
#include <system_error>

namespace rovedizi::process {

// The executable that `link` (a /proc/<pid>/exe link) names; nothing when it does not read.
std::optional<std::filesystem::path> executable_behind(const std::filesystem::path& link);

// This process's own executable, as above.
std::optional<std::filesystem::path> own_executable();

// Starts this process's own executable again in its place with `argv`, under the environment as
// it stands: not a child but the same process, under the same id, with the descriptors its
// starter handed it, so there is nothing to own or reap. For the process entry, before the
// engine has a thread or a descriptor of its own. Returns only when the new start could not be
// made, with the reason; the process then goes on as it was.
std::error_code restart_own_image(char** argv);

}  // namespace rovedizi::process
