#pragma once

// The file operations every store of the agent accounts uses: owner-only folders, JSON objects
// read leniently, whole-file writes through a temporary sibling, and the small text helpers
// (string members, SHA-256 digests) the readers share. Blocking: call them on the pool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace rovedizi::agent_accounts {

// The folder and its missing parents made owner-only whatever the umask; the folder itself is
// 0700 also when it existed already.
std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& path);

// A member that is a JSON string of one or more characters; none otherwise.
std::optional<std::string> json_string_field(const boost::json::value& value, std::string_view key);
// A member that is a JSON integer (signed or fitting in 64 signed bits).
std::optional<std::int64_t> json_int_field(const boost::json::value& value, std::string_view key);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// The text as an I/O error message (no "errc" decoration).
std::string error_text(const std::error_code& error);

}  // namespace rovedizi::agent_accounts

namespace rovedizi::agent_accounts::stores {

// The file's JSON value when it exists, reads, parses and is an object; none otherwise.
std::optional<boost::json::object> read_json_object(const std::filesystem::path& path);
// The bytes' JSON value when they parse and are an object; none otherwise.
std::optional<boost::json::object> parse_json_object(std::string_view bytes);

// Replaces the file whole through a temporary sibling: 0600 when private, else the target's
// current mode (owner-only for a new file: the agents' files hold account details).
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes, bool is_private);

// The file's bytes; none when it does not exist; an error for any other failure.
std::expected<std::optional<std::string>, std::error_code> read_bytes(
    const std::filesystem::path& path);

}  // namespace rovedizi::agent_accounts::stores
