#pragma once

// Agent servers that their vendor ships as a zip archive, installed into the managed adapters
// folder: download with a size cap, a silence limit and a SHA-512 check, extraction into a
// private staging folder beside the install, then one rename into place with the marker that
// records how the archive was verified. A failing install deletes its staging folder and
// leaves every existing install as it was; nothing from the archive runs before its checks.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harness/harness_error.h"
#include "util/cancel_token.h"
#include "util/env.h"

namespace rovedizi::harness::install {

inline constexpr std::uint64_t kMaxDownloadBytes = 768ull * 1024 * 1024;

// One archive to install.
struct ServerRelease {
  std::string agent_folder;  // "antigravity-acp"
  std::string version;       // "1.2.1", also the folder name
  std::string url;
  std::string executable;  // relative to the archive's top: "agy_acp_server.par"
  // The marker text: the expected digest for a pinned release, or how else it was verified.
  std::string stamp;
  // The expected SHA-512 digest, 128 lower-case hex digits; none checks no digest.
  std::optional<std::string> digest;
};

struct DownloadOptions {
  std::chrono::milliseconds silence_limit = std::chrono::seconds(60);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::uint64_t max_bytes = kMaxDownloadBytes;
  util::CancelToken cancel;
};

// Downloads `url` into `destination` (created or truncated), checking the cap, the silence
// limit and the digest. Failures: "download of the {label} ACP server ({url}) failed: {detail}"
// as an install failure, or I/O failures of the file. Blocking.
std::expected<void, HarnessError> download_archive_blocking(
    const std::string& url, const std::filesystem::path& destination,
    const std::optional<std::string>& digest, std::string_view label,
    const DownloadOptions& options);

// A check of the unpacked staging folder before it is published (a signature check, say).
using StagingCheck = std::function<std::expected<void, HarnessError>(const std::filesystem::path&)>;

// Installs `release` (see above) and answers its executable's path. A finished install with a
// matching marker answers at once without the lock or the network.
boost::asio::awaitable<std::expected<std::filesystem::path, HarnessError>> install_acp_server(
    ServerRelease release, std::string label, DownloadOptions options, StagingCheck check = {},
    util::EnvLookup env = util::process_env());

// The lower-case hex SHA-512 of a file, or the read error. Blocking.
std::expected<std::string, std::error_code> sha512_file(const std::filesystem::path& path);

}  // namespace rovedizi::harness::install
