#include "engine/chats/dochost/page_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/chats/dochost/host_error.h"
#include "util/atomic_file.h"
#include "util/file_name.h"
#include "util/private_files.h"
#include "util/random.h"
#include "util/utf8.h"

namespace rovedizi::dochost {

namespace fs = std::filesystem;
using engine::EngineError;

namespace {

constexpr int kTempAttempts = 64;
constexpr std::string_view kTempChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

std::string temp_name() {
  std::string name = ".tmp";
  for (unsigned char byte : util::random_bytes(6)) name += kTempChars[byte % kTempChars.size()];
  return name;
}

}  // namespace

std::expected<std::string, EngineError> write_page_file(const fs::path& dir, std::string_view name,
                                                        std::string_view content) {
  std::error_code ec;
  if (auto made = util::create_private_dirs(dir); !made) {
    return std::unexpected(EngineError::io(made.error()));
  }
  std::string safe_source(name);
  std::replace(safe_source.begin(), safe_source.end(), ':', '_');
  const fs::path target = dir / (util::keep_alnum(safe_source) + "-page.html");
  fs::path temp;
  int fd = -1;
  for (int i = 0; i < kTempAttempts && fd < 0; ++i) {
    temp = dir / temp_name();
    fd = util::open_private(temp, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0 && errno != EEXIST) return std::unexpected(EngineError::io(last_error()));
  }
  if (fd < 0) {
    return std::unexpected(
        EngineError::from(HostError{HostError::Case::TooManyTemporaryFiles, {}}));
  }
  if (!util::write_all(fd, content)) {
    const auto error = last_error();
    ::close(fd);
    fs::remove(temp, ec);
    return std::unexpected(EngineError::io(error));
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::error_code cause = last_error();
    fs::remove(temp, ec);
    return std::unexpected(
        EngineError::from(HostError{HostError::Case::PersistTemporaryFile, cause}));
  }
  return util::utf8_lossy(target.string());
}

}  // namespace rovedizi::dochost
