#include "engine/core/instance/engine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "util/atomic_file.h"
#include "util/private_files.h"
#include "util/utf8.h"

namespace rovedizi::instance {
namespace {

constexpr int kExtraTries = 40;
constexpr std::chrono::milliseconds kTryInterval{25};

std::string read_holder(int fd) {
  std::string content;
  char buffer[256];
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  if (!util::is_valid_utf8(content)) content.clear();
  const auto holder = util::trim(content);
  return holder.empty() ? "unknown" : std::string(holder);
}

}  // namespace

EngineLock& EngineLock::operator=(EngineLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

EngineLock::~EngineLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string to_string(const EngineLockHeld& held) {
  return "another rovedizi engine is already running on " + held.data_dir.string() + " (pid " +
         held.holder + "); stop it or use a different data dir (ROVEDIZI_DATA_DIR)";
}

std::expected<EngineLock, engine::EngineError> acquire_engine_lock(
    const std::filesystem::path& data_dir) {
  const auto path = data_dir / "engine.lock";
  const int fd = util::open_private(path, O_RDWR | O_CREAT);
  if (fd < 0) return std::unexpected(engine::EngineError::last_os_error());
  EngineLock lock(fd);

  int retries_left = kExtraTries;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(engine::EngineError::last_os_error());
    if (retries_left == 0) {
      return std::unexpected(engine::EngineError::from(EngineLockHeld{data_dir, read_holder(fd)}));
    }
    --retries_left;
    std::this_thread::sleep_for(kTryInterval);
  }

  while (::ftruncate(fd, 0) != 0 && errno == EINTR) {
  }
  const std::string pid = std::to_string(::getpid());
  // The content is informational only; a failed write leaves the lock held.
  (void)::pwrite(fd, pid.data(), pid.size(), 0);
  // The holder alone writes the folder, and nothing of its own is written yet: files a crash
  // left half-written go now. Later, a sweep could take a file this engine is writing (the
  // session a token refresh at start rotated, say).
  if (auto removed = util::remove_stale_temporaries(data_dir, std::chrono::seconds(0)))
    spdlog::info("removed {} unfinished temporary files folder={}", removed, data_dir.string());
  return lock;
}

void release_engine_lock(EngineLock lock) {
  if (lock.fd_ < 0) return;
  while (::flock(lock.fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
  ::close(std::exchange(lock.fd_, -1));
}

}  // namespace rovedizi::instance
