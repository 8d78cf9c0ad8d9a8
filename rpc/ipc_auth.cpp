#include "rpc/ipc_auth.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <array>

#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::rpc::ipc_auth {
namespace fs = std::filesystem;

std::string to_string(const IoError& error) {
  switch (error.what) {
    case IoError::Case::NoRandomness:
      return "no OS randomness for the IPC token: " + error.reason;
    case IoError::Case::FolderNotMade:
      return "create folder: " + error.code.message();
    case IoError::Case::NotWritten:
      return "write " + error.path.string() + ": " + error.code.message();
  }
  return error.code.message();
}

std::expected<std::string, IoError> generate_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    return std::unexpected(IoError{
        IoError::Case::NoRandomness, std::make_error_code(std::errc::io_error), {}, reason.data()});
  }
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, IoError> write_private_file(const fs::path& path, std::string_view contents) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  util::create_private_dirs(folder, ec);
  if (ec) return std::unexpected(IoError{IoError::Case::FolderNotMade, ec, {}, {}});

  std::string bytes(contents);
  bytes += '\n';
  // Every target shares the temporary name ".ipc-token.<random>.tmp".
  if (auto written = util::write_file_atomic(path, bytes, 0600, "ipc-token"); !written) {
    return std::unexpected(IoError{IoError::Case::NotWritten, written.error(), path, {}});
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
  if (!util::is_valid_utf8(*text)) {
    spdlog::warn("rpc: cannot read the IPC token path={} error={}", path.string(),
                 "the file is not valid UTF-8");
    return std::nullopt;
  }
  std::string_view token = util::trim(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

void add_token_candidate(std::vector<std::string>& candidates,
                         std::optional<std::string_view> candidate) {
  if (!candidate) return;
  std::string_view trimmed = util::trim(*candidate);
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
