#pragma once

// Usage of an agent provider's rate-limit windows, read from the Claude and the Codex
// (ChatGPT) usage answers, with the ChatGPT plan label and the reading of reset instants.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace rovedizi::proto {

using UtcTime = std::chrono::system_clock::time_point;

struct AgentUsageWindow {
  std::string label;        // "Session", "Week" or "Month"
  float used_fraction = 0;  // the provider's percentage / 100, no upper bound
  std::optional<UtcTime> resets_at;
  friend bool operator==(const AgentUsageWindow&, const AgentUsageWindow&) = default;
};

struct UsageSnapshot {
  std::vector<AgentUsageWindow> windows;
  std::optional<std::string> plan_label;
  friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};

// {"label","usedFraction","resetsAt"}; an unknown reset is null. The fraction is written as
// the shortest decimal of the 32-bit value.
boost::json::value to_value(const AgentUsageWindow& window);
// {"windows":[...],"planLabel"}; no plan label is null.
boost::json::value to_value(const UsageSnapshot& snapshot);

// Claude's "five_hour" (Session) and "seven_day" (Week) windows; none when neither is usable.
std::optional<std::vector<AgentUsageWindow>> parse_claude_usage_windows(
    const boost::json::value& answer);

// Codex's "rate_limit" primary and secondary windows with the plan label; none when neither
// window is usable.
std::optional<UsageSnapshot> parse_codex_usage_windows(const boost::json::value& answer);

// "ChatGPT " + the plan type with its first character upper-cased; none when missing or empty.
std::optional<std::string> chatgpt_plan_label(std::optional<std::string_view> plan_type);

// Seconds since the Unix epoch (a whole JSON number) or RFC 3339 text ("T", "t" or a space
// between date and time); none for anything else.
std::optional<UtcTime> parse_reset_time(const boost::json::value* value);

// After `now` and at most 35 days (3 024 000 s) after it.
bool is_plausible_reset_time(UtcTime reset, UtcTime now);

}  // namespace rovedizi::proto
