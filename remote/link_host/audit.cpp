/*
 * Keeps recent audit entries in a ring in memory and mirrors them to a file of JSON lines. append
 * puts an entry in the ring and the pending queue under the mutex, and posts write_pending to the
 * blocking pool when no writer is running. That writer drains the queue, releasing the mutex
 * around file work, and then wakes flush. open fills the ring from an existing file through
 * read_audit_line, which parses what audit_line writes.
 */
#include "remote/link_host/audit.h"

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "rpc/ipc_auth.h"
#include "util/blocking.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/utf8.h"

namespace rovedizi::link_host {
namespace json = boost::json;

namespace {

// These tables are indexed by enum value when writing and searched by word_of when reading, so
// their order must match AuditOutcome and AuditEvent. A word inserted on one side alone would
// shift the names of those after it.
constexpr std::string_view kOutcomes[] = {"ok", "denied", "error"};
constexpr std::string_view kEvents[] = {"paired",        "pairingRejected", "pairingAbandoned",
                                        "connected",     "disconnected",    "revoked",
                                        "accessChanged", "renamed",         "blocked"};

template <class E, std::size_t N>
std::optional<E> word_of(const json::value& v, const std::string_view (&words)[N]) {
  if (!v.is_string()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (v.as_string() == words[i]) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A mistyped member reads as absent and marks the record bad.
std::optional<std::string> optional_text(const json::object& o, std::string_view key, bool& bad) {
  auto read = util::json_fields::opt_string(o, key);
  if (!read) bad = true;
  return std::move(read).value_or(std::nullopt);
}

}  // namespace

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned
  // time; it reads as 0 instead.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Leaves out an empty method and the unset optionals, while at, deviceId and outcome are always
// written. The outcome and event words come from the fixed tables and need no escaping.
std::string audit_line(const AuditEntry& e) {
  std::string out;
  out.reserve(128);
  out += "{\"at\":" + std::to_string(e.at) + ",\"deviceId\":";
  util::json_append_string(out, e.deviceId);
  if (!e.method.empty()) {
    out += ",\"method\":";
    util::json_append_string(out, e.method);
  }
  if (e.chatId) {
    out += ",\"chatId\":";
    util::json_append_string(out, *e.chatId);
  }
  out += ",\"outcome\":\"";
  out += kOutcomes[static_cast<int>(e.outcome)];
  out += '"';
  if (e.event) {
    out += ",\"event\":\"";
    out += kEvents[static_cast<int>(*e.event)];
    out += '"';
  }
  if (e.address) {
    out += ",\"address\":";
    util::json_append_string(out, *e.address);
  }
  if (e.detail) {
    out += ",\"detail\":";
    util::json_append_string(out, *e.detail);
  }
  out += '}';
  return out;
}

std::optional<AuditEntry> read_audit_line(std::string_view line) {
  auto parsed = util::json_parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->as_object();
  AuditEntry e;
  const auto* at = o.if_contains("at");
  if (!at) return std::nullopt;
  // Boost.JSON parses a whole number as int64 when it fits and as uint64 above that, so both kinds
  // are accepted. A negative number, a fraction or a string drops the record.
  if (at->is_uint64()) {
    e.at = at->as_uint64();
  } else if (at->is_int64() && at->as_int64() >= 0) {
    e.at = static_cast<std::uint64_t>(at->as_int64());
  } else {
    return std::nullopt;
  }
  const auto* outcome = o.if_contains("outcome");
  if (!outcome) return std::nullopt;
  auto oc = word_of<AuditOutcome>(*outcome, kOutcomes);
  if (!oc) return std::nullopt;
  e.outcome = *oc;
  bool bad = false;
  e.deviceId = optional_text(o, "deviceId", bad).value_or("");
  e.method = optional_text(o, "method", bad).value_or("");
  e.chatId = optional_text(o, "chatId", bad);
  e.address = optional_text(o, "address", bad);
  e.detail = optional_text(o, "detail", bad);
  if (const auto* ev = o.if_contains("event")) {
    auto word = word_of<AuditEvent>(*ev, kEvents);
    if (!word) return std::nullopt;
    e.event = *word;
  }
  if (bad) return std::nullopt;
  return e;
}

// Runs before the log is shared with anyone, so it takes no lock. A file that cannot be opened
// leaves an empty log that keeps its path for later appends.
std::shared_ptr<AuditLog> AuditLog::open(std::optional<std::filesystem::path> path) {
  auto log = std::shared_ptr<AuditLog>(new AuditLog());
  log->path_ = std::move(path);
  if (!log->path_) return log;
  std::ifstream in(*log->path_, std::ios::binary);
  if (!in) return log;
  std::string line;
  // A line that is not UTF-8 is skipped like any damaged one, so the entries after it stay.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Counted before the checks, because damaged and empty lines also take room in the file and so
    // count towards its limit.
    ++log->lines_;
    if (!util::is_valid_utf8(line)) continue;
    if (auto entry = read_audit_line(line)) log->insert(std::move(*entry));
  }
  return log;
}

// Erases the oldest entry without a device once kRingWithoutDevice of them are held, so a run of
// such entries cannot push the device entries out. With 50 of them beside 200 device entries, one
// more leaves 50 and 200. A full ring then loses its oldest entry of either sort.
void AuditLog::insert(AuditEntry entry) {
  if (entry.deviceId.empty()) {
    std::size_t anonymous = 0;
    for (const auto& e : ring_) anonymous += e.deviceId.empty() ? 1 : 0;
    if (anonymous >= kRingWithoutDevice) {
      for (auto it = ring_.begin(); it != ring_.end(); ++it) {
        if (it->deviceId.empty()) {
          ring_.erase(it);
          break;
        }
      }
    }
  }
  if (ring_.size() >= kRing) ring_.pop_front();
  ring_.push_back(std::move(entry));
}

void AuditLog::append(AuditEntry entry) {
  std::lock_guard lock(mutex_);
  insert(entry);
  if (!path_) return;
  pending_.push_back(std::move(entry));
  // A running writer looks at pending_ again under the mutex before it stops, so it picks this
  // entry up. One writer at a time also keeps the file in insertion order.
  if (writing_) return;
  writing_ = true;
  boost::asio::post(util::blocking_pool(), [self = shared_from_this()] { self->write_pending(); });
}

void AuditLog::write_pending() {
  std::unique_lock lock(mutex_);
  while (!pending_.empty()) {
    AuditEntry entry = std::move(pending_.front());
    pending_.pop_front();
    std::string error;
    if (lines_ + 1 < kFileLines + 1) {
      const std::string line = audit_line(entry) + "\n";
      // After open only the writer changes lines_, so this copy is still right when the lock is
      // taken again.
      const std::size_t lines = lines_;
      lock.unlock();
      std::error_code ec;
      util::create_private_dirs(path_->parent_path(), ec);
      const int fd = util::open_private(*path_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
      bool ok = fd >= 0;
      if (ok) {
        // A short write counts as a failure: lines_ stays as it was and a warning is logged, and
        // the entry is not queued again.
        ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
      }
      if (!ok) error = std::strerror(errno);
      lock.lock();
      if (ok) lines_ = lines + 1;
    } else {
      // Every line ends with its newline and the writer adds one more, so the rewritten file
      // ends with an empty line that is not counted; later appends follow it.
      std::string text;
      for (const auto& e : ring_) text += audit_line(e) + '\n';
      const std::size_t count = ring_.size();
      // The ring already holds every pending entry: the rewrite covers them.
      pending_.clear();
      lock.unlock();
      auto written = rpc::ipc_auth::write_private_file(*path_, text);
      lock.lock();
      if (written) {
        lines_ = count;
      } else {
        error = to_string(written.error());
      }
    }
    if (!error.empty()) spdlog::warn("remote: writing the audit log failed error={}", error);
  }
  // Cleared in the same locked stretch that found pending_ empty, so an append is either seen by
  // the loop or starts a new writer.
  writing_ = false;
  idle_.notify_all();
}

void AuditLog::flush() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !writing_; });
}

std::size_t AuditLog::file_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<AuditEntry> AuditLog::list(const std::optional<std::string>& device_id) const {
  std::lock_guard lock(mutex_);
  std::vector<AuditEntry> out;
  for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) {
    if (!device_id || it->deviceId == *device_id) out.push_back(*it);
  }
  return out;
}

}  // namespace rovedizi::link_host
