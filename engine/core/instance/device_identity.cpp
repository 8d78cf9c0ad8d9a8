#include "engine/core/instance/device_identity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include <spdlog/spdlog.h>

#include "engine/core/instance/data_dir.h"
#include "util/atomic_file.h"
#include "util/errno_code.h"
#include "util/private_files.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::instance {
namespace {

using engine::EngineError;

// What `device-id` holds: nothing when it is missing, else its content trimmed (possibly empty).
std::expected<std::optional<std::string>, std::error_code> read_id(
    const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(util::last_error());
  }
  std::string content;
  char buffer[512];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto error = util::last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Any content is an id, whatever its bytes: an id goes into every registry row and frame
  // this device writes, so bytes that are no text read as U+FFFD, the same on every start.
  if (!util::is_valid_utf8(content)) {
    // Several parts read the id at each start: said once per process.
    static std::atomic<bool> warned = false;
    if (!warned.exchange(true))
      spdlog::warn(
          "device identity: device-id is not UTF-8 text; its ill-formed bytes read as "
          "U+FFFD path={}",
          path.string());
    content = util::utf8_lossy(content);
  }
  return std::optional<std::string>(std::string(util::trim(content)));
}

// Holds the lock on `device-id.lock` until destroyed.
class IdentityLock {
 public:
  explicit IdentityLock(int fd) : fd_(fd) {}
  IdentityLock(const IdentityLock&) = delete;
  IdentityLock& operator=(const IdentityLock&) = delete;
  ~IdentityLock() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::string to_string(const EmptyDeviceIdentity& error) {
  return "invalid device identity " + error.path.string() + ": file is empty";
}

std::expected<std::string, EngineError> load_device_identity(
    const std::filesystem::path& data_dir) {
  if (auto made = create_private_dir(data_dir); !made) {
    return std::unexpected(EngineError::io(made.error()));
  }
  const auto lock_path = data_dir / "device-id.lock";
  const int lock_fd = util::open_private(lock_path, O_RDWR | O_CREAT);
  if (lock_fd < 0) return std::unexpected(EngineError::last_os_error());
  IdentityLock lock(lock_fd);
  while (::flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(EngineError::last_os_error());
  }

  const auto path = data_dir / "device-id";
  auto existing = read_id(path);
  if (!existing) return std::unexpected(EngineError::io(existing.error()));
  if (*existing && !(*existing)->empty()) return std::move(**existing);
  const bool was_blank = existing->has_value();

  const std::string id = util::new_uuid();
  const auto temp =
      data_dir / (".device-id.tmp-" + std::to_string(::getpid()) + "-" + util::new_uuid());
  if (auto written = util::write_new_file(temp, id, util::kPrivateFileMode); !written) {
    ::unlink(temp.c_str());
    return std::unexpected(EngineError::io(written.error()));
  }

  // Publish: a hard link never replaces a file another writer has put there meanwhile.
  std::error_code publish_error;
  std::optional<std::string> winner;
  const auto link_new = [&] {
    if (::link(temp.c_str(), path.c_str()) != 0) publish_error = util::last_error();
  };
  if (!was_blank) {
    link_new();
  } else {
    auto again = read_id(path);
    if (!again) {
      publish_error = again.error();
    } else if (!*again) {
      link_new();
    } else if (!(*again)->empty()) {
      winner = std::move(**again);
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
      publish_error = util::last_error();
    }
  }
  ::unlink(temp.c_str());
  if (winner) return std::move(*winner);

  if (publish_error == std::errc::file_exists) {
    auto current = read_id(path);
    if (!current) return std::unexpected(EngineError::io(current.error()));
    if (!*current) {
      return std::unexpected(
          EngineError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    if (!(*current)->empty()) return std::move(**current);
    return std::unexpected(EngineError::from(EmptyDeviceIdentity{path}));
  }
  if (publish_error) return std::unexpected(EngineError::io(publish_error));
  return id;
}

}  // namespace rovedizi::instance
