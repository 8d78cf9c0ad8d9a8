#pragma once

// The registry's write log: every local write the replica queues, kept as one record per write
// in a file beside the documents store and flushed before the write is answered, so that an
// acknowledged change survives a crash without the whole snapshot being saved for it. The
// snapshot is still saved now and then (registry_store.h); the log then starts again empty,
// and at open it is replayed over the snapshot.
//
// The file: the line "rovedizi registry log 1", then one line per record: the CRC-32 of the
// record text as 8 lowercase hex digits, a space, and the record text, a JSON array of the
// write's operations (append_op_json). A last line cut short by a crash, or one whose checksum
// does not match, ends the log there; a damaged line (or header line) with records after it is
// skipped and the records after it are kept.
//
// Past the last record the file may hold zero bytes: space laid out ahead, in chunks of
// kWriteLogSpaceChunk, so that an append overwrites blocks the file already has and its flush
// carries no change of the file's size or allocation (on ext4 that saves a journal commit per
// append). A record never holds a zero byte, so the first zero byte where a record would start
// ends the log, and zero bytes after a damaged line are no lost records.
//
// The record functions are pure; WriteLog blocks (file I/O) and runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "registry/registry.h"

namespace rovedizi::registry {

inline constexpr std::string_view kWriteLogHeader = "rovedizi registry log 1\n";
// The write log's file name, in the documents store's folder.
inline constexpr std::string_view kWriteLogFileName = "registry1.log";
// The zero-filled space laid out past the records when an append or a clear needs more.
inline constexpr std::size_t kWriteLogSpaceChunk = 256 * 1024;

// Appends the record line of one write to `out`.
void append_log_record(std::string& out, const std::vector<RowOp>& ops);

// What a log text holds: its whole records in order, and how much of the text they cover.
struct LogContents {
  std::vector<std::vector<RowOp>> records;
  std::size_t valid_bytes = 0;  // the header and every whole record
  // Whether damage was found before the last line: more than a torn last write.
  bool damaged_before_end = false;
  // The damaged lines skipped between whole records, a damaged header line included.
  std::size_t skipped = 0;
  // With damage before the last line: the header and the whole records, the text the file is
  // rewritten to (valid_bytes is its size). Empty otherwise.
  std::string kept;
  // Whether every byte past `valid_bytes` is zero: laid-out space, nothing torn or damaged.
  bool clean_end = false;
};
// Reads the records of a log text up to laid-out space or a torn last line, skipping damaged
// lines between records. A text headed by another version's header line holds nothing.
LogContents read_log_text(std::string_view text);

// Whether the rows the logged writes were made on may be gone from the replica (its snapshot
// lost or the log damaged, in a local replica): an update of a chat row the replica lacks then
// writes its fields as a row of their own, so that what the log holds of the chat stays and the
// chat can be listed again (open_registry fills what the log does not hold).
enum class LoggedRows { Kept, MaybeLost };

// Queues the logged writes again, in order, leaving out every operation that changes nothing
// in the replica (a log that a later snapshot already covers changes nothing), and moves the
// clock past every replayed stamp. Returns the number of operations queued. Runs under the
// replica's lock.
std::size_t replay_log_records(Registry& registry, const std::vector<std::vector<RowOp>>& records,
                               LoggedRows rows = LoggedRows::Kept);

// The open log file. Not thread-safe: its owner serialises the calls (SharedRegistry's
// save_mutex).
class WriteLog {
 public:
  // Opens the log at `path`, creating it when missing, and reads its records. A damaged tail
  // is cut off the file; a log damaged before its last line is kept beside it as
  // "<name>.damaged-<ms>" and rewritten without its damaged lines; a file of another version
  // starts again empty. Laid-out space past the records is kept for the next appends.
  static std::expected<std::pair<std::shared_ptr<WriteLog>, LogContents>, std::error_code> open(
      const std::filesystem::path& path);
  ~WriteLog();
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;

  // Writes `records` (whole record lines) after the last record and flushes them to disk. They
  // overwrite laid-out space when it holds them; otherwise the file grows by them and a new
  // chunk of space in the same write and flush (by them alone when the disk has no room for
  // the chunk). On failure the file is cut back to its last record, so a later append never
  // follows a partial record.
  std::expected<void, std::error_code> append(std::string_view records);
  // Drops every record (a saved snapshot covers them), lays out a chunk of space and flushes.
  std::expected<void, std::error_code> clear();
  // The end of the last record, header included: the log's size without its laid-out space.
  std::uint64_t size() const { return size_; }
  // The size of an empty log.
  static std::uint64_t empty_size() { return kWriteLogHeader.size(); }

 private:
  WriteLog(int fd, std::uint64_t size, std::uint64_t file_size)
      : fd_(fd), size_(size), file_size_(file_size) {}
  int fd_;
  std::uint64_t size_;
  std::uint64_t file_size_;  // every byte in [size_, file_size_) is zero
};

}  // namespace rovedizi::registry
