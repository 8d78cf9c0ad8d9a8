/*
 * Declares the typed shape that JSON params take before an automation method sees them. The
 * wrapper around a field sets what a caller may leave out: a plain field must be present, an
 * Optional one reads as unset when absent or null, and a Defaulted one falls back to its default
 * when absent but refuses null. The describe lists at the end expose the members to the reader,
 * which accepts either an object or an array in list order. A nested definition goes through the
 * shared definition reader, so its errors read the same here as elsewhere.
 */
#pragma once

// Params of the automation methods.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "engine/automations/automation.h"
#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/read_error.h"
#include "engine/wire/rpc_types/wire_words.h"
#include "proto/automation_labels.h"

namespace rovedizi::proto {
// Matching is case-sensitive: "queued" reads, while "Queued" fails with an unknown-variant message
// listing these words in this order.
ROVEDIZI_WIRE_WORDS(AutomationRunStatus, "queued", "skipped", "running", "awaitingInput", "settled",
                    "failed", "cancelled", "timedOut")
ROVEDIZI_WIRE_WORDS(AutomationOutcome, "done", "blocked", "failed", "no_action", "unknown")
}  // namespace rovedizi::proto

namespace rovedizi::automations {

using rpc_types::Defaulted;
using rpc_types::Optional;
using rpc_types::ParamsError;
using rpc_types::Usize;

// An automation definition field, read with the definition reader; its error text is the
// bad-params message ("missing field `name`", "unknown variant ...").
struct AutomationDefinition {
  // The wrapper adds a level, so the record inside SaveParams is reached as
  // `params.automation.automation`.
  automations::Automation automation;
  static std::expected<AutomationDefinition, ParamsError> from_json(
      const boost::json::value& value);
};

// The shared automation vocabulary.
using RunStatus = proto::AutomationRunStatus;
using RunOutcome = proto::AutomationOutcome;

// ListAutomationRuns; null params read as all fields unset. Unset limit: the method uses 100.
struct RunsParams {
  static constexpr std::string_view record_name = "RunsParams";
  // Without this flag a null params value is refused, as RunIdParams does with "invalid type:
  // null, expected struct RunIdParams".
  static constexpr bool null_reads_as_empty = true;
  Optional<std::string> id;
  Optional<RunStatus> status;
  // Takes integers from 0 up to 18446744073709551615; -1 and 5.0 are both refused, the latter
  // although it is whole.
  Optional<Usize> limit;
};

struct SaveParams {
  static constexpr std::string_view record_name = "SaveParams";
  AutomationDefinition automation;
  // Reads as false when absent, but an explicit null is an error, unlike the Optional fields.
  Defaulted<bool> confirmFullAccess;
};

struct RunIdParams {
  static constexpr std::string_view record_name = "RunIdParams";
  std::string runId;
};

// Leaving out both id and chatId still reads without error; content is the one required field.
struct MemoryParams {
  static constexpr std::string_view record_name = "MemoryParams";
  Optional<std::string> id;
  Optional<std::string> chatId;
  std::string content;
};

struct ReportParams {
  static constexpr std::string_view record_name = "ReportParams";
  std::string chatId;
  // The initializer is no fallback for callers: a report without status fails with "missing field
  // `status`".
  RunOutcome status = RunOutcome::Unknown;
  Defaulted<std::string> summary;
};

struct EnabledParams {
  static constexpr std::string_view record_name = "EnabledParams";
  std::string id;
  // Must be sent explicitly, so an omitted value is a read error and not a silent disable.
  bool enabled = false;
};

struct ProjectParams {
  static constexpr std::string_view record_name = "ProjectParams";
  std::string projectId;
};

struct ProposeParams {
  static constexpr std::string_view record_name = "ProposeParams";
  Optional<std::string> automationId;
  // This and patch stay raw JSON, so a malformed definition or an array passes this read and has
  // to be checked later.
  Optional<boost::json::value> automation;
  Optional<boost::json::value> patch;
  Optional<std::string> chatId;
  Optional<std::string> note;
};

struct ResolveParams {
  static constexpr std::string_view record_name = "ResolveParams";
  std::string changeId;
  bool approve = false;
};

// ConfigureAutomations; null params read as the field unset.
struct ConfigureParams {
  static constexpr std::string_view record_name = "ConfigureParams";
  static constexpr bool null_reads_as_empty = true;
  // The width is checked on read: 4294967295 is accepted and 4294967296 is refused as not a u32.
  Optional<std::uint32_t> maxConcurrentRuns;
};

struct PreflightParams {
  static constexpr std::string_view record_name = "PreflightParams";
  AutomationDefinition automation;
};

struct UpdateRunParams {
  static constexpr std::string_view record_name = "UpdateRunParams";
  Optional<std::string> runId;
  // Unset is distinct from false, so a caller can change one flag without stating the other.
  Optional<bool> read;
  Optional<bool> archived;
  Defaulted<bool> allRead;
};

struct RescheduleParams {
  static constexpr std::string_view record_name = "RescheduleParams";
  std::string chatId;
  // Read from an RFC 3339 string, with its offset folded in: 09:00+01:00 becomes 08:00 UTC.
  std::chrono::system_clock::time_point at;
};

// DeleteAutomation, GetAutomationMemory.
struct IdParams {
  static constexpr std::string_view record_name = "IdParams";
  std::string id;
};

struct RunParams {
  static constexpr std::string_view record_name = "RunParams";
  std::string id;
  Optional<std::string> text;
  Optional<std::string> source;  // unset: the method uses "Run now"
};

// The order in these lists is the positional order for array params: `["a","timedOut",3]` fills
// id, status and limit. Reordering a list therefore changes what existing array callers send, and
// a member left out of its list is not seen by the reader.
BOOST_DESCRIBE_STRUCT(RunsParams, (), (id, status, limit))
BOOST_DESCRIBE_STRUCT(SaveParams, (), (automation, confirmFullAccess))
BOOST_DESCRIBE_STRUCT(RunIdParams, (), (runId))
BOOST_DESCRIBE_STRUCT(MemoryParams, (), (id, chatId, content))
BOOST_DESCRIBE_STRUCT(ReportParams, (), (chatId, status, summary))
BOOST_DESCRIBE_STRUCT(EnabledParams, (), (id, enabled))
BOOST_DESCRIBE_STRUCT(ProjectParams, (), (projectId))
BOOST_DESCRIBE_STRUCT(ProposeParams, (), (automationId, automation, patch, chatId, note))
BOOST_DESCRIBE_STRUCT(ResolveParams, (), (changeId, approve))
BOOST_DESCRIBE_STRUCT(ConfigureParams, (), (maxConcurrentRuns))
BOOST_DESCRIBE_STRUCT(PreflightParams, (), (automation))
BOOST_DESCRIBE_STRUCT(UpdateRunParams, (), (runId, read, archived, allRead))
BOOST_DESCRIBE_STRUCT(RescheduleParams, (), (chatId, at))
BOOST_DESCRIBE_STRUCT(IdParams, (), (id))
BOOST_DESCRIBE_STRUCT(RunParams, (), (id, text, source))

}  // namespace rovedizi::automations
