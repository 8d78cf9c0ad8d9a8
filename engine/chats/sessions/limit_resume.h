#pragma once

// Usage-limit waits: per chat, the user message whose turn stopped on an agent's usage limit,
// kept until the limit resets so the turn can be sent again (`limit_resume_task.h` watches and
// resends). The table is saved whole to `limit-resumes.json` in the data directory after every
// change.
//
// Engine-thread use only: the table and its records are touched only on the engine's executor,
// so a section without an await is exclusive. Saves hand the serialized text to the blocking
// pool; a save never blocks the engine thread, and the newest text is the one left on disk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proto/harness_kind.h"
#include "registry/sessions.h"
#include "util/notifier.h"

namespace rovedizi::sessions {

using LimitTime = std::chrono::system_clock::time_point;
using LimitState = registry::LimitWaitState;

// How far ahead a reset time may lie and still be believed.
inline constexpr std::chrono::seconds kResetHorizon{3'024'000};
// True when `reset` is later than `now` and at most the horizon ahead.
bool reset_in_horizon(LimitTime reset, LimitTime now);
// Automatic resends of one message before its wait gives up.
inline constexpr std::uint32_t kMaxLimitResumes = 3;

struct LimitResumeRecord {
  std::string message_id;
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  LimitTime stopped_at;
  std::optional<LimitTime> resets_at;
  LimitState state = LimitState::Waiting;
  std::uint32_t resumes = 0;
  bool looked_up = false;
  std::vector<std::string> attachments;
  bool from_text = false;
  std::optional<LimitTime> resuming_since;
  // In memory only: the resend attempt in flight, whether a run began for it, and whether
  // another message's run took the chat over.
  std::optional<std::uint64_t> attempt;
  bool started = false;
  bool superseded = false;
};

// Why a saved record does not read: it is not an object, or a required field is missing or
// holds no value it can take (`field` names it). Texts are written by `to_string`.
struct LimitRecordError {
  enum class Case {
    NotObject,     // "not an object"
    MissingField,  // "missing field `<field>`"
  };
  Case which = Case::NotObject;
  std::string_view field;  // MissingField: the field's name
};

std::string to_string(const LimitRecordError& error);

std::string_view limit_state_word(LimitState state);
boost::json::object serialize_record(const LimitResumeRecord& record);
// Tolerant: unknown keys are ignored; messageId, harness, stoppedAt and state are required.
std::expected<LimitResumeRecord, LimitRecordError> read_record(const boost::json::value& value);

using LimitRecords = std::map<std::string, LimitResumeRecord, std::less<>>;

// The file text of a table: pretty-printed, "{}" when empty, no trailing newline.
std::string serialize_records(const LimitRecords& records);

// What a load found. `damaged`: the file existed but could not be used as a whole.
struct LimitLoad {
  LimitRecords records;
  bool damaged = false;
};
// Reads `limit-resumes.json` in `data_dir` (blocking). A missing file is an empty table; an
// unreadable or unparsable one is an empty table with a warning. Attempts in flight restart
// their clock at `now`; a reset time beyond the horizon is dropped (a waiting record then has
// no reset time).
LimitLoad load_limit_records(const std::filesystem::path& data_dir, LimitTime now);

class LimitResumes {
 public:
  // `before_first_save` runs once on the pool before the first write (the owner of a damaged
  // file moves it aside there).
  LimitResumes(boost::asio::any_io_executor executor, std::filesystem::path file,
               LimitRecords records = {}, std::function<void()> before_first_save = {});
  LimitResumes(const LimitResumes&) = delete;
  LimitResumes& operator=(const LimitResumes&) = delete;

  const std::filesystem::path& file() const;

  LimitResumeRecord* find(std::string_view chat_id);
  const LimitRecords& records() const { return records_; }
  std::vector<std::string> chat_ids() const;

  // Inserts or replaces the chat's record and saves.
  void put(const std::string& chat_id, LimitResumeRecord record);
  // Removes the chat's record (whatever its marks) and saves; the removed record.
  std::optional<LimitResumeRecord> erase(std::string_view chat_id);

  // Removes the chat's record unless it is superseded; 1 when the removed record was not
  // started, 2 when it was, 0 when nothing was removed.
  int take_for_chat(std::string_view chat_id);
  // Sets `started` when the chat's record carries `attempt` and is not superseded.
  bool mark_started(std::string_view chat_id, std::uint64_t attempt);
  // When the record's attempt equals `attempt` (both absent counts as equal): clears the
  // attempt and turns the record "failed". Saves whenever the chat has a record.
  void mark_failed(std::string_view chat_id, std::optional<std::uint64_t> attempt);
  void mark_overdue(std::string_view chat_id);
  // The wait the session row shows: none while a resend is in flight or the record is
  // superseded.
  std::optional<registry::LimitWait> wait_for_chat(std::string_view chat_id) const;
  // The LimitResume method's cancel: removes a record that is neither started nor superseded.
  bool cancel(std::string_view chat_id);
  // Takes a resend attempt back when the record still carries it: resumes goes down by one.
  void roll_back(std::string_view chat_id, std::uint64_t attempt);
  // Removes the record when it still carries `attempt`.
  void drop_attempt(std::string_view chat_id, std::uint64_t attempt);
  // Removes the record when it is still superseded; true when it was removed.
  bool drop_superseded(std::string_view chat_id);
  void clear_all();

  std::uint64_t next_attempt() { return ++attempts_; }

  // Nudges the watching task; a nudge given while nobody waits is kept for the next wait.
  void nudge();
  bool take_nudge();
  util::Notifier& wake() { return wake_; }

  // Serializes the table and hands it to the blocking pool.
  void save();
  // Waits until the newest saved text is on disk; the error of its write when it failed (a
  // later save writes it again).
  boost::asio::awaitable<std::expected<void, std::error_code>> flush();

 private:
  struct Writer;

  boost::asio::any_io_executor executor_;
  LimitRecords records_;
  std::shared_ptr<Writer> writer_;
  std::uint64_t attempts_ = 0;
  bool nudged_ = false;
  util::Notifier wake_;
};

}  // namespace rovedizi::sessions
