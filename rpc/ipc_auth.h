// The IPC token that admits local clients, the owner-only file writer that stores it (and
// the engine's other secret files), and the client side's token reading.
//
// All functions are plain blocking calls without shared state; run them off the engine
// thread where they may wait on the disk.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace rovedizi::rpc::ipc_auth {

// Why a token could not be made or a private file written: the operating system gave no
// randomness (OpenSSL's reason in its own words), the file's folder could not be made, or the
// file could not be written (`path`). `code` is the system error, when there is one.
struct IoError {
  enum class Case { NoRandomness, FolderNotMade, NotWritten };
  Case what = Case::NotWritten;
  std::error_code code;
  std::filesystem::path path;  // NotWritten
  std::string reason;          // NoRandomness
};

// "no OS randomness for the IPC token: <reason>", "create folder: <system error>" or
// "write <path>: <system error>".
std::string to_string(const IoError& error);

// 32 bytes from the operating system's random source as 64 lower-case hex characters.
std::expected<std::string, IoError> generate_token();

// Writes `contents` and a newline to `path` so that readers see either the old file or the
// whole new one, with mode 0600 whatever the process's umask (util::write_file_atomic does the
// writing). Missing folders are created. On failure no temporary file is left and the target
// is unchanged.
std::expected<void, IoError> write_private_file(const std::filesystem::path& path,
                                                std::string_view contents);

// The trimmed token held in `path`, or nothing (missing, empty or unreadable file; only an
// unreadable file is logged).
std::optional<std::string> read_token(const std::filesystem::path& path);

// Appends the trimmed candidate when it is non-empty and not yet in the list.
void add_token_candidate(std::vector<std::string>& candidates,
                         std::optional<std::string_view> candidate);

// Compares a presented token with the expected one without stopping at the first
// difference, so the time taken says nothing about how much of it matched.
bool token_equals(std::string_view presented, std::string_view expected);

}  // namespace rovedizi::rpc::ipc_auth
