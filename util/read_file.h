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

}  // namespace rovedizi::util
