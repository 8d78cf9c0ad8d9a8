#pragma once

// The engine's log file writer: appends formatted lines to one file and, once the file has
// reached its size cap, sets it aside under its name followed by ".old" and starts a fresh one.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

namespace rovedizi::app {

inline constexpr std::uint64_t kLogFileCap = 64ull * 1024 * 1024;

class LogFile {
 public:
  // Takes ownership of `fd`, an open handle of `path`; counting starts at the file's size.
  LogFile(std::filesystem::path path, int fd, std::uint64_t cap = kLogFileCap);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes the whole buffer, rotating first when the cap has been reached. Thread-safe. A
  // failed rotation keeps writing to the old handle.
  std::error_code write(std::string_view bytes);

  const std::filesystem::path& path() const { return path_; }

 private:
  void rotate();  // with mutex_ held

  const std::filesystem::path path_;  // constant after construction
  const std::uint64_t cap_;
  std::mutex mutex_;
  int fd_;                 // guarded by mutex_
  std::uint64_t written_;  // guarded by mutex_
};

// Opens `path` for writing, created or truncated (0666 before umask), close-on-exec.
int open_truncated(const std::filesystem::path& path);

// An exclusive, non-blocking advisory lock on `fd`; false when another handle holds one.
bool try_lock_exclusive(int fd);

}  // namespace rovedizi::app
