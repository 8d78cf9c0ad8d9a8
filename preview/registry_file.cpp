#include "preview/registry_file.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "util/atomic_file.h"
#include "util/read_file.h"

namespace rovedizi::preview {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> fail_errno() {
  return std::unexpected(os_error_text(errno));
}

}  // namespace

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

LoadedNames load_registry_file(const fs::path& path, std::string_view device_name) {
  LoadedNames loaded;
  auto fresh = [&] {
    loaded.names = Names{};
    loaded.names.device_label = slug(device_name);
  };
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    fresh();
    return loaded;
  }
  std::string cause;
  auto text = util::read_file(path);
  if (!text) {
    cause = text.error().message();
  } else if (auto names = read_names(*text)) {
    loaded.names = std::move(*names);
    if (loaded.names.device_label.empty()) loaded.names.device_label = slug(device_name);
    return loaded;
  } else {
    cause = names.error();
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  fs::path aside = path;
  aside += ".bad-" + std::to_string(seconds);
  fs::rename(path, aside, ec);
  if (ec) {
    spdlog::error("invalid preview identity registry path={} error={} set_aside_error={}",
                  path.string(), cause, ec.message());
  } else {
    spdlog::error("invalid preview identity registry path={} error={} moved_to={}", path.string(),
                  cause, aside.string());
    loaded.set_aside = aside;
  }
  fresh();
  return loaded;
}

std::expected<void, std::string> save_registry_file(const fs::path& path, std::string_view text) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected("preview registry has no parent directory");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  fs::path temp = path;
  temp.replace_extension(std::to_string(::getpid()) + ".tmp");
  // Owner-only like every file of the data folder, whatever the umask.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno();
  if (::fchmod(fd, 0600) != 0 || !util::write_all(fd, text) || ::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(error));
  }
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(error));
  }
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail_errno();
  int synced = ::fsync(dir);
  int error = errno;
  ::close(dir);
  if (synced != 0) return std::unexpected(os_error_text(error));
  return {};
}

}  // namespace rovedizi::preview
