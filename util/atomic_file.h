#pragma once

// Writing files durably: a new file flushed to disk, and replacing a file whole, so readers and
// crashes see either the old content or the new, never a mix. Every descriptor is
// close-on-exec. Blocking: call these on the pool. Thread-safe.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace rovedizi::util {

// Writes all of `bytes` at the descriptor's position, retrying short writes and EINTR. False
// with errno set when a write fails.
bool write_all(int fd, std::string_view bytes);
// The same at `offset`, leaving the descriptor's position where it was.
bool write_all_at(int fd, std::uint64_t offset, std::string_view bytes);

// Creates `path`, which must not exist yet, writes `bytes`, flushes the file to disk and closes
// it. The file gets `mode` narrowed by the umask. On failure the error of the failing call is
// returned and a file that was created is left for the caller to remove.
std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                    std::string_view bytes, mode_t mode = 0666);

// Writes `bytes` to a new temporary file beside `path` (same folder, so the rename stays on
// one file system), flushes it to disk, renames it over `path` and flushes the folder. The
// file gets exactly `mode` (the umask does not narrow it; use 0600 for secrets, as the
// owner-only writer does). The temporary file is "." + `temp_stem` + "." + 16 random hex digits
// + ".tmp"; the stem is the target's file name unless given. On failure the old file is
// untouched, the temporary file is removed, and the error of the failing call is returned; the
// one exception is a failed flush of the folder after the rename, where the new content is in
// place but may not survive a power loss, and that error is returned. Concurrent writers to one
// path end with one of their contents.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode = 0644,
                                                       std::string_view temp_stem = {});

// Where a write that replaces a file whole stopped: before the rename (Write: the temporary file
// was not made, written, flushed or given its mode; none is left), at the rename (Rename: the
// target is as it was and the temporary file is removed), or after it (SyncFolder: the new
// content is in place but its folder was not flushed).
struct ReplaceError {
  enum class Step { Write, Rename, SyncFolder };
  Step step;
  std::error_code cause;
};

// write_file_atomic for a caller that answers each of those steps in its own way; the file gets
// exactly `mode` (the data folder's files are owner-only, `kPrivateFileMode`).
std::expected<void, ReplaceError> replace_file_atomic(const std::filesystem::path& path,
                                                      std::string_view bytes, mode_t mode,
                                                      std::string_view temp_stem = {});

// The same through the named temporary file `temporary` in `path`'s folder: a file a killed
// write left under that name is removed first, then it is created new, flushed, given exactly
// `mode`, renamed over `path` and the folder flushed. For a file whose writes never overlap, or
// whose every write names a temporary of its own; failures as for write_file_atomic.
std::expected<void, std::error_code> write_file_through(const std::filesystem::path& path,
                                                        const std::filesystem::path& temporary,
                                                        std::string_view bytes, mode_t mode);

// Removes from `folder` (not below it) the regular files (links are not followed) whose name
// `matches` and that were last changed at least `min_age` ago. Returns how many were removed.
std::size_t remove_stale_files(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& matches,
                               std::chrono::seconds min_age);

// Removes from `folder` (not below it) the temporary files write_file_atomic leaves behind when
// the process dies between writing one and renaming it into place: "." + a name + "." + 16
// lower-case hex digits + ".tmp", last changed at least `min_age` ago. Nothing else is touched.
// Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::chrono::seconds min_age);
// The same for the temporaries of the named files only, in a folder whose other files belong to
// others whose writes may be under way.
std::size_t remove_stale_temporaries_of(const std::filesystem::path& folder,
                                        const std::vector<std::string>& names,
                                        std::chrono::seconds min_age);

// Flushes a folder's entries to disk, so that a file created, renamed or removed in it stays
// so after a power loss.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);
// The same for a folder already open (a descriptor opened without following links).
std::expected<void, std::error_code> sync_folder(int folder_fd);

// Flushes the whole file system that holds `folder` (syncfs): for what another program wrote
// there (git's refs, folders and checkouts) whose files are not known one by one.
std::expected<void, std::error_code> sync_file_system(const std::filesystem::path& folder);

}  // namespace rovedizi::util
