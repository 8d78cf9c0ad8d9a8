#pragma once

// The audit log of remote access: the newest entries in memory (at most 500, at most 50 of
// them without a device) and `remote/audit.jsonl`, one compact entry per line.
//
// Thread-safe: the ring is guarded by the log's mutex. The file is written by one serial writer
// on the blocking pool, in insertion order; append never waits for it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rovedizi::link_host {

enum class AuditOutcome { ok, denied, error };
enum class AuditEvent {
  paired,
  pairingRejected,
  pairingAbandoned,
  connected,
  disconnected,
  revoked,
  accessChanged,
  renamed,
  blocked
};

struct AuditEntry {
  std::uint64_t at = 0;
  std::string deviceId;
  std::string method;
  std::optional<std::string> chatId;
  AuditOutcome outcome = AuditOutcome::ok;
  std::optional<AuditEvent> event;
  std::optional<std::string> address;
  std::optional<std::string> detail;
};

std::string audit_line(const AuditEntry& entry);
std::optional<AuditEntry> read_audit_line(std::string_view line);

class AuditLog : public std::enable_shared_from_this<AuditLog> {
 public:
  static constexpr std::size_t kRing = 500;
  static constexpr std::size_t kRingWithoutDevice = 50;
  static constexpr std::size_t kFileLines = 999;

  // Loads the file (blocking); without a path only the ring is kept.
  static std::shared_ptr<AuditLog> open(std::optional<std::filesystem::path> path);

  void append(AuditEntry entry);
  // Newest first; with a device id only its entries.
  std::vector<AuditEntry> list(const std::optional<std::string>& device_id) const;
  // Blocks until the file holds every entry appended so far.
  void flush();
  std::size_t file_lines() const;

 private:
  void insert(AuditEntry entry);  // under mutex_
  void write_pending();           // the pool's writer

  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<AuditEntry> ring_;
  std::deque<AuditEntry> pending_;
  std::size_t lines_ = 0;
  bool writing_ = false;
};

std::uint64_t unix_now();

}  // namespace rovedizi::link_host
