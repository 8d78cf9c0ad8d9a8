/*
 * Appends bytes through one open handle while counting them, and swaps in a fresh handle once the
 * count reaches the cap. Writers take turns on one mutex, which also covers the swap. A lock
 * belongs to the open file it was taken on, so the fresh file has to be locked anew.
 */
#include "app/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/private_files.h"

namespace rovedizi::app {

int open_truncated(const std::filesystem::path& path) {
  return util::open_private(path, O_WRONLY | O_CREAT | O_TRUNC);
}

bool try_lock_exclusive(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

LogFile::LogFile(std::filesystem::path path, int fd, std::uint64_t cap)
    : path_(std::move(path)), cap_(cap), fd_(fd), written_(0) {
  struct stat st {};
  if (::fstat(fd_, &st) == 0) written_ = static_cast<std::uint64_t>(st.st_size);
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::rotate() {
  // Cleared before any step can fail, so a failed rotation is tried again only after another cap's
  // worth of bytes.
  written_ = 0;
  auto old = path_;
  old += ".old";
  if (::rename(path_.c_str(), old.c_str()) != 0) return;
  const int fresh = open_truncated(path_);
  if (fresh < 0) return;
  try_lock_exclusive(fresh);
  ::close(fd_);
  fd_ = fresh;
}

std::error_code LogFile::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  while (!bytes.empty()) {
    // Checked before the write, so one buffer may overshoot: with cap 10, a count of 4 plus 13
    // bytes gives 17.
    if (written_ >= cap_) rotate();
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    written_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace rovedizi::app
