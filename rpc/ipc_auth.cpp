#include "rpc/ipc_auth.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "rpc/text.h"

#include "util/hex.h"
#include "util/read_file.h"

namespace rovedizi::rpc::ipc_auth {
namespace fs = std::filesystem;

namespace {

IoError errno_error(std::string_view what) {
  std::error_code code(errno, std::generic_category());
  return IoError{code, std::string(what) + ": " + code.message()};
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!released_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  int fd() const { return fd_; }
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void release() { released_ = true; }

 private:
  fs::path path_;
  int fd_;
  bool released_ = false;
};

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("write"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<std::string, IoError> generate_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    return std::unexpected(
        IoError{std::make_error_code(std::errc::io_error),
                std::string("no OS randomness for the IPC token: ") + reason.data()});
  }
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, IoError> write_private_file(const fs::path& path, std::string_view contents) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError{ec, "create folder: " + ec.message()});

  auto token = generate_token();
  if (!token) return std::unexpected(token.error());
  fs::path temp = folder / ("." + std::string("ipc-token") + "." + token->substr(0, 16) + ".tmp");

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error("create temporary file"));
  TempFile file(temp, fd);
  if (::fchmod(fd, 0600) != 0) return std::unexpected(errno_error("set mode"));
  if (auto written = write_all(fd, contents); !written) return written;
  if (auto written = write_all(fd, "\n"); !written) return written;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno_error("sync"));
  }
  if (!file.close()) return std::unexpected(errno_error("close"));
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(errno_error("rename"));
  file.release();
  // The rename itself becomes durable once the folder is synced.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::optional<std::string> read_token(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory) {
      spdlog::warn("rpc: cannot read the IPC token path={} error={}", path.string(),
                   text.error().message());
    }
    return std::nullopt;
  }
  std::string_view token = trim_ascii(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

void add_token_candidate(std::vector<std::string>& candidates,
                         std::optional<std::string_view> candidate) {
  if (!candidate) return;
  std::string_view trimmed = trim_ascii(*candidate);
  if (trimmed.empty()) return;
  for (const auto& known : candidates) {
    if (known == trimmed) return;
  }
  candidates.emplace_back(trimmed);
}

bool token_equals(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return difference == 0;
}

}  // namespace rovedizi::rpc::ipc_auth
