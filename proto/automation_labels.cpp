/*
 * Turns automation enum values into fixed words and English labels, parses times of day, and
 * renders filter values as words or JSON. The word functions index constant tables by enumerator
 * value, while the label functions switch over the enumerators, and the label of a skipped run
 * embeds the skip text. A refused time travels as an error holding the raw input, which to_string
 * later quotes with escapes. Nothing is shared or changed between calls, so they can come in any
 * order.
 */
#include "proto/automation_labels.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <charconv>

#include "proto/unicode.h"

namespace rovedizi::proto {
namespace {

// Indexed by the enumerator's numeric value, so the entries must keep the declaration order of
// AutomationRunStatus; moving an enumerator without its word would silently change results. The
// next two tables follow the same rule for their enums.
constexpr std::array<std::string_view, 8> kRunStatusWords = {
    "queued", "skipped", "running", "awaitingInput", "settled", "failed", "cancelled", "timedOut",
};
constexpr std::array<std::string_view, 5> kOutcomeWords = {
    "done", "blocked", "failed", "no_action", "unknown",
};
constexpr std::array<std::string_view, 10> kSkipWords = {
    "missed",      "engine_offline", "queue_full",      "rate_limited",    "previous_running",
    "quiet_hours", "preflight",      "preflight_error", "missing_project", "disabled",
};

// Takes one optional plus sign and then decimal digits only: "+9" gives 9, while "-1", "++1" and
// an empty text give nothing. Leading zeros are accepted, so "05" gives 5.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range is checked on the wider unsigned before narrowing, because a bare cast would turn
  // 256 into 0 and let "256:00" pass as midnight. A digit run too long for unsigned is reported
  // through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// Double quotes with backslash escapes for quotes, backslashes and control characters.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto d = unicode::decode_at(text, i);
    char32_t c = d.code_point;
    if (c == U'"') {
      out += "\\\"";
    } else if (c == U'\\') {
      out += "\\\\";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (unicode::is_control(c)) {
      char hex[8];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
      out += "\\u{";
      out.append(hex, end);
      out += '}';
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out + "\"";
}

}  // namespace

std::string_view run_status_word(AutomationRunStatus status) {
  return kRunStatusWords[static_cast<std::size_t>(status)];
}
std::string_view outcome_word(AutomationOutcome outcome) {
  return kOutcomeWords[static_cast<std::size_t>(outcome)];
}
std::string_view skip_reason_word(SkipReason::Kind kind) {
  return kSkipWords[static_cast<std::size_t>(kind)];
}

std::string skip_reason_text(const SkipReason& reason) {
  using K = SkipReason::Kind;
  switch (reason.kind) {
    case K::Missed:
      return "missed (the device was asleep)";
    case K::EngineOffline:
      return "missed (Rovedizi wasn't running)";
    case K::QueueFull:
      return "the queue was full";
    case K::RateLimited:
      return "hit the hourly run limit";
    case K::PreviousRunning:
      return "the previous run was still going";
    case K::QuietHours:
      return "quiet hours";
    case K::Preflight:
      return "preflight: " + reason.text;
    case K::PreflightError:
      return "preflight failed: " + reason.text;
    case K::MissingProject:
      return "the project is missing on this device";
    case K::Disabled:
      return "the automation was turned off";
  }
  // Reached only for a value outside the named enumerators. With no default case, a compiler can
  // warn when a new Kind lacks a text.
  return {};
}

// The outcome is read only for a settled run and the skip reason only for a skipped one, so a
// timed-out run that carries Done still reads "Timed out".
std::string automation_run_label(AutomationRunStatus status,
                                 std::optional<AutomationOutcome> outcome,
                                 const std::optional<SkipReason>& skip_reason) {
  switch (status) {
    case AutomationRunStatus::Queued:
      return "Queued";
    case AutomationRunStatus::Skipped:
      // Without a reason the label keeps its colon and trailing space.
      return "Skipped: " + (skip_reason ? skip_reason_text(*skip_reason) : std::string());
    case AutomationRunStatus::Running:
      return "Running";
    case AutomationRunStatus::AwaitingInput:
      return "Waiting for input";
    case AutomationRunStatus::Settled:
      if (!outcome) return "Finished";
      switch (*outcome) {
        case AutomationOutcome::Done:
          return "Done";
        case AutomationOutcome::Blocked:
          return "Needs you";
        case AutomationOutcome::Failed:
          return "Failed";
        case AutomationOutcome::NoAction:
          return "Nothing to do";
        case AutomationOutcome::Unknown:
          return "No report";
      }
      return "Finished";
    case AutomationRunStatus::Failed:
      return "Failed";
    case AutomationRunStatus::Cancelled:
      return "Cancelled";
    case AutomationRunStatus::TimedOut:
      return "Timed out";
  }
  return {};
}

std::string to_string(const TimeOfDayError& error) {
  return debug_quoted(error.input) + " is not a time (HH:MM)";
}

// Splits at the first colon after trimming, so " 09:05 " gives 9 and 5. A second colon ends up in
// the minute part, where parse_u8 refuses it, and spaces beside the colon are refused because only
// the outer ends are trimmed.
std::expected<TimeOfDay, TimeOfDayError> parse_hh_mm(std::string_view text) {
  // Copies the untrimmed text, so the error shows the input with its surrounding whitespace.
  auto refuse = [&] { return std::unexpected(TimeOfDayError{std::string(text)}); };
  auto trimmed = unicode::trim(text);
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return refuse();
  auto hour = parse_u8(trimmed.substr(0, colon));
  auto minute = parse_u8(trimmed.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return refuse();
  return TimeOfDay{*hour, *minute};
}

std::vector<std::string> filter_value_words(const FilterValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return {*b ? "true" : "false"};
  if (const auto* s = std::get_if<std::string>(&value)) return {*s};
  return std::get<std::vector<std::string>>(value);
}

boost::json::value to_value(const Filter& filter) {
  boost::json::object o;
  o["field"] = filter.field;
  o["op"] = filter.op;
  if (const auto* b = std::get_if<bool>(&filter.value)) {
    o["value"] = *b;
  } else if (const auto* s = std::get_if<std::string>(&filter.value)) {
    o["value"] = *s;
  } else {
    boost::json::array list;
    for (const auto& w : std::get<std::vector<std::string>>(filter.value)) list.emplace_back(w);
    o["value"] = std::move(list);
  }
  return o;
}

std::string default_time_zone() {
  return "UTC";
}

std::vector<Filter> default_pr_filters() {
  return {Filter{"authorAssociation", "one_of",
                 std::vector<std::string>{"OWNER", "MEMBER", "COLLABORATOR"}}};
}

}  // namespace rovedizi::proto
