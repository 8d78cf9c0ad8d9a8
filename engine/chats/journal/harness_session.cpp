#include "engine/chats/journal/harness_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <tuple>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/journal_reader.h"

namespace rovedizi::run_journal {
namespace {

// The bytes whose hashes stand for the part of a file already read: its start, and the end of
// that part (a line or more, sequence numbers included).
constexpr std::uint64_t kHeadBytes = 256;
constexpr std::uint64_t kTailBytes = 4096;
// How far back one step of the search for the last line feed reads.
constexpr std::uint64_t kSearchBlock = 4096;

void warn_failed(std::string_view chat_id, const JournalError& error) {
  spdlog::warn("journal scan for harness session failed (chat={}, error={})", chat_id,
               to_string(error));
}

JournalError last_os_error() {
  return JournalError::io(std::error_code(errno, std::generic_category()));
}

// Walks `reader` newest line first until the walk's answer is known.
std::expected<SessionFinding, JournalError> walk(JournalReader& reader) {
  SessionFinding found;
  while (true) {
    auto line = reader.read();
    if (!line) return std::unexpected(line.error());
    if (!*line) return found;
    if ((*line)->seq == 0) continue;
    const auto& event = (*line)->event.value;
    if (const auto* done = std::get_if<harness::event::Done>(&event)) {
      if (!found.done_session && done->session_id && !done->session_id->empty()) {
        found.done_session = *done->session_id;
      }
    } else if (const auto* started = std::get_if<harness::event::SessionStarted>(&event)) {
      if (!found.newest_start) found.newest_start = {started->cwd, started->harness};
      if (found.done_session) {
        found.ended = HarnessSession{*found.done_session, started->cwd, started->harness};
      } else if (!started->session_id.empty()) {
        found.ended = HarnessSession{started->session_id, started->cwd, started->harness};
      }
      if (found.ended) {
        found.done_session.reset();
        return found;
      }
    }
  }
}

// The finding over `older` followed by `newer`: the walk goes through the newer lines first.
SessionFinding joined(const SessionFinding& older, const SessionFinding& newer) {
  SessionFinding out;
  out.newest_start = newer.newest_start ? newer.newest_start : older.newest_start;
  if (newer.ended) {
    out.ended = newer.ended;
  } else if (newer.done_session) {
    if (older.newest_start) {
      out.ended =
          HarnessSession{*newer.done_session, older.newest_start->cwd, older.newest_start->harness};
    } else {
      out.done_session = newer.done_session;
    }
  } else {
    out.ended = older.ended;
    out.done_session = older.done_session;
  }
  return out;
}

std::optional<HarnessSession> answer(const SessionFinding& found) {
  if (found.ended) return found.ended;
  if (found.done_session) return HarnessSession{*found.done_session, "", std::nullopt};
  return std::nullopt;
}

std::expected<std::size_t, JournalError> hash_of(int fd, std::uint64_t from, std::uint64_t to) {
  auto bytes = read_range(fd, from, to);
  if (!bytes) return std::unexpected(bytes.error());
  return std::hash<std::string>{}(*bytes);
}

// The hashes of the head and of the tail of the part [0, end) of the open file.
std::expected<std::pair<std::size_t, std::size_t>, JournalError> part_hashes(int fd,
                                                                             std::uint64_t end) {
  auto head = hash_of(fd, 0, std::min(kHeadBytes, end));
  if (!head) return std::unexpected(head.error());
  auto tail = hash_of(fd, end - std::min(kTailBytes, end), end);
  if (!tail) return std::unexpected(tail.error());
  return std::pair{*head, *tail};
}

// The offset just past the last line feed in [from, to); `from` when there is none.
std::expected<std::uint64_t, JournalError> last_line_end(int fd, std::uint64_t from,
                                                         std::uint64_t to) {
  while (to > from) {
    const std::uint64_t start = to - std::min(kSearchBlock, to - from);
    auto bytes = read_range(fd, start, to);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto at = bytes->rfind('\n'); at != std::string::npos) return start + at + 1;
    to = start;
  }
  return from;
}

// The finding over the lines of [from, to) of the open file.
std::expected<SessionFinding, JournalError> walk_part(int fd, std::uint64_t from, std::uint64_t to,
                                                      const std::filesystem::path& path) {
  if (to <= from) return SessionFinding{};
  process::UniqueFd copy(::dup(fd));
  if (!copy.valid()) return std::unexpected(last_os_error());
  JournalReader reader(std::move(copy), to, path, from);
  return walk(reader);
}

}  // namespace

std::optional<HarnessSession> find_harness_session(const std::filesystem::path& folder,
                                                   std::string_view chat_id) {
  auto reader = open_reader(folder, chat_id);
  if (!reader) {
    warn_failed(chat_id, reader.error());
    return std::nullopt;
  }
  if (!*reader) return std::nullopt;
  auto found = walk(**reader);
  if (!found) {
    warn_failed(chat_id, found.error());
    return std::nullopt;
  }
  return answer(*found);
}

HarnessSessionScans::HarnessSessionScans(std::filesystem::path folder, std::size_t max_chats)
    : folder_(std::move(folder)), max_chats_(std::max<std::size_t>(1, max_chats)) {}

HarnessSessionScans::Reads HarnessSessionScans::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

void HarnessSessionScans::keep(const std::string& chat_id, Kept kept) {
  std::lock_guard lock(mutex_);
  kept.used = ++clock_;
  kept_.insert_or_assign(chat_id, std::move(kept));
  if (kept_.size() <= max_chats_) return;
  auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
    return a.second.used < b.second.used;
  });
  kept_.erase(oldest);
}

std::optional<HarnessSession> HarnessSessionScans::find(std::string_view chat_id) {
  const std::string id(chat_id);
  std::optional<Kept> before;
  {
    std::lock_guard lock(mutex_);
    if (auto it = kept_.find(id); it != kept_.end()) before = it->second;
  }
  auto forget = [&] {
    std::lock_guard lock(mutex_);
    kept_.erase(id);
  };
  auto failed = [&](const JournalError& error) -> std::optional<HarnessSession> {
    warn_failed(chat_id, error);
    forget();
    return std::nullopt;
  };
  const auto path = journal_path(folder_, chat_id);
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT) return failed(last_os_error());
    forget();
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(last_os_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Whether the part read before is still the start of this file.
  auto still_there = [&]() -> std::expected<bool, JournalError> {
    if (!before || before->device != st.st_dev || before->inode != st.st_ino || before->end > size)
      return false;
    auto hashes = part_hashes(fd.get(), before->end);
    if (!hashes) return std::unexpected(hashes.error());
    return *hashes == std::pair{before->head_hash, before->tail_hash};
  };
  auto kept_part = still_there();
  if (!kept_part) return failed(kept_part.error());
  if (!*kept_part) before.reset();
  Kept now;
  now.device = st.st_dev;
  now.inode = st.st_ino;
  const std::uint64_t from = before ? before->end : 0;
  auto end = last_line_end(fd.get(), from, size);
  if (!end) return failed(end.error());
  now.end = *end;
  auto lines = walk_part(fd.get(), from, now.end, path);
  if (!lines) return failed(lines.error());
  now.finding = before ? joined(before->finding, *lines) : *lines;
  auto unended = walk_part(fd.get(), now.end, size, path);
  if (!unended) return failed(unended.error());
  auto hashes = part_hashes(fd.get(), now.end);
  if (!hashes) return failed(hashes.error());
  std::tie(now.head_hash, now.tail_hash) = *hashes;
  auto result = answer(joined(now.finding, *unended));
  {
    std::lock_guard lock(mutex_);
    ++(before ? reads_.appended : reads_.whole);
  }
  keep(id, std::move(now));
  return result;
}

}  // namespace rovedizi::run_journal
