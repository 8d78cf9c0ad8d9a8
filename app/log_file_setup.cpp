/*
 * Picks the log file for a starting process by probing the main file's lock. When the lock is
 * free, the previous content is renamed away, a new file is opened and locked, and old per-process
 * files are swept. When it is taken, the process gets a truncated file named after its pid and
 * sweeps nothing. The caller receives the open descriptor, and a lock on it lasts only while it
 * stays open.
 */
#include "app/log_file_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/log_file.h"
#include "engine/core/instance/data_dir.h"
#include "util/ascii.h"
#include "util/private_files.h"

namespace rovedizi::app {
namespace {

constexpr std::chrono::seconds kFallbackMaxAge{604800};

}  // namespace

bool is_fallback_log_name(std::string_view name, std::string_view mode) {
  const std::string prefix = "rovedizi-" + std::string(mode) + ".";
  constexpr std::string_view kSuffix = ".log";
  // Prefix and suffix could otherwise share a dot: "rovedizi-engine.log" has 19 characters against
  // 16 + 4, and the length computed for the middle would wrap around.
  if (name.size() < prefix.size() + kSuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return false;
  const auto middle = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  // An empty middle passes too, so "rovedizi-engine..log" matches.
  return std::all_of(middle.begin(), middle.end(), util::is_ascii_digit);
}

void remove_stale_fallback_files(const std::filesystem::path& logs_dir, std::string_view mode,
                                 std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(logs_dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    if (!is_fallback_log_name(entry.path().filename().string(), mode)) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now) continue;
    // A file exactly 604800 seconds old stays; one second more and it goes.
    if (now - modified > kFallbackMaxAge) {
      std::error_code remove_ec;
      std::filesystem::remove(entry.path(), remove_ec);
    }
  }
}

std::optional<OpenedLogFile> open_log_file(const std::filesystem::path& logs_dir,
                                           std::string_view mode, pid_t pid,
                                           std::chrono::system_clock::time_point now) {
  if (!instance::create_private_dir(logs_dir)) return std::nullopt;
  const auto path = logs_dir / ("rovedizi-" + std::string(mode) + ".log");
  std::error_code ec;
  // Asked before the probe, which creates the file when it is missing.
  const bool existed = std::filesystem::exists(path, ec);

  // No O_TRUNC here: another process may be writing this file, and its lines must survive the
  // probe.
  const int probe = util::open_private(path, O_RDWR | O_CREAT);
  if (probe < 0) return std::nullopt;

  if (!try_lock_exclusive(probe)) {
    const auto fallback =
        logs_dir / ("rovedizi-" + std::string(mode) + "." + std::to_string(pid) + ".log");
    const int fd = open_truncated(fallback);
    ::close(probe);
    if (fd < 0) return std::nullopt;
    return OpenedLogFile{fallback, fd, true};
  }

  // Drop the lock while the old file is set aside, then lock the fresh one.
  ::close(probe);
  if (existed) {
    auto old = path;
    old += ".old";
    // Replaces an earlier ".old", so only one previous file is kept.
    std::filesystem::rename(path, old, ec);
  }
  const int fd = open_truncated(path);
  if (fd < 0) return std::nullopt;
  try_lock_exclusive(fd);
  remove_stale_fallback_files(logs_dir, mode, now);
  return OpenedLogFile{path, fd, false};
}

}  // namespace rovedizi::app
