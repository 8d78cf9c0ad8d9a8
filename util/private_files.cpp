/*
 * Creates folders and files and then sets their mode explicitly. Folders are made from the topmost
 * missing level down by recursion, with an optional flush after each. Files go through
 * open_private, which ensure_private_file uses just to create or narrow. tighten_to_owner instead
 * corrects what exists already and reports the earlier mode.
 */
#include "util/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/atomic_file.h"
#include "util/errno_code.h"

namespace rovedizi::util {

namespace {

// Makes `dir` and its missing parents 0700; with `synced`, each one made is flushed into its
// parent.
std::expected<void, std::error_code> make_private_dirs(const std::filesystem::path& dir,
                                                       bool synced) {
  if (dir.empty())
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const auto parent = dir.parent_path();
  // Ends the recursion: a relative "a" has an empty parent, and the root is its own parent.
  if (!parent.empty() && parent != dir) {
    if (auto made = make_private_dirs(parent, synced); !made) return made;
  }
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) {
    // A umask can strip bits from the mkdir mode, so the exact mode is set before the folder is
    // flushed into its parent.
    if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return std::unexpected(last_error());
    if (synced) return sync_folder(parent.empty() ? std::filesystem::path(".") : parent);
    return {};
  }
  // The level may have appeared since the check above, made by another process or, for a path with
  // a trailing slash, by the recursion itself. That is success if it is a folder, and its mode is
  // left alone.
  if (errno != EEXIST) return std::unexpected(last_error());
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
  return make_private_dirs(dir, false);
}

std::expected<void, std::error_code> create_private_dirs_synced(const std::filesystem::path& dir) {
  return make_private_dirs(dir, true);
}

void create_private_dirs(const std::filesystem::path& dir, std::error_code& ec) {
  auto made = create_private_dirs(dir);
  ec = made ? std::error_code() : made.error();
}

int open_private(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  // Without O_CREAT the file's mode is not touched, so merely opening one never changes it.
  if (fd < 0 || (flags & O_CREAT) == 0) return fd;
  if (::fchmod(fd, kPrivateFileMode) != 0) {
    // close() may overwrite errno, and the caller needs the reason fchmod failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

std::expected<void, std::error_code> ensure_private_file(const std::filesystem::path& path) {
  // No O_TRUNC, so the content of an existing file survives.
  const int fd = open_private(path, O_RDWR | O_CREAT);
  if (fd < 0) return std::unexpected(last_error());
  ::close(fd);
  return {};
}

std::expected<std::optional<mode_t>, std::error_code> tighten_to_owner(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  // A link is reported as unchanged; chmod would follow it and alter its target.
  if (S_ISLNK(st.st_mode)) return std::optional<mode_t>();
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::optional<mode_t>();
  // A mode of 0755 becomes 0700 and 0755 is returned. The mask also drops the set-id and sticky
  // bits, though a mode such as 04700 has already returned above unchanged.
  if (::chmod(path.c_str(), mode & 0700) != 0) return std::unexpected(last_error());
  return std::optional<mode_t>(mode);
}

}  // namespace rovedizi::util
