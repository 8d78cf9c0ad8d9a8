#pragma once

// The engine's run journal: one append-only file of JSON lines per chat, one line per agent
// event, numbered per chat from 1. The next number is read back from the file the first time
// a chat is appended to, so numbering continues across engine restarts.
//
// Thread safety: one lock serves all chats; it guards the table of open files and is held for
// the whole of an append (the first open's tail read included), so the lines of a chat are
// written whole and in order. Appends are blocking file I/O (one write per call once the file
// is open) and may come from any thread. `append_all` writes several lines of one chat under
// one hold of the lock, one lookup of its file and one write.
//
// At most `max_open_files` journals stay open; opening one more closes the least recently
// appended-to one only. A closed journal's numbering (and whether its mode is owner-only
// already) is kept, so its tail is read once per engine process however often the file is
// closed and opened again, and opening it again is one system call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/chats/journal/harness_session.h"
#include "engine/chats/journal/journal_errors.h"
#include "harness/agent_event.h"
#include "process/unique_fd.h"

namespace rovedizi::run_journal {

inline constexpr std::size_t kMaxOpenJournals = 16;

class RunJournal {
 public:
  // `folder` is the journals folder; it must exist (the engine creates it at assembly).
  explicit RunJournal(std::filesystem::path folder, std::size_t max_open_files = kMaxOpenJournals);

  // Appends `event` to the chat's journal and answers the line's sequence number, or 0 when
  // the line could not be written (logged as "journal append failed"; the number is used again
  // by the next append). A Done event also removes the chat's stop marker, written or not.
  // New journals are created owner-only (0600).
  std::uint64_t append(std::string_view chat_id, const harness::AgentEvent& event);
  // Appends `events` in order, as that many appends would, and answers each line's number (0
  // where its write failed). The chat's file is looked up (and opened) once for them all.
  std::vector<std::uint64_t> append_all(std::string_view chat_id,
                                        std::span<const harness::AgentEvent> events);
  // As append_all when the chat's journal is open now; nothing, and nothing written, when it is
  // closed. Deciding and writing take one hold of the lock: a writer of several chats writes
  // the open ones first, so that they stay open and only the others are opened again.
  std::optional<std::vector<std::uint64_t>> append_all_if_open(
      std::string_view chat_id, std::span<const harness::AgentEvent> events);

  const std::filesystem::path& folder() const { return folder_; }
  // The last run's provider session of each chat of this folder, each look reading only what
  // its journal gained since the last (harness_session.h).
  HarnessSessionScans& harness_sessions() { return harness_sessions_; }
  // How many journal files are open now, and whether the chat's is.
  std::size_t open_files() const;
  bool is_open(std::string_view chat_id) const;

 private:
  struct Entry {
    std::uint64_t next_seq = 1;
    process::UniqueFd file;
    // Set when the file may end inside a line: it did not end with a line feed when opened,
    // or a write failed part-way. The next line then starts with a line feed.
    bool needs_newline = false;
    bool owner_only = false;  // its mode is known to be owner-only
    std::list<std::string>::iterator recent;
  };

  // Where a closed journal's numbering stood.
  struct Numbering {
    std::uint64_t next_seq = 1;
    bool needs_newline = false;
    // Its mode was made owner-only when it was open, so opening it again needs no look at it.
    bool owner_only = false;
  };

  // append_all, or append_all_if_open with `open_only`.
  std::optional<std::vector<std::uint64_t>> append_lines(
      std::string_view chat_id, std::span<const harness::AgentEvent> events, bool open_only);
  std::expected<Entry*, AppendError> entry_for(std::string_view chat_id);
  // The numbering of the chat's existing file, read back from its tail.
  std::expected<Numbering, AppendError> read_numbering(const std::filesystem::path& path) const;
  // Writes one line to the chat's open file and advances its numbering.
  static std::expected<std::uint64_t, AppendError> write_line(Entry& entry,
                                                              const harness::AgentEvent& event);
  // Writes the lines of `events` to the chat's open file in one write, and advances its
  // numbering past the ones written whole.
  static std::vector<std::expected<std::uint64_t, AppendError>> write_lines(
      Entry& entry, std::span<const harness::AgentEvent> events);
  // After the lock is let go: logs the failed lines and clears the stop marker after a Done.
  void after_append(std::string_view chat_id, const harness::AgentEvent& event,
                    const std::expected<std::uint64_t, AppendError>& seq) const;

  // Constant after construction.
  const std::filesystem::path folder_;
  const std::size_t max_open_;
  HarnessSessionScans harness_sessions_{folder_};

  mutable std::mutex mutex_;
  // Guarded by mutex_: open journals by chat id, and their ids from most to least recently
  // appended to.
  std::unordered_map<std::string, Entry> open_;
  std::list<std::string> recent_;
  // Guarded by mutex_: the numbering of journals closed to make room, by chat id.
  std::unordered_map<std::string, Numbering> closed_;
};

}  // namespace rovedizi::run_journal
