#include "engine/core/instance/device_identity.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include <spdlog/spdlog.h>

#include "engine/core/instance/data_dir.h"
#include "util/atomic_file.h"
#include "util/errno_code.h"
#include "util/json_fields.h"
#include "util/percent_encode.h"
#include "util/private_files.h"
#include "util/time.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::instance {
namespace {

using engine::EngineError;

// What `device-id` holds, trimmed (possibly empty). Any content is an id, whatever its bytes:
// an id goes into every registry row and frame this device writes, so bytes that are no text
// read as U+FFFD, the same on every start.
struct FileId {
  std::string text;
  bool lossy = false;  // the file is not UTF-8 text
};

// Nothing when the file is missing.
std::expected<std::optional<FileId>, std::error_code> read_id(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<FileId>{};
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
  FileId out;
  if (!util::is_valid_utf8(content)) {
    out.lossy = true;
    content = util::utf8_lossy(content);
  }
  out.text = std::string(util::trim(content));
  return std::optional<FileId>(std::move(out));
}

// Said when a start keeps an id that is no text. Several parts read the id at each start: said
// once per process.
void warn_lossy(const std::filesystem::path& path) {
  static std::atomic<bool> warned = false;
  if (!warned.exchange(true))
    spdlog::warn(
        "device identity: device-id is not UTF-8 text; its ill-formed bytes read as U+FFFD "
        "path={}",
        path.string());
}

// Writes the registry's recorded id back as `device-id`, keeping the file found (when there is
// one) beside it as "device-id.damaged-<ms>": the file is replaced whole, so a crash leaves the
// old content or the new one. Runs under the identity lock.
std::expected<void, std::error_code> restore_recorded(const std::filesystem::path& path,
                                                      const std::optional<FileId>& found,
                                                      const std::string& recorded) {
  std::optional<std::filesystem::path> aside;
  if (found) {
    aside = path;
    aside->replace_filename("device-id.damaged-" + std::to_string(util::now_unix_ms()));
    if (::link(path.c_str(), aside->c_str()) != 0) return std::unexpected(util::last_error());
  }
  if (auto written = util::write_file_atomic(path, recorded, util::kPrivateFileMode); !written)
    return std::unexpected(written.error());
  if (aside) {
    spdlog::warn(
        "device identity: device-id does not hold the id this data folder's registry recorded; "
        "the recorded id is written back device_id={} set_aside={}",
        recorded, aside->string());
  } else {
    spdlog::warn(
        "device identity: device-id is missing; the id this data folder's registry recorded is "
        "written back device_id={}",
        recorded);
  }
  return {};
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

std::optional<std::string> recorded_device_id(const std::filesystem::path& docs_file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(docs_file, ec)) return std::nullopt;
  sqlite3* db = nullptr;
  // Read-only: the store is opened as the engine's own afterwards, with its checks of damaged
  // files and logs, and nothing here may change the file, its log or the log's index ("-shm",
  // opened read-only so it stays as the last writer left it for the check of a damaged log).
  const bool has_index = std::filesystem::exists(docs_file.string() + "-shm", ec);
  const std::string uri = "file:" + util::percent_encode_keeping(docs_file.string(), "/") +
                          (has_index ? "?mode=ro&readonly_shm=1" : "?mode=ro");
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(uri.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return std::nullopt;
  }
  sqlite3_busy_timeout(db, 2000);
  std::string text;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT bytes FROM snapshots WHERE doc_id = ?1", -1, &stmt, nullptr) ==
          SQLITE_OK &&
      sqlite3_bind_text(stmt, 1, "registry1", -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
    const int size = sqlite3_column_bytes(stmt, 0);
    if (bytes && size > 0) text.assign(bytes, static_cast<std::size_t>(size));
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  if (text.empty()) return std::nullopt;
  // Read as the registry reads its snapshot, so an id is taken only from one it would load.
  const auto snapshot = util::json_fields::parse_stored_text(text);
  if (!snapshot || !snapshot->is_object()) return std::nullopt;
  const auto* id = snapshot->get_object().if_contains("deviceId");
  if (!id || !id->is_string()) return std::nullopt;
  const std::string_view trimmed = util::trim(std::string_view(id->get_string()));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::string, EngineError> load_device_identity(
    const std::filesystem::path& data_dir,
    const std::optional<std::filesystem::path>& registry_store) {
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
  // The folder's registry names the device it belongs to: a file that lost that id would cut
  // this device off its own chats, whose rows name it.
  if (registry_store) {
    if (auto recorded = recorded_device_id(*registry_store);
        recorded && (!*existing || (*existing)->text != *recorded)) {
      if (auto restored = restore_recorded(path, *existing, *recorded); !restored)
        return std::unexpected(EngineError::io(restored.error()));
      return std::move(*recorded);
    }
  }
  if (*existing && !(*existing)->text.empty()) {
    if ((*existing)->lossy) warn_lossy(path);
    return std::move((*existing)->text);
  }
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
    } else if (!(*again)->text.empty()) {
      winner = std::move((*again)->text);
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
    if (!(*current)->text.empty()) return std::move((*current)->text);
    return std::unexpected(EngineError::from(EmptyDeviceIdentity{path}));
  }
  if (publish_error) return std::unexpected(EngineError::io(publish_error));
  return id;
}

}  // namespace rovedizi::instance
