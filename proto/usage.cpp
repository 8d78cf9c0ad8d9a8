/*
 * Turns parsed JSON usage answers of Claude and Codex into AgentUsageWindow values and writes such
 * values back out as JSON. Both parsers go through read_window, which drops a window whose
 * percentage is not a number but keeps one whose reset time cannot be read. A parser returns
 * nothing rather than an empty list, so a caller that gets a result has at least one window. The
 * two to_value overloads go the other way and write missing optionals as JSON null. No state is
 * kept between calls.
 */
#include "proto/usage.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <limits>

#include "proto/unicode.h"
#include "util/time.h"

namespace rovedizi::proto {
namespace {

// Boost.JSON stores a parsed number as int64, uint64 or double depending on its text, so 40 and
// 12.5 arrive as different kinds and each kind has to be tried. A null pointer, which if_contains
// gives for a missing key, and a string such as "50" both count as no number.
std::optional<double> number_of(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// The used_key member decides whether there is a window at all; reset_key only fills a field. The
// percentage is not clamped, so 150 becomes 1.5 and -3 becomes -0.03.
std::optional<AgentUsageWindow> read_window(const boost::json::object& parent, std::string_view key,
                                            std::string_view used_key, std::string_view reset_key,
                                            std::string label) {
  const auto* member = parent.if_contains(key);
  if (!member || !member->is_object()) return std::nullopt;
  const auto& window = member->get_object();
  auto used = number_of(window.if_contains(used_key));
  if (!used) return std::nullopt;
  return AgentUsageWindow{std::move(label), static_cast<float>(*used / 100.0),
                          parse_reset_time(window.if_contains(reset_key))};
}

// The cuts lie at 5 days (432000 s) and 28 days (2419200 s): 18000 gives Session, 604800 gives
// Week and 2592000 gives Month. A missing, fractional or quoted length leaves seconds at 0 and so
// reads as Session.
std::string codex_label(const boost::json::object& window) {
  std::int64_t seconds = 0;
  if (const auto* v = window.if_contains("limit_window_seconds")) {
    if (v->is_int64()) {
      seconds = v->get_int64();
    } else if (v->is_uint64()) {
      seconds = static_cast<std::int64_t>(v->get_uint64());  // wraps like a signed read
    }
  }
  if (seconds < 0) seconds = 0;
  if (seconds < 432000) return "Session";
  if (seconds < 2419200) return "Week";
  return "Month";
}

// The 32-bit fraction as the double of its shortest decimal, so that 0.07f writes "0.07".
double shortest_double(float value) {
  char buf[32];
  // Widening 0.07f directly would give about 0.0700000003. The shortest text that reads back as
  // the same float is "0.07", and parsing that as a double drops the extra digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return value;
  double out = value;
  std::from_chars(buf, end, out);
  return out;
}

}  // namespace

boost::json::value to_value(const AgentUsageWindow& window) {
  boost::json::object o;
  o["label"] = window.label;
  o["usedFraction"] = shortest_double(window.used_fraction);
  if (window.resets_at) {
    o["resetsAt"] = util::format_rfc3339_utc(*window.resets_at);
  } else {
    o["resetsAt"] = nullptr;
  }
  return o;
}

boost::json::value to_value(const UsageSnapshot& snapshot) {
  boost::json::object o;
  boost::json::array windows;
  for (const auto& w : snapshot.windows) windows.push_back(to_value(w));
  o["windows"] = std::move(windows);
  if (snapshot.plan_label) {
    o["planLabel"] = *snapshot.plan_label;
  } else {
    o["planLabel"] = nullptr;
  }
  return o;
}

std::optional<std::vector<AgentUsageWindow>> parse_claude_usage_windows(
    const boost::json::value& answer) {
  const auto* o = answer.if_object();
  if (!o) return std::nullopt;
  std::vector<AgentUsageWindow> windows;
  // Session comes before Week whatever the order of the keys in the answer, and either may be
  // missing.
  if (auto w = read_window(*o, "five_hour", "utilization", "resets_at", "Session")) {
    windows.push_back(std::move(*w));
  }
  if (auto w = read_window(*o, "seven_day", "utilization", "resets_at", "Week")) {
    windows.push_back(std::move(*w));
  }
  if (windows.empty()) return std::nullopt;
  return windows;
}

std::optional<UsageSnapshot> parse_codex_usage_windows(const boost::json::value& answer) {
  const auto* o = answer.if_object();
  if (!o) return std::nullopt;
  const auto* rate_limit = o->if_contains("rate_limit");
  if (!rate_limit || !rate_limit->is_object()) return std::nullopt;
  const auto& limits = rate_limit->get_object();
  UsageSnapshot snapshot;
  for (std::string_view key : {"primary_window", "secondary_window"}) {
    const auto* member = limits.if_contains(key);
    // Checked here although read_window checks it too, because codex_label needs the member as an
    // object before read_window is entered.
    if (!member || !member->is_object()) continue;
    auto w =
        read_window(limits, key, "used_percent", "reset_at", codex_label(member->get_object()));
    if (w) snapshot.windows.push_back(std::move(*w));
  }
  if (snapshot.windows.empty()) return std::nullopt;
  // A plan_type of another kind, such as 7, leaves the label empty but keeps the windows already
  // read.
  if (const auto* plan = o->if_contains("plan_type"); plan && plan->is_string()) {
    snapshot.plan_label = chatgpt_plan_label(std::string_view(plan->get_string()));
  }
  return snapshot;
}

std::optional<std::string> chatgpt_plan_label(std::optional<std::string_view> plan_type) {
  if (!plan_type || plan_type->empty()) return std::nullopt;
  // Takes one code point, not one byte, so that é is upper-cased as a whole. The upper-case form
  // can be longer than its source (ß gives SS), which is why the rest is cut at first.length.
  auto first = unicode::decode_at(*plan_type, 0);
  return "ChatGPT " + unicode::to_upper_full(first.code_point) +
         std::string(plan_type->substr(first.length));
}

std::optional<UtcTime> parse_reset_time(const boost::json::value* value) {
  if (!value) return std::nullopt;
  std::optional<std::int64_t> seconds;
  if (value->is_int64()) {
    seconds = value->get_int64();
  } else if (value->is_uint64()) {
    // Tested before the cast, which would turn 18446744073709551615 into -1 and so into a time
    // just before 1970.
    if (value->get_uint64() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    seconds = static_cast<std::int64_t>(value->get_uint64());
  } else if (value->is_string()) {
    std::string text(value->get_string());
    // Index 10 is the place right after a date written as YYYY-MM-DD. The size test comes first so
    // that a short text is not read past its end.
    if (text.size() > 10 && (text[10] == ' ' || text[10] == 't')) text[10] = 'T';
    return util::parse_rfc3339(text);
  } else {
    return std::nullopt;
  }
  // The clock holds about ±292 years around 1970 in nanoseconds.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // kLimit is 9223372036, the most whole seconds whose nanosecond count still fits 64 bits; a
  // larger value would overflow in the conversion below.
  if (*seconds > kLimit || *seconds < -kLimit) return std::nullopt;
  return UtcTime(std::chrono::duration_cast<UtcTime::duration>(std::chrono::seconds(*seconds)));
}

bool is_plausible_reset_time(UtcTime reset, UtcTime now) {
  return reset > now && reset - now <= std::chrono::seconds(3'024'000);
}

}  // namespace rovedizi::proto
