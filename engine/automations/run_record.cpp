#include "engine/automations/run_record.h"

#include <algorithm>
#include <array>
#include <span>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/automations/json_in.h"
#include "util/json_depth.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/json_write.h"
#include "util/uuid.h"

namespace rovedizi::automations {

namespace json = boost::json;
using namespace json_in;

namespace {

constexpr std::array<std::string_view, 8> kStatusWords = {
    "queued", "skipped", "running", "awaitingInput", "settled", "failed", "cancelled", "timedOut"};
constexpr std::array<std::string_view, 5> kOutcomeWords = {"done", "blocked", "failed", "no_action",
                                                           "unknown"};
constexpr std::array<std::string_view, 10> kSkipCodes = {
    "missed",      "engine_offline", "queue_full",      "rate_limited",    "previous_running",
    "quiet_hours", "preflight",      "preflight_error", "missing_project", "disabled"};
constexpr std::array<std::string_view, 5> kRecordTriggerKinds = {"schedule", "git", "pr", "linear",
                                                                 "manual"};

Read<RunTrigger> read_trigger_record(const json::value& v) {
  AUT_READ(o, object(v, "struct RunTrigger"));
  Members m(*o);
  RunTrigger t;
  auto kind = m.required("kind", [](const json::value& w) { return word(w, kRecordTriggerKinds); });
  t.eventId = m.optional("eventId", text);
  t.scheduledFor = m.optional("scheduledFor", instant);
  t.firedAt = m.required("firedAt", instant);
  t.catchUp = m.or_default("catchUp", false, boolean);
  t.label = m.required("label", text);
  if (m.fault()) return std::unexpected(*m.fault());
  t.kind = std::string(kRecordTriggerKinds[kind]);
  return t;
}

Read<proto::SkipReason> read_skip(const json::value& v) {
  AUT_READ(o, object(v, "struct SkipReason"));
  AUT_READ(code, required(*o, "code", [](const json::value& w) { return word(w, kSkipCodes); }));
  proto::SkipReason reason;
  reason.kind = static_cast<proto::SkipReason::Kind>(code);
  const bool with_detail = reason.kind == proto::SkipReason::Kind::Preflight ||
                           reason.kind == proto::SkipReason::Kind::PreflightError;
  if (with_detail) {
    AUT_READ(detail, required(*o, "detail", text));
    reason.text = std::move(detail);
  } else if (const auto* d = o->if_contains("detail"); d && !d->is_null()) {
    return std::unexpected(invalid_type(*d, "unit"));
  }
  return reason;
}

Read<DiffStat> read_diff(const json::value& v) {
  AUT_READ(o, object(v, "struct DiffStat"));
  Members m(*o);
  DiffStat d;
  d.files = m.required("files", u32);
  d.insertions = m.required("insertions", u32);
  d.deletions = m.required("deletions", u32);
  if (m.fault()) return std::unexpected(*m.fault());
  return d;
}

}  // namespace

AutomationRun new_run(std::string automation_id, RunTrigger trigger,
                      proto::AutomationRunStatus status, Instant created) {
  AutomationRun run;
  run.id = new_record_id("run_");
  run.automationId = std::move(automation_id);
  run.trigger = std::move(trigger);
  run.status = status;
  run.createdAt = created;
  return run;
}

json::value to_value(const AutomationRun& run) {
  json::object o;
  o["id"] = run.id;
  o["automationId"] = run.automationId;
  json::object trigger;
  trigger["kind"] = run.trigger.kind;
  if (run.trigger.eventId) trigger["eventId"] = *run.trigger.eventId;
  if (run.trigger.scheduledFor) trigger["scheduledFor"] = instant_text(*run.trigger.scheduledFor);
  trigger["firedAt"] = instant_text(run.trigger.firedAt);
  trigger["catchUp"] = run.trigger.catchUp;
  trigger["label"] = run.trigger.label;
  o["trigger"] = std::move(trigger);
  o["status"] = proto::run_status_word(run.status);
  if (run.skipReason) {
    json::object skip;
    skip["code"] = proto::skip_reason_word(run.skipReason->kind);
    if (run.skipReason->kind == proto::SkipReason::Kind::Preflight ||
        run.skipReason->kind == proto::SkipReason::Kind::PreflightError)
      skip["detail"] = run.skipReason->text;
    o["skipReason"] = std::move(skip);
  }
  if (run.outcome) o["outcome"] = proto::outcome_word(*run.outcome);
  if (run.summary) o["summary"] = *run.summary;
  if (run.error) o["error"] = *run.error;
  if (run.chatId) o["chatId"] = *run.chatId;
  if (run.branch) o["branch"] = *run.branch;
  if (run.diffStat) {
    json::object diff;
    diff["files"] = run.diffStat->files;
    diff["insertions"] = run.diffStat->insertions;
    diff["deletions"] = run.diffStat->deletions;
    o["diffStat"] = std::move(diff);
  }
  if (!run.notes.empty()) {
    json::array notes;
    for (const auto& n : run.notes) notes.emplace_back(n);
    o["notes"] = std::move(notes);
  }
  o["read"] = run.read;
  o["archived"] = run.archived;
  o["createdAt"] = instant_text(run.createdAt);
  if (run.startedAt) o["startedAt"] = instant_text(*run.startedAt);
  if (run.finishedAt) o["finishedAt"] = instant_text(*run.finishedAt);
  return o;
}

std::string encode_run(const AutomationRun& run) {
  return util::json_compact(to_value(run));
}

std::string encode_last_runs(const std::vector<AutomationRun>& runs) {
  json::array list;
  for (const auto& run : runs) list.push_back(to_value(run));
  return util::json_pretty(list);
}

std::expected<AutomationRun, RecordError> read_run(const json::value& value) {
  AUT_READ(o, object(value, "struct AutomationRun"));
  Members m(*o);
  AutomationRun run;
  run.id = m.required("id", text);
  run.automationId = m.required("automationId", text);
  run.trigger = m.required("trigger", read_trigger_record);
  auto status = m.required("status", [](const json::value& w) { return word(w, kStatusWords); });
  run.skipReason = m.optional("skipReason", read_skip);
  auto outcome = m.optional("outcome", [](const json::value& w) { return word(w, kOutcomeWords); });
  run.summary = m.optional("summary", text);
  run.error = m.optional("error", text);
  run.chatId = m.optional("chatId", text);
  run.branch = m.optional("branch", text);
  run.diffStat = m.optional("diffStat", read_diff);
  run.notes = m.or_default("notes", std::vector<std::string>{}, texts);
  run.read = m.or_default("read", false, boolean);
  run.archived = m.or_default("archived", false, boolean);
  run.createdAt = m.required("createdAt", instant);
  run.startedAt = m.optional("startedAt", instant);
  run.finishedAt = m.optional("finishedAt", instant);
  if (m.fault()) return std::unexpected(*m.fault());
  run.status = static_cast<proto::AutomationRunStatus>(status);
  if (outcome) run.outcome = static_cast<proto::AutomationOutcome>(*outcome);
  return run;
}

namespace {

// The members a run record reads, by the object that holds them.
bool read_member(const std::vector<util::JsonStep>& path, std::string_view key) {
  static constexpr std::string_view kRun[] = {
      "id",      "automationId", "trigger",   "status",    "skipReason", "outcome",
      "summary", "error",        "chatId",    "branch",    "diffStat",   "notes",
      "read",    "archived",     "createdAt", "startedAt", "finishedAt"};
  static constexpr std::string_view kTrigger[] = {"kind",    "eventId", "scheduledFor",
                                                  "firedAt", "catchUp", "label"};
  static constexpr std::string_view kSkip[] = {"code", "detail"};
  static constexpr std::string_view kDiff[] = {"files", "insertions", "deletions"};
  auto among = [key](std::span<const std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  if (path.empty()) return among(kRun);
  if (path.size() != 1) return false;
  const auto* member = std::get_if<std::string>(&path[0]);
  if (!member) return false;
  if (*member == "trigger") return among(kTrigger);
  if (*member == "skipReason") return among(kSkip);
  if (*member == "diffStat") return among(kDiff);
  return false;
}

}  // namespace

std::expected<AutomationRun, RecordError> decode_run(std::string_view text) {
  // A member the record reads may not be given twice; one it skips may, whatever it holds.
  util::JsonReadOptions options = util::kStoredJsonRead;
  options.reject_duplicate_keys = false;
  auto value = util::json_parse(text, options);
  if (!value) return std::unexpected(RecordError::not_json(std::move(value.error())));
  for (const auto& repeat : util::json_repeated_keys(text, options.max_depth)) {
    if (read_member(repeat.path, repeat.key))
      return std::unexpected(RecordError::of(RecordError::Case::DuplicateField, repeat.key));
  }
  return read_run(*value);
}

std::int64_t unix_ms(Instant at) {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::string run_label(const AutomationRun& run) {
  return proto::automation_run_label(run.status, run.outcome, run.skipReason);
}

std::string new_record_id(std::string_view prefix) {
  std::string id(prefix);
  for (char c : util::new_uuid()) {
    if (c != '-') id += c;
  }
  return id;
}

}  // namespace rovedizi::automations
