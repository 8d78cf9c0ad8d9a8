#pragma once

// One automation run's record as the runs database keeps it (compact JSON in the `record`
// column) and the view and the RPC answers show it. Pure and thread-safe.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/automations/automation.h"
#include "engine/automations/record_error.h"
#include "proto/automation_labels.h"

namespace rovedizi::automations {

struct RunTrigger {
  std::string kind = "manual";  // a trigger kind word
  std::optional<std::string> eventId;
  std::optional<Instant> scheduledFor;
  Instant firedAt{};
  bool catchUp = false;
  std::string label;
  bool operator==(const RunTrigger&) const = default;
};

struct DiffStat {
  std::uint32_t files = 0;
  std::uint32_t insertions = 0;
  std::uint32_t deletions = 0;
  bool operator==(const DiffStat&) const = default;
};

struct AutomationRun {
  std::string id;
  std::string automationId;
  RunTrigger trigger;
  proto::AutomationRunStatus status = proto::AutomationRunStatus::Queued;
  std::optional<proto::SkipReason> skipReason;
  std::optional<proto::AutomationOutcome> outcome;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::optional<std::string> chatId;
  std::optional<std::string> branch;
  std::optional<DiffStat> diffStat;
  std::vector<std::string> notes;
  bool read = false;
  bool archived = false;
  Instant createdAt{};
  std::optional<Instant> startedAt;
  std::optional<Instant> finishedAt;
  bool operator==(const AutomationRun&) const = default;
};

// A record shared read-only between the run cache and the views built from it.
using RunPtr = std::shared_ptr<const AutomationRun>;

// A new record: "run_" + 32 hex digits, every optional field unset.
AutomationRun new_run(std::string automation_id, RunTrigger trigger,
                      proto::AutomationRunStatus status, Instant created);

boost::json::value to_value(const AutomationRun& run);
// The compact JSON of the record column.
std::string encode_run(const AutomationRun& run);
// The runs as the pretty JSON array a preflight script reads (two spaces per level, "[]" when
// there are none), each run in the record's own form.
std::string encode_last_runs(const std::vector<AutomationRun>& runs);
std::expected<AutomationRun, RecordError> read_run(const boost::json::value& value);
// Reads the record column's text; a repeated key is an error.
std::expected<AutomationRun, RecordError> decode_run(std::string_view text);

// Milliseconds since the Unix epoch (sub-millisecond parts dropped), as the database keeps
// instants.
std::int64_t unix_ms(Instant at);

// The run's label ("Queued", "Skipped: quiet hours", "Done", ...).
std::string run_label(const AutomationRun& run);

// "aut_", "chg_" or "run_" followed by the 32 lower-case hex digits of a random UUID.
std::string new_record_id(std::string_view prefix);

}  // namespace rovedizi::automations
