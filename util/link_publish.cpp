#include "util/link_publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/uuid.h"

namespace rovedizi::util {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::expected<void, std::error_code> write_new(const std::filesystem::path& path,
                                               std::string_view bytes, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code error;
  while (!bytes.empty() && !error) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (!error && ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  if (error) return std::unexpected(error);
  return {};
}

}  // namespace

std::expected<LinkPublish, std::error_code> publish_by_link(const std::filesystem::path& path,
                                                            std::string_view bytes, mode_t mode) {
  const std::filesystem::path temp =
      path.parent_path() /
      ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + new_uuid());
  auto written = write_new(temp, bytes, mode);
  std::expected<LinkPublish, std::error_code> outcome = LinkPublish::Created;
  if (!written) {
    outcome = std::unexpected(written.error());
  } else if (::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      outcome = LinkPublish::AlreadyExists;
    } else {
      outcome = std::unexpected(last_error());
    }
  }
  ::unlink(temp.c_str());
  return outcome;
}

}  // namespace rovedizi::util
