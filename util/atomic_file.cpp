#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>

#include "util/ascii.h"
#include "util/errno_code.h"
#include "util/hex.h"
#include "util/random.h"

namespace rovedizi::util {
namespace {

// Closes the descriptor on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error close() gives (it can carry a late write error).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool write_all_at(int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                    std::string_view bytes, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  Descriptor file(fd);
  if (!write_all(file.get(), bytes)) return std::unexpected(last_error());
  while (::fsync(file.get()) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (!file.close()) return std::unexpected(last_error());
  return {};
}

namespace {

using Step = ReplaceError::Step;

// Writes `bytes` to the new file `temp`, gives it `mode` and renames it over `path`; a
// temporary that was created is removed on failure.
std::expected<void, ReplaceError> replace_through(const std::filesystem::path& path,
                                                  const std::filesystem::path& temp,
                                                  std::string_view bytes, mode_t mode) {
  auto fail = [&temp](Step step, std::error_code error) -> std::unexpected<ReplaceError> {
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceError{step, error});
  };
  // Created owner-only, then given its exact mode before anyone can see it under `path`.
  if (auto written = write_new_file(temp, bytes, 0600); !written) {
    // Nothing to remove when the file could not be created at all.
    if (written.error() == std::errc::file_exists)
      return std::unexpected(ReplaceError{Step::Write, written.error()});
    return fail(Step::Write, written.error());
  }
  if (::chmod(temp.c_str(), mode) != 0) return fail(Step::Write, last_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Step::Rename, last_error());
  if (auto synced = sync_folder(path.has_parent_path() ? path.parent_path() : "."); !synced)
    return std::unexpected(ReplaceError{Step::SyncFolder, synced.error()});
  return {};
}

std::expected<void, std::error_code> cause_only(std::expected<void, ReplaceError> replaced) {
  if (!replaced) return std::unexpected(replaced.error().cause);
  return {};
}

}  // namespace

std::expected<void, ReplaceError> replace_file_atomic(const std::filesystem::path& path,
                                                      std::string_view bytes, mode_t mode,
                                                      std::string_view temp_stem) {
  if (!path.has_filename())
    return std::unexpected(
        ReplaceError{Step::Write, std::make_error_code(std::errc::is_a_directory)});
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  // A hidden name with a random part, so concurrent writers never share a temporary file.
  const std::string stem = temp_stem.empty() ? path.filename().string() : std::string(temp_stem);
  const std::filesystem::path temp = folder / ("." + stem + "." + to_hex(random_bytes(8)) + ".tmp");
  return replace_through(path, temp, bytes, mode);
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode,
                                                       std::string_view temp_stem) {
  return cause_only(replace_file_atomic(path, bytes, mode, temp_stem));
}

std::expected<void, std::error_code> write_file_through(const std::filesystem::path& path,
                                                        const std::filesystem::path& temporary,
                                                        std::string_view bytes, mode_t mode) {
  if (!path.has_filename()) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return cause_only(replace_through(path, temporary, bytes, mode));
}

namespace {

// What write_file_atomic puts after a temporary's target name.
constexpr std::size_t kTemporaryTail = 1 + 16 + 4;  // ".<hex>.tmp"

// "." + name + "." + 16 lower-case hex digits + ".tmp", the name not empty.
bool is_atomic_temporary(std::string_view file) {
  if (file.size() < 1 + 1 + kTemporaryTail || file.front() != '.' || !file.ends_with(".tmp"))
    return false;
  const std::string_view hex = file.substr(file.size() - kTemporaryTail + 1, 16);
  if (file[file.size() - kTemporaryTail] != '.') return false;
  return std::all_of(hex.begin(), hex.end(), is_lower_hex_digit);
}

}  // namespace

std::size_t remove_stale_files(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& matches,
                               std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!matches(it->path().filename().native())) continue;
    std::error_code entry_ec;
    if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) continue;
    const auto changed = it->last_write_time(entry_ec);
    if (entry_ec || now - changed < min_age) continue;
    if (fs::remove(it->path(), entry_ec) && !entry_ec) ++removed;
  }
  return removed;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::chrono::seconds min_age) {
  return remove_stale_files(folder, is_atomic_temporary, min_age);
}

std::size_t remove_stale_temporaries_of(const std::filesystem::path& folder,
                                        const std::vector<std::string>& names,
                                        std::chrono::seconds min_age) {
  auto of_named = [&names](std::string_view file) {
    if (!is_atomic_temporary(file)) return false;
    const std::string_view name = file.substr(1, file.size() - 1 - kTemporaryTail);
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  return remove_stale_files(folder, of_named, min_age);
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(last_error());
  if (::fsync(dir.get()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> sync_folder(int folder_fd) {
  if (::fsync(folder_fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> sync_file_system(const std::filesystem::path& folder) {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(last_error());
  if (::syncfs(dir.get()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace rovedizi::util
