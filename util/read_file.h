// Reading a whole file. Blocking: call it on the pool from engine code.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace rovedizi::util {

// The file's bytes, or the operating system's error (no_such_file_or_directory when it does
// not exist, is_a_directory for a folder). The descriptor is close-on-exec.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// The file's first bytes, at most `max_bytes` of them: a file (or a device) longer than that is
// not read further, so asking for one byte more than a cap tells whether the file passes it.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes);
// At most `max_bytes` of what an open descriptor gives from where it stands, to its end; the
// descriptor stays open.
std::expected<std::string, std::error_code> read_fd(int fd, std::size_t max_bytes);

}  // namespace rovedizi::util
