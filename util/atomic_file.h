#pragma once

// Replacing a file whole, so readers and crashes see either the old content or the new, never
// a mix.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace rovedizi::util {

// Writes `bytes` to a new temporary file beside `path` (same folder, so the rename stays on
// one file system), flushes it to disk, renames it over `path` and flushes the folder. The
// file gets exactly `mode` (the umask does not narrow it; use 0600 for secrets). Every
// descriptor is close-on-exec. On failure the old file is untouched, the temporary file is
// removed, and the error of the failing call is returned; the one exception is a failed flush
// of the folder after the rename, where the new content is in place but may not survive a
// power loss, and that error is returned. Blocking: call it on the pool.
// Thread-safe; concurrent writers to one path end with one of their contents.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode = 0644);

}  // namespace rovedizi::util
