#pragma once

// The provider session of a chat's last run, found by walking its journal back from the end.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proto/harness_kind.h"

namespace rovedizi::run_journal {

struct HarnessSession {
  std::string session_id;
  std::string cwd;
  std::optional<proto::HarnessKind> harness;
  bool operator==(const HarnessSession&) const = default;
};

// The newest Done's non-empty session id (else the newest SessionStarted's) with the folder and
// family of the SessionStarted before it; none for a missing journal or when no line names a
// session. Read failures are logged and answer none. Blocking file I/O.
std::optional<HarnessSession> find_harness_session(const std::filesystem::path& folder,
                                                   std::string_view chat_id);

// What the walk found in one stretch of a journal's lines, so that the finding over a file
// can be joined from its older part and the lines appended after it.
struct SessionFinding {
  struct Start {
    std::string cwd;
    std::optional<proto::HarnessKind> harness;
    bool operator==(const Start&) const = default;
  };
  // The answer, when the walk ended in this stretch.
  std::optional<HarnessSession> ended;
  // Otherwise the newest Done's non-empty session id in it, if any.
  std::optional<std::string> done_session;
  // The newest SessionStarted in it.
  std::optional<Start> newest_start;
  bool operator==(const SessionFinding&) const = default;
};

// find_harness_session for the chats of one journals folder, each chat's finding kept with how
// far its file was read, so that the next look reads only the lines appended since. A file that
// is no longer the one read (another file at the path, shorter than the part read, or other
// bytes at the start or the end of that part) is read whole again. A line not yet ended by a
// line feed is read on every look and kept in no finding. Answers what find_harness_session
// answers on the file as it is when looked at. At most `max_chats` findings are kept, the
// least recently used dropped first. Thread-safe; blocking file I/O.
class HarnessSessionScans {
 public:
  explicit HarnessSessionScans(std::filesystem::path folder, std::size_t max_chats = 1024);

  std::optional<HarnessSession> find(std::string_view chat_id);

  // Looks that read a file from its start, and those that read only what was appended.
  struct Reads {
    std::uint64_t whole = 0;
    std::uint64_t appended = 0;
  };
  Reads reads() const;

 private:
  struct Kept {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t end = 0;  // the bytes read, up to and with the last line feed
    std::size_t head_hash = 0;
    std::size_t tail_hash = 0;
    SessionFinding finding;
    std::uint64_t used = 0;
  };
  void keep(const std::string& chat_id, Kept kept);

  const std::filesystem::path folder_;
  const std::size_t max_chats_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::unordered_map<std::string, Kept> kept_;
  std::uint64_t clock_ = 0;
  Reads reads_;
};

}  // namespace rovedizi::run_journal
