#pragma once

// Shared vocabulary of automations: run status, outcome and skip-reason words with the
// user-facing run label, "HH:MM" times of day, pull-request filter values and the defaults a
// trigger gets when its definition leaves a field out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

namespace rovedizi::proto {

enum class AutomationRunStatus : std::uint8_t {
  Queued,
  Skipped,
  Running,
  AwaitingInput,
  Settled,
  Failed,
  Cancelled,
  TimedOut,
};
// "queued", "skipped", "running", "awaitingInput", "settled", "failed", "cancelled",
// "timedOut".
std::string_view run_status_word(AutomationRunStatus status);

enum class AutomationOutcome : std::uint8_t { Done, Blocked, Failed, NoAction, Unknown };
// "done", "blocked", "failed", "no_action", "unknown".
std::string_view outcome_word(AutomationOutcome outcome);

struct SkipReason {
  enum class Kind : std::uint8_t {
    Missed,
    EngineOffline,
    QueueFull,
    RateLimited,
    PreviousRunning,
    QuietHours,
    Preflight,       // with the preflight's text
    PreflightError,  // with the error text
    MissingProject,
    Disabled,
  };
  Kind kind = Kind::Missed;
  std::string text;  // only for Preflight and PreflightError
  friend bool operator==(const SkipReason&, const SkipReason&) = default;
};
// "missed", "engine_offline", ..., "disabled".
std::string_view skip_reason_word(SkipReason::Kind kind);
// "missed (the device was asleep)", ..., "preflight: <text>", ...
std::string skip_reason_text(const SkipReason& reason);

// "Queued", "Skipped: <reason>", "Running", "Waiting for input", the settled outcome's label
// ("Done", "Needs you", "Failed", "Nothing to do", "No report", or "Finished" without one),
// "Failed", "Cancelled", "Timed out".
std::string automation_run_label(AutomationRunStatus status,
                                 std::optional<AutomationOutcome> outcome,
                                 const std::optional<SkipReason>& skip_reason);

struct TimeOfDay {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};
// A text that is not a time of day, as it was given.
struct TimeOfDayError {
  std::string input;
  friend bool operator==(const TimeOfDayError&, const TimeOfDayError&) = default;
};
// The input in debug quoting followed by " is not a time (HH:MM)".
std::string to_string(const TimeOfDayError& error);
// "H:M" with surrounding whitespace allowed.
std::expected<TimeOfDay, TimeOfDayError> parse_hh_mm(std::string_view text);

// A pull-request filter's value: a boolean, a text or a list of texts.
using FilterValue = std::variant<bool, std::string, std::vector<std::string>>;
std::vector<std::string> filter_value_words(const FilterValue& value);

struct Filter {
  std::string field;
  std::string op;
  FilterValue value;
  friend bool operator==(const Filter&, const Filter&) = default;
};
// {"field","op","value"}.
boost::json::value to_value(const Filter& filter);

// "UTC".
std::string default_time_zone();
// authorAssociation one_of ["OWNER", "MEMBER", "COLLABORATOR"].
std::vector<Filter> default_pr_filters();

// The first automation whose `id` equals `id` byte for byte, or null.
template <class Automations>
auto find_automation(Automations& automations, std::string_view id)
    -> decltype(&*std::begin(automations)) {
  for (auto& automation : automations) {
    if (std::string_view(automation.id) == id) return &automation;
  }
  return nullptr;
}

}  // namespace rovedizi::proto
