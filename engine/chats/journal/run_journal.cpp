#include "engine/chats/journal/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "engine/chats/journal/journal_line.h"
#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/journal_reader.h"
#include "engine/chats/journal/markers.h"
#include "util/atomic_file.h"

namespace rovedizi::run_journal {
namespace {

// Whether the file's last byte is something other than a line feed.
std::expected<bool, AppendError> ends_inside_line(int fd, std::uint64_t size) {
  if (size == 0) return false;
  char last = 0;
  while (true) {
    ssize_t n = ::pread(fd, &last, 1, static_cast<off_t>(size - 1));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(AppendError::of_errno(AppendError::Case::ReadTail));
    if (n == 0) return std::unexpected(AppendError{AppendError::Case::TailShrank, {}});
    return last != '\n';
  }
}

// Writes `bytes` as write_all does, answering how many of them reached the file (all of them,
// or fewer with errno set).
std::size_t write_prefix(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return done;
    }
    done += static_cast<std::size_t>(written);
  }
  return done;
}

}  // namespace

RunJournal::RunJournal(std::filesystem::path folder, std::size_t max_open_files)
    : folder_(std::move(folder)), max_open_(max_open_files == 0 ? 1 : max_open_files) {}

std::size_t RunJournal::open_files() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

bool RunJournal::is_open(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  return open_.contains(std::string(chat_id));
}

std::expected<RunJournal::Numbering, AppendError> RunJournal::read_numbering(
    const std::filesystem::path& path) const {
  Numbering numbering;
  // Newest readable line first.
  process::UniqueFd read_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!read_fd.valid()) {
    if (errno == ENOENT) return numbering;
    return std::unexpected(AppendError::of_errno(AppendError::Case::OpenJournal));
  }
  struct stat st {};
  if (::fstat(read_fd.get(), &st) != 0) {
    return std::unexpected(AppendError::of_errno(AppendError::Case::StatJournal));
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  auto inside = ends_inside_line(read_fd.get(), size);
  if (!inside) return std::unexpected(inside.error());
  numbering.needs_newline = *inside;
  JournalReader reader(std::move(read_fd), size, path);
  auto newest = reader.read();
  if (!newest) return std::unexpected(AppendError{AppendError::Case::ReadNewest, newest.error()});
  if (*newest) numbering.next_seq = (*newest)->seq + 1;
  return numbering;
}

std::expected<RunJournal::Entry*, AppendError> RunJournal::entry_for(std::string_view chat_id) {
  std::string key(chat_id);
  if (auto it = open_.find(key); it != open_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second.recent);
    return &it->second;
  }
  auto path = journal_path(folder_, chat_id);
  Entry entry;
  const auto known = closed_.find(key);
  if (known != closed_.end()) {
    entry.next_seq = known->second.next_seq;
    entry.needs_newline = known->second.needs_newline;
    entry.owner_only = known->second.owner_only;
  } else {
    auto numbering = read_numbering(path);
    if (!numbering) return std::unexpected(numbering.error());
    entry.next_seq = numbering->next_seq;
    entry.needs_newline = numbering->needs_newline;
  }

  constexpr int kAppend = O_WRONLY | O_APPEND | O_CLOEXEC;
  // A journal written before by this process is there still (the engine never removes one):
  // opened again without O_CREAT, it takes no exclusive hold of the folder, which the marker
  // files created and removed beside it contend for. Should it be gone, it is created again.
  int fd = known != closed_.end() ? ::open(path.c_str(), kAppend) : -1;
  if (fd < 0 && (known == closed_.end() || errno == ENOENT))
    fd = ::open(path.c_str(), kAppend | O_CREAT, 0600);
  entry.file = process::UniqueFd(fd);
  if (!entry.file.valid()) {
    return std::unexpected(AppendError::of_errno(AppendError::Case::OpenForAppending));
  }
  // Journals hold tool output: keep them owner-only, also when an older file was wider.
  struct stat st {};
  if (!entry.owner_only && ::fstat(entry.file.get(), &st) == 0) {
    entry.owner_only =
        (st.st_mode & 0077) == 0 || ::fchmod(entry.file.get(), st.st_mode & 0700) == 0;
  }

  if (open_.size() >= max_open_ && !recent_.empty()) {
    auto oldest = open_.find(recent_.back());
    closed_[oldest->first] = {oldest->second.next_seq, oldest->second.needs_newline,
                              oldest->second.owner_only};
    open_.erase(oldest);
    recent_.pop_back();
  }
  closed_.erase(key);
  recent_.push_front(key);
  entry.recent = recent_.begin();
  auto [it, inserted] = open_.emplace(std::move(key), std::move(entry));
  return &it->second;
}

std::expected<std::uint64_t, AppendError> RunJournal::write_line(Entry& entry,
                                                                 const harness::AgentEvent& event) {
  std::uint64_t seq = entry.next_seq;
  std::string line;
  line.reserve(128);
  if (entry.needs_newline) line += '\n';
  append_line_json(line, seq, event);
  line += '\n';
  if (!util::write_all(entry.file.get(), line)) {
    AppendError error = AppendError::of_errno(AppendError::Case::WriteLine);
    // Part of the line may be in the file now: start the next line on a line of its own.
    entry.needs_newline = true;
    return std::unexpected(std::move(error));
  }
  entry.needs_newline = false;
  entry.next_seq = seq + 1;
  return seq;
}

std::vector<std::expected<std::uint64_t, AppendError>> RunJournal::write_lines(
    Entry& entry, std::span<const harness::AgentEvent> events) {
  std::string lines;
  lines.reserve(128 * events.size());
  std::vector<std::size_t> ends;
  ends.reserve(events.size());
  std::uint64_t seq = entry.next_seq;
  if (entry.needs_newline) lines += '\n';
  for (const auto& event : events) {
    append_line_json(lines, seq++, event);
    lines += '\n';
    ends.push_back(lines.size());
  }
  const std::size_t done = write_prefix(entry.file.get(), lines);
  AppendError error{AppendError::Case::WriteLine, {}};
  if (done < lines.size()) error = AppendError::of_errno(AppendError::Case::WriteLine);
  std::vector<std::expected<std::uint64_t, AppendError>> written;
  written.reserve(events.size());
  std::size_t boundary = 0;
  for (std::size_t end : ends) {
    if (end > done) break;
    written.push_back(entry.next_seq++);
    boundary = end;
  }
  if (written.size() == events.size()) {
    entry.needs_newline = false;
    return written;
  }
  // The write stopped inside the line after the whole ones: that line fails, and the rest are
  // tried one by one, as lone appends would be.
  written.push_back(std::unexpected(std::move(error)));
  if (done != boundary) entry.needs_newline = true;
  for (std::size_t i = written.size(); i < events.size(); ++i)
    written.push_back(write_line(entry, events[i]));
  return written;
}

void RunJournal::after_append(std::string_view chat_id, const harness::AgentEvent& event,
                              const std::expected<std::uint64_t, AppendError>& seq) const {
  if (!seq) {
    spdlog::error("journal append failed (chat={}, error={})", chat_id, to_string(seq.error()));
  }
  if (std::holds_alternative<harness::event::Done>(event.value)) {
    clear_stopped_marker(folder_, chat_id);
  }
}

std::uint64_t RunJournal::append(std::string_view chat_id, const harness::AgentEvent& event) {
  return append_all(chat_id, std::span(&event, 1)).front();
}

std::vector<std::uint64_t> RunJournal::append_all(std::string_view chat_id,
                                                  std::span<const harness::AgentEvent> events) {
  return *append_lines(chat_id, events, false);
}

std::optional<std::vector<std::uint64_t>> RunJournal::append_all_if_open(
    std::string_view chat_id, std::span<const harness::AgentEvent> events) {
  return append_lines(chat_id, events, true);
}

std::optional<std::vector<std::uint64_t>> RunJournal::append_lines(
    std::string_view chat_id, std::span<const harness::AgentEvent> events, bool open_only) {
  if (events.empty()) return std::vector<std::uint64_t>{};
  std::vector<std::expected<std::uint64_t, AppendError>> written;
  {
    std::lock_guard lock(mutex_);
    if (open_only && !open_.contains(std::string(chat_id))) return std::nullopt;
    std::expected<Entry*, AppendError> entry = entry_for(chat_id);
    // The lines go to the file in one write when it is open.
    if (entry)
      written = write_lines(**entry, events);
    else
      written.push_back(std::unexpected(entry.error()));
    for (std::size_t i = written.size(); i < events.size(); ++i) {
      const auto& event = events[i];
      // A file that failed to open is tried again for the next line, as a lone append would.
      if (!entry) entry = entry_for(chat_id);
      if (entry)
        written.push_back(write_line(**entry, event));
      else
        written.push_back(std::unexpected(entry.error()));
    }
  }
  std::vector<std::uint64_t> seqs;
  seqs.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    after_append(chat_id, events[i], written[i]);
    seqs.push_back(written[i].value_or(0));
  }
  return seqs;
}

}  // namespace rovedizi::run_journal
