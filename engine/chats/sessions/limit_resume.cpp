/*
 * Holds the table of usage-limit waits in memory and mirrors it to one JSON file. Loading is all
 * or nothing: one bad record gives an empty table marked damaged. A change edits the map on the
 * engine thread, then save() hands the whole serialized text to a shared writer, whose pool jobs
 * skip a text already on disk. Each resend has an attempt number, and the methods that settle a
 * resend compare it first, so a late answer from an old attempt cannot alter a newer one.
 */
#include "engine/chats/sessions/limit_resume.h"

#include <array>
#include <mutex>
#include <system_error>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>

#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/time.h"

namespace rovedizi::sessions {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A word's position is the numeric value of its LimitState, for writing and for reading, so the
// order must follow the enum. The words are stored on disk: after renaming one, a file holding the
// old word no longer loads.
constexpr std::array<std::string_view, 5> kStateWords = {"waiting", "noResetTime", "gaveUp",
                                                         "overdue", "failed"};

json::value time_value(const std::optional<LimitTime>& t) {
  if (!t) return nullptr;
  return json::value(util::format_rfc3339_utc(*t, util::FractionDigits::InThrees));
}

// An absent key, null, another type and text that does not parse all give nullopt. The caller
// decides what that means: it fails the record for stoppedAt, and leaves resetsAt or resumingSince
// empty.
std::optional<LimitTime> read_time(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return util::parse_rfc3339(v->get_string());
}

bool read_bool(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// A chat given twice, or a member of a record given twice; a key a record does not read may
// repeat.
std::optional<std::string> repeated_member(std::string_view text, std::size_t max_depth) {
  // The path tells the depth of a repeat: empty is a chat id at the top level, one element is a
  // key inside one chat's record. Deeper repeats are passed over.
  for (auto& repeat : util::json_repeated_keys(text, max_depth)) {
    if (repeat.path.empty()) return std::move(repeat.key);
    if (repeat.path.size() != 1) continue;
    // These are the keys read_record looks up. A field added there belongs here too, or its
    // repeats go unnoticed.
    for (std::string_view key : {"messageId", "harness", "state", "stoppedAt", "attachments",
                                 "resumes", "resetsAt", "resumingSince", "lookedUp", "fromText"})
      if (repeat.key == key) return std::move(repeat.key);
  }
  return std::nullopt;
}

// The error keeps a view of `field`, not a copy, so pass a string literal.
std::unexpected<LimitRecordError> missing(std::string_view field) {
  return std::unexpected(LimitRecordError{LimitRecordError::Case::MissingField, field});
}

}  // namespace

std::string to_string(const LimitRecordError& error) {
  switch (error.which) {
    case LimitRecordError::Case::NotObject:
      return "not an object";
    case LimitRecordError::Case::MissingField:
      return "missing field `" + std::string(error.field) + "`";
  }
  return {};
}

// A reset equal to `now` is already past and gives false. The horizon of 3,024,000 seconds is 35
// days: exactly 35 days ahead passes, one second more does not.
bool reset_in_horizon(LimitTime reset, LimitTime now) {
  return reset > now && reset - now <= kResetHorizon;
}

std::string_view limit_state_word(LimitState state) {
  return kStateWords[static_cast<std::size_t>(state)];
}

// The attempt number, `started` and `superseded` are not written. An absent reset time is written
// as null, while empty attachments and an absent resumingSince leave their keys out.
json::object serialize_record(const LimitResumeRecord& r) {
  json::object o;
  o["messageId"] = r.message_id;
  o["harness"] = r.harness.wire_name();
  o["stoppedAt"] = time_value(r.stopped_at);
  o["resetsAt"] = time_value(r.resets_at);
  o["state"] = limit_state_word(r.state);
  o["resumes"] = r.resumes;
  o["lookedUp"] = r.looked_up;
  if (!r.attachments.empty()) {
    json::array list;
    for (const auto& a : r.attachments) list.emplace_back(a);
    o["attachments"] = std::move(list);
  }
  o["fromText"] = r.from_text;
  if (r.resuming_since) o["resumingSince"] = time_value(r.resuming_since);
  return o;
}

std::expected<LimitResumeRecord, LimitRecordError> read_record(const json::value& value) {
  if (!value.is_object())
    return std::unexpected(LimitRecordError{LimitRecordError::Case::NotObject, {}});
  const auto& o = value.get_object();
  LimitResumeRecord r;
  const auto* message = o.if_contains("messageId");
  if (!message || !message->is_string()) return missing("messageId");
  r.message_id = std::string(message->get_string());
  const auto* harness = o.if_contains("harness");
  std::optional<proto::HarnessKind> kind;
  if (harness && harness->is_string())
    kind = proto::HarnessKind::from_wire_name(harness->get_string());
  if (!kind) return missing("harness");
  r.harness = *kind;
  auto stopped = read_time(o.if_contains("stoppedAt"));
  if (!stopped) return missing("stoppedAt");
  r.stopped_at = *stopped;
  const auto* state = o.if_contains("state");
  std::size_t i = 0;
  // The index where the search stops is the state: "gaveUp" stops at 2, an unknown word at 5. A
  // missing or non-string state leaves it at 0, a valid index, which is why the next test checks
  // the value again.
  while (state && state->is_string() && i < kStateWords.size() &&
         kStateWords[i] != state->get_string())
    ++i;
  if (!state || !state->is_string() || i == kStateWords.size()) return missing("state");
  r.state = static_cast<LimitState>(i);
  r.resets_at = read_time(o.if_contains("resetsAt"));
  if (const auto* n = o.if_contains("resumes"); n && n->is_number()) {
    // A number that does not fit exactly, such as -1 or 2.5, sets the error code and leaves the
    // count at 0 instead of failing the record.
    std::error_code ec;
    auto count = n->to_number<std::uint32_t>(ec);
    if (!ec) r.resumes = count;
  }
  r.looked_up = read_bool(o, "lookedUp");
  r.from_text = read_bool(o, "fromText");
  if (const auto* list = o.if_contains("attachments"); list && list->is_array()) {
    for (const auto& a : list->get_array()) {
      if (a.is_string()) r.attachments.emplace_back(a.get_string());
    }
  }
  r.resuming_since = read_time(o.if_contains("resumingSince"));
  return r;
}

std::string serialize_records(const LimitRecords& records) {
  if (records.empty()) return "{}";
  json::object all;
  for (const auto& [id, record] : records) all[id] = serialize_record(record);
  return util::json_pretty(all);
}

LimitLoad load_limit_records(const fs::path& data_dir, LimitTime now) {
  LimitLoad out;
  const fs::path path = data_dir / "limit-resumes.json";
  std::error_code ec;
  // If the existence check itself fails, the read below is still tried, so a file that cannot be
  // reached counts as damaged and not as absent.
  if (!fs::exists(path, ec) && !ec) return out;
  auto text = util::read_file(path);
  if (!text) {
    spdlog::warn("limit resumes unavailable: starting empty error={}", text.error().message());
    out.damaged = true;
    return out;
  }
  util::JsonReadOptions options;
  // The parser lets repeated keys pass so that repeated_member can refuse just those that would
  // make a record ambiguous.
  options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(*text, options);
  if (!parsed || !parsed->is_object()) {
    spdlog::warn("unreadable limit resumes: starting empty error={}",
                 parsed ? std::string("the file does not hold an object") : parsed.error().message);
    out.damaged = true;
    return out;
  }
  if (auto repeated = repeated_member(*text, options.max_depth)) {
    spdlog::warn("unreadable limit resumes: starting empty error=duplicate field `{}`", *repeated);
    out.damaged = true;
    return out;
  }
  LimitRecords records;
  for (const auto& member : parsed->get_object()) {
    auto record = read_record(member.value());
    if (!record) {
      spdlog::warn("unreadable limit resumes: starting empty error={}: {}",
                   std::string_view(member.key()), to_string(record.error()));
      out.damaged = true;
      return out;
    }
    // The attempt number is not in the file, so this record has a running clock and no attempt. If
    // no session appears, the watching task later calls mark_failed with an absent attempt, which
    // matches.
    if (record->resuming_since) record->resuming_since = now;
    // A reset time already past is kept, since the watching task can still resend or mark the wait
    // overdue. One 40 days ahead is dropped; records that gave up, failed or are overdue keep
    // their state.
    if (record->resets_at && *record->resets_at > now &&
        !reset_in_horizon(*record->resets_at, now)) {
      record->resets_at.reset();
      if (record->state == LimitState::Waiting || record->state == LimitState::NoResetTime)
        record->state = LimitState::NoResetTime;
    }
    records.emplace(std::string(member.key()), std::move(*record));
  }
  // Filled in last, so every damaged return above carries an empty table.
  out.records = std::move(records);
  return out;
}

namespace {

// Writes the table's text to its "json.tmp" sibling and renames that over the file, so a reader
// or a crash sees the old table or the new one. Writes never overlap (the writer's io lock), so
// the sibling is only ever one a killed save left behind, and it is replaced.
std::expected<void, std::error_code> write_through_sibling(const fs::path& path,
                                                           std::string_view text) {
  // For "limit-resumes.json" this gives "limit-resumes.json.tmp" in the same directory, which
  // keeps the rename within one file system.
  fs::path temporary = path;
  temporary.replace_extension("json.tmp");
  return util::write_file_through(path, temporary, text, util::kPrivateFileMode);
}

}  // namespace

// The file writer, shared with the pool jobs: the newest text wins, and writes never overlap.
// `state` guards the text and its generation and is held only to copy them, so the engine
// thread never waits for a write; `io` serializes the writes.
struct LimitResumes::Writer {
  fs::path path;
  std::function<void()> before_first_save;
  std::mutex state;
  std::string text;
  std::uint64_t generation = 0;
  std::mutex io;
  // Generation of the text last written, guarded by `io` like `first`. It starts equal to
  // `generation`, so a flush before any save writes nothing.
  std::uint64_t written = 0;
  bool first = true;

  // Writes the newest text unless it is on disk already. A failed write leaves it unwritten,
  // for the next save or flush to try again.
  std::expected<void, std::error_code> write_latest() {
    // `io` is taken before the text is copied, so a job that waited here picks up the newest text.
    // After three quick saves the first job may write generation 3, and the other two then find it
    // written and return. Take `io` before `state`, not the other way round.
    std::lock_guard io_lock(io);
    std::string latest;
    std::uint64_t latest_generation = 0;
    {
      std::lock_guard lock(state);
      latest = text;
      latest_generation = generation;
    }
    if (written == latest_generation) return {};
    // The hook must run before the write, because the rename replaces the old file. The flag is
    // cleared first, so a failed write does not run the hook again.
    if (first) {
      first = false;
      if (before_first_save) before_first_save();
    }
    auto done = write_through_sibling(path, latest);
    if (!done) {
      spdlog::warn("saving limit resumes failed error={}", done.error().message());
      return done;
    }
    // Records the generation that was copied, not the current one: a save may have advanced it
    // during the write, and that text still has to go out.
    written = latest_generation;
    return {};
  }
};

// The given records are not saved here, so the file stays untouched until the first change.
LimitResumes::LimitResumes(boost::asio::any_io_executor executor, fs::path file,
                           LimitRecords records, std::function<void()> before_first_save)
    : executor_(executor),
      records_(std::move(records)),
      writer_(std::make_shared<Writer>()),
      wake_(executor) {
  writer_->path = std::move(file);
  writer_->before_first_save = std::move(before_first_save);
}

const fs::path& LimitResumes::file() const {
  return writer_->path;
}

// The pointer stays good while other chats come and go, but not once this record is erased. Look
// it up again after an await.
LimitResumeRecord* LimitResumes::find(std::string_view chat_id) {
  auto it = records_.find(chat_id);
  return it == records_.end() ? nullptr : &it->second;
}

std::vector<std::string> LimitResumes::chat_ids() const {
  std::vector<std::string> out;
  for (const auto& [id, r] : records_) out.push_back(id);
  return out;
}

void LimitResumes::put(const std::string& chat_id, LimitResumeRecord record) {
  records_[chat_id] = std::move(record);
  save();
}

std::optional<LimitResumeRecord> LimitResumes::erase(std::string_view chat_id) {
  auto it = records_.find(chat_id);
  if (it == records_.end()) return std::nullopt;
  LimitResumeRecord removed = std::move(it->second);
  records_.erase(it);
  save();
  return removed;
}

int LimitResumes::take_for_chat(std::string_view chat_id) {
  auto* r = find(chat_id);
  if (!r || r->superseded) return 0;
  // Read before the erase, which leaves `r` dangling.
  const int answer = r->started ? 2 : 1;
  erase(chat_id);
  return answer;
}

// Nothing is saved, because `started` is not part of the file.
bool LimitResumes::mark_started(std::string_view chat_id, std::uint64_t attempt) {
  auto* r = find(chat_id);
  if (!r || r->superseded || r->attempt != attempt) return false;
  r->started = true;
  return true;
}

void LimitResumes::mark_failed(std::string_view chat_id, std::optional<std::uint64_t> attempt) {
  auto* r = find(chat_id);
  if (!r) return;
  // If attempt 4 fails after attempt 5 took the record, the record keeps attempt 5 and its state.
  // Unlike roll_back, a failure leaves the resend counted.
  if (r->attempt == attempt) {
    r->attempt.reset();
    r->resuming_since.reset();
    r->started = false;
    r->state = LimitState::Failed;
  }
  save();
}

void LimitResumes::mark_overdue(std::string_view chat_id) {
  auto* r = find(chat_id);
  if (!r) return;
  r->state = LimitState::Overdue;
  save();
}

std::optional<registry::LimitWait> LimitResumes::wait_for_chat(std::string_view chat_id) const {
  auto it = records_.find(chat_id);
  // Tests resuming_since and not the attempt, since only the former survives a restart.
  if (it == records_.end() || it->second.resuming_since || it->second.superseded)
    return std::nullopt;
  return registry::LimitWait{it->second.resets_at, it->second.state};
}

bool LimitResumes::cancel(std::string_view chat_id) {
  auto* r = find(chat_id);
  // A resend whose run has not begun can still be cancelled. Its later mark_failed, roll_back or
  // drop_attempt then finds no record and does nothing.
  if (!r || r->started || r->superseded) return false;
  erase(chat_id);
  return true;
}

void LimitResumes::roll_back(std::string_view chat_id, std::uint64_t attempt) {
  auto* r = find(chat_id);
  if (!r || r->attempt != attempt) return;
  r->attempt.reset();
  r->started = false;
  r->resuming_since.reset();
  // A manual resend sets the count to 0, and taking one from that would wrap the unsigned value.
  // The state is left alone, so a waiting record goes on waiting.
  if (r->resumes > 0) --r->resumes;
  save();
}

void LimitResumes::drop_attempt(std::string_view chat_id, std::uint64_t attempt) {
  auto* r = find(chat_id);
  if (r && r->attempt == attempt) erase(chat_id);
}

bool LimitResumes::drop_superseded(std::string_view chat_id) {
  auto* r = find(chat_id);
  if (!r || !r->superseded) return false;
  erase(chat_id);
  return true;
}

void LimitResumes::clear_all() {
  records_.clear();
  save();
}

void LimitResumes::nudge() {
  // Set before the notification, so a nudge given while nobody waits is found by the next
  // take_nudge.
  nudged_ = true;
  wake_.notify_all();
}

bool LimitResumes::take_nudge() {
  const bool was = nudged_;
  nudged_ = false;
  return was;
}

void LimitResumes::save() {
  {
    // Serializing here keeps pool threads away from the records. Text and generation change under
    // one lock, so a write cannot pair a new text with an old number.
    std::lock_guard lock(writer_->state);
    writer_->text = serialize_records(records_);
    ++writer_->generation;
  }
  // The job holds the writer and not `this`, so it can finish after the table is gone. Its error
  // is already logged, and the text stays due for the next save or flush.
  auto writer = writer_;
  boost::asio::post(util::blocking_pool(), [writer] { (void)writer->write_latest(); });
}

boost::asio::awaitable<std::expected<void, std::error_code>> LimitResumes::flush() {
  auto writer = writer_;
  // Does not depend on the jobs posted by save(): it waits for a write in progress, then writes
  // the newest text itself if that is still due.
  auto job = [writer] { return writer->write_latest(); };
  co_return co_await util::run_blocking(job);
}

}  // namespace rovedizi::sessions
