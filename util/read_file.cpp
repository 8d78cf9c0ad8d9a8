/*
 * Reads a file in two layers: the path forms open it and hand the descriptor to a loop that
 * gathers chunks until end of file, the cap or an error. The opener closes its descriptor; the
 * loop leaves that to its caller.
 */
#include "util/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace rovedizi::util {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  return read_file(path, std::string().max_size());
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  auto bytes = read_fd(fd, max_bytes);
  ::close(fd);
  return bytes;
}

std::expected<std::string, std::error_code> read_fd(int fd, std::size_t max_bytes) {
  std::string bytes;
  char buffer[8192];
  while (bytes.size() < max_bytes) {
    // Keeps a read from passing the cap: with max_bytes 10000, a full first read of 8192 leaves
    // 1808 to ask for. A cap of 0 returns an empty string without reading.
    const std::size_t want = std::min(sizeof buffer, max_bytes - bytes.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    // Chunks already gathered are dropped: a caller gets the whole result or the error.
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace rovedizi::util
