#include "engine/chats/journal/journal_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "engine/chats/journal/journal_paths.h"
#include "util/utf8.h"

namespace rovedizi::run_journal {
namespace {

constexpr std::uint64_t kBlockBytes = 64 * 1024;

JournalError errno_error() {
  return JournalError::io(std::error_code(errno, std::generic_category()));
}

}  // namespace

JournalReader::JournalReader(process::UniqueFd file, std::uint64_t size, std::filesystem::path path,
                             std::uint64_t start)
    : path_(std::move(path)),
      file_(std::move(file)),
      start_(std::min(start, size)),
      unread_(size - start_) {}

void JournalReader::finish() {
  ended_ = true;
  file_.reset();
  buffer_ = std::string();
}

std::expected<std::string, JournalError> read_range(int fd, std::uint64_t from, std::uint64_t to) {
  std::string bytes(to > from ? to - from : 0, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error());
    if (n == 0) return std::unexpected(JournalError::io(std::make_error_code(std::errc::io_error)));
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::expected<void, JournalError> JournalReader::read_block() {
  std::uint64_t block = std::max<std::uint64_t>(kBlockBytes, buffer_.size());
  block = std::min(block, unread_);
  unread_ -= block;
  auto bytes = read_range(file_.get(), start_ + unread_, start_ + unread_ + block);
  if (!bytes) return std::unexpected(bytes.error());
  buffer_.insert(0, *bytes);
  return {};
}

std::expected<std::optional<JournalLine>, JournalError> JournalReader::read() {
  while (true) {
    if (ended_) return std::nullopt;
    if (finished_) {
      finish();
      return std::nullopt;
    }
    std::string raw;
    while (true) {
      auto newline = buffer_.rfind('\n');
      if (newline != std::string::npos) {
        raw = buffer_.substr(newline + 1);
        buffer_.resize(newline);
        break;
      }
      if (unread_ == 0) {
        raw = std::move(buffer_);
        buffer_ = std::string();
        finished_ = true;
        break;
      }
      if (auto read = read_block(); !read) {
        finish();
        return std::unexpected(read.error());
      }
    }
    if (!util::is_valid_utf8(raw)) {
      spdlog::warn("journal: skipping non-UTF-8 line (path={})", path_.string());
      continue;
    }
    if (util::trim(raw).empty()) continue;
    auto line = parse_line(raw);
    if (!line) {
      spdlog::warn("journal: skipping malformed line (path={}, error={})", path_.string(),
                   to_string(line.error()));
      continue;
    }
    return std::move(*line);
  }
}

std::expected<std::optional<JournalReader>, JournalError> open_reader_at(
    const std::filesystem::path& path) {
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
  return JournalReader(std::move(fd), static_cast<std::uint64_t>(st.st_size), path);
}

std::expected<std::optional<JournalReader>, JournalError> open_reader(
    const std::filesystem::path& folder, std::string_view chat_id) {
  return open_reader_at(journal_path(folder, chat_id));
}

}  // namespace rovedizi::run_journal
