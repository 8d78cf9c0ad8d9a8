/*
 * Builds each marker's path from the folder and chat id, then sends writes through one logging
 * helper and removals through one silent helper, so callers learn of no failure from either.
 * Reading is lenient: content that cannot be used becomes a count or time of 0 instead of an
 * error. The strict number parser is shared by the resume ledger and the shutdown listing, which
 * pick their tokens differently. No state is kept in memory, so each call sees what is on disk at
 * that moment.
 */
#include "engine/chats/journal/markers.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include <spdlog/spdlog.h>

#include "engine/chats/journal/journal_paths.h"
#include "process/unique_fd.h"
#include "util/atomic_file.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::run_journal {
namespace {

std::error_code write_whole(const std::filesystem::path& path, std::string_view content) {
  process::UniqueFd fd(util::open_private(path, O_WRONLY | O_CREAT | O_TRUNC));
  // errno is copied into the result before fd is destroyed, so closing the descriptor cannot
  // change the reported error.
  if (!fd.valid() || !util::write_all(fd.get(), content)) return {errno, std::generic_category()};
  return {};
}

void write_marker(const std::filesystem::path& path, std::string_view content,
                  std::string_view chat_id, const char* failure) {
  if (auto error = write_whole(path, content)) {
    spdlog::warn("{} (chat={}, error={})", failure, chat_id, error.message());
  }
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// A decimal number with an optional sign ("+" only when `allow_minus` is false).
template <class Int>
std::optional<Int> parse_decimal(std::string_view token, bool allow_minus) {
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || (allow_minus && token[0] == '-'))) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  // A sign left here is a second one, as in "+-5", or a minus that is not allowed; a lone sign
  // leaves the token empty.
  if (token.empty() || token[0] == '+' || token[0] == '-') return std::nullopt;
  // from_chars takes no "+", so that sign stays off. The minus is put back before parsing so that
  // the lowest value of a signed type still fits.
  std::string text = negative ? "-" + std::string(token) : std::string(token);
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole token must be used and the value must fit Int: "12x" fails on the end check,
  // 4294967296 as a 32-bit count on the range check.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text split at runs of white space.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = util::decode_at(text, i);
    if (util::is_whitespace(d.code_point)) {
      i += d.length;
      continue;
    }
    std::size_t start = i;
    while (i < text.size()) {
      auto c = util::decode_at(text, i);
      if (util::is_whitespace(c.code_point)) break;
      i += c.length;
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

void write_shutdown_marker(const std::filesystem::path& folder, std::string_view chat_id,
                           std::int64_t stopped_at_ms) {
  write_marker(shutdown_marker_path(folder, chat_id), std::to_string(stopped_at_ms), chat_id,
               "shutdown marker write failed");
}

void remove_shutdown_marker(const std::filesystem::path& folder, std::string_view chat_id) {
  remove_quietly(shutdown_marker_path(folder, chat_id));
}

void write_stop_marker(const std::filesystem::path& folder, std::string_view chat_id) {
  write_marker(stopped_marker_path(folder, chat_id), "", chat_id, "stop marker write failed");
}

bool has_stopped_marker(const std::filesystem::path& folder, std::string_view chat_id) {
  // A missing file sets ec as well, so a clear ec means the path exists. Any other lookup error
  // also reads as no marker.
  std::error_code ec;
  (void)std::filesystem::status(stopped_marker_path(folder, chat_id), ec);
  return !ec;
}

void clear_stopped_marker(const std::filesystem::path& folder, std::string_view chat_id) {
  remove_quietly(stopped_marker_path(folder, chat_id));
}

void write_resume_marker(const std::filesystem::path& folder, std::string_view chat_id,
                         std::uint32_t attempts, std::int64_t at_ms) {
  write_marker(resume_marker_path(folder, chat_id),
               std::to_string(attempts) + " " + std::to_string(at_ms), chat_id,
               "resume-attempt ledger write failed");
}

std::uint32_t read_resume_marker(const std::filesystem::path& folder, std::string_view chat_id,
                                 std::int64_t cutoff_ms) {
  auto text = util::read_file(resume_marker_path(folder, chat_id));
  if (!text || !util::is_valid_utf8(*text)) return 0;
  auto parts = tokens(*text);
  if (parts.empty()) return 0;
  auto count = parse_decimal<std::uint32_t>(parts[0], false);
  if (!count) return 0;
  // A ledger without a time never expires, and neither does one whose time does not parse. With "3
  // 500", a cutoff of 500 still gives 3, while 501 gives 0.
  if (parts.size() < 2) return *count;
  auto at = parse_decimal<std::int64_t>(parts[1], true);
  if (at && *at < cutoff_ms) return 0;
  return *count;
}

void remove_resume_marker(const std::filesystem::path& folder, std::string_view chat_id) {
  remove_quietly(resume_marker_path(folder, chat_id));
}

std::vector<ShutdownMarker> list_shutdown_markers(const std::filesystem::path& folder) {
  std::vector<ShutdownMarker> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list; an error midway ends the loop and keeps
  // the markers found so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != ".shutdown") continue;
    auto chat_id = chat_id_from_stem(path.stem().string());
    if (!chat_id) continue;
    ShutdownMarker marker{std::move(*chat_id), 0};
    // An unreadable file is still listed, with time 0, because its name alone identifies the chat.
    if (auto text = util::read_file(path)) {
      auto value = parse_decimal<std::int64_t>(util::trim(*text), true);
      marker.stopped_at_ms = value.value_or(0);
    }
    out.push_back(std::move(marker));
  }
  // Directory order is unspecified, so sorting by chat id makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const ShutdownMarker& a, const ShutdownMarker& b) { return a.chat_id < b.chat_id; });
  return out;
}

}  // namespace rovedizi::run_journal
