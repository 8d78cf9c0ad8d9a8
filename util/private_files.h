#pragma once

// Owner-only files and folders: everything the engine writes under its data folder holds
// transcripts, tokens or sessions, so folders are 0700 and files 0600 whatever the umask (the
// mode is set explicitly after creation, since a umask can narrow it as well as widen nothing).
// Blocking: call these on the pool, or during start-up before the engine thread runs.
// Thread-safe.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace rovedizi::util {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `dir` and its missing parents, each created folder given exactly 0700. Folders that
// exist already are left as they are. An error when a level cannot be made or is not a folder.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);
// The same, in the manner of std::filesystem::create_directories: `ec` is cleared or set.
void create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);
// The same, and each folder created here is flushed into its parent, so that the folders stay
// after a power loss with what is written into them: for folders whose contents an answer
// promises. An error also when a parent cannot be flushed.
std::expected<void, std::error_code> create_private_dirs_synced(const std::filesystem::path& dir);

// Opens `path` with `flags` (O_CLOEXEC is added); a file created here, and any file opened
// with O_CREAT, ends with exactly 0600. Returns the descriptor, or -1 with errno set.
int open_private(const std::filesystem::path& path, int flags);

// Creates `path` empty with exactly 0600 when it does not exist, and narrows an existing file
// to 0600. For files that a library creates itself (SQLite's database).
std::expected<void, std::error_code> ensure_private_file(const std::filesystem::path& path);

// Takes the group and other bits off `path` (a folder or a file, not following a final
// symbolic link). Returns the mode it had before when it changed it, nothing when it was
// owner-only already.
std::expected<std::optional<mode_t>, std::error_code> tighten_to_owner(
    const std::filesystem::path& path);

}  // namespace rovedizi::util
