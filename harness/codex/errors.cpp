/*
 * Sorts an error object into one of four classes and builds from that class either a line for the
 * user or a LimitReached event. classify_error decides first; for the two limit classes,
 * reset_time then looks in the rate-limit snapshot for the moment the full windows lift, and
 * wait_wording turns that moment into a rounded-up duration. A second group reads plain text
 * instead of JSON: phrase tables decide whether a refused resume may start a fresh thread and
 * which notice a text calls for. Nothing is kept between calls.
 */
#include "harness/codex/errors.h"

#include <chrono>

#include "harness/codex/read.h"
#include "util/ascii.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::harness::codex {

namespace json = boost::json;

// The kind is either a bare string or the first key of an object, whose value may carry an HTTP
// status: {"other":{"httpStatusCode":429}} gives kind "other" and status 429. Further keys are not
// looked at.
ErrorClass classify_error(const json::value& error) {
  const auto& info = field(object_of(error), "codexErrorInfo");
  std::string kind;
  std::optional<std::uint64_t> status;
  if (const auto* s = info.if_string()) {
    kind = std::string(*s);
  } else if (const auto* o = info.if_object(); o && !o->empty()) {
    const auto& first = *o->begin();
    kind = std::string(first.key());
    if (const auto* details = first.value().if_object()) {
      status = as_u64(field(*details, "httpStatusCode"));
    }
  }
  // Order decides mixed errors: a 401 wins over every kind, and the name usageLimitExceeded is
  // tested before status 429, so a usage limit reported with 429 stays a UsageLimit.
  if (kind == "unauthorized" || status == 401u) return ErrorClass::Credentials;
  if (kind == "usageLimitExceeded") return ErrorClass::UsageLimit;
  if (kind == "rateLimitExceeded" || status == 429u) return ErrorClass::RateLimit;
  return ErrorClass::Other;
}

std::optional<std::int64_t> reset_time(const json::value& rate_limits) {
  const auto* limits = rate_limits.if_object();
  if (!limits) return std::nullopt;
  std::optional<std::int64_t> latest;
  for (auto name : {"primary", "secondary"}) {
    const auto& window = object_of(field(*limits, name));
    const auto& used = field(window, "usedPercent");
    // -1 stands for a missing or non-numeric percentage and fails the 100 test like a window with
    // room left.
    double percent = -1;
    if (used.is_int64()) percent = static_cast<double>(used.get_int64());
    if (used.is_uint64()) percent = static_cast<double>(used.get_uint64());
    if (used.is_double()) percent = used.get_double();
    if (percent < 100) continue;
    const auto& resets = field(window, "resetsAt");
    std::optional<std::int64_t> at;
    if (resets.is_int64()) at = resets.get_int64();
    // An unsigned value above INT64_MAX leaves `at` empty, so the window adds no time.
    if (resets.is_uint64() && resets.get_uint64() <= INT64_MAX) {
      at = static_cast<std::int64_t>(resets.get_uint64());
    }
    if (at && (!latest || *at > *latest)) latest = at;
  }
  return latest;
}

std::string wait_wording(std::int64_t reset, std::int64_t now) {
  // Compared before subtracting, and saturated: a reset time from the wire may lie anywhere.
  std::int64_t wait = 0;
  // With now = -10 and reset = INT64_MAX the difference does not fit; the sum tested here cannot
  // overflow because now is negative.
  if (now < 0 && reset > INT64_MAX + now) {
    wait = INT64_MAX;
  } else if (reset > now) {
    wait = reset - now;
  }
  // Adding 59 rounds up to whole minutes: 90 s becomes 149 and reads "2m", 1 s reads "1m", and
  // just a wait of 0 reads "under a minute".
  std::int64_t t = wait > INT64_MAX - 59 ? INT64_MAX : wait + 59;
  // 86340 s is 23h 59m. One second more rounds up to 24 hours, which reads "1d" here instead of
  // "24h".
  if (wait > 86340) {
    auto days = t / 86400;
    auto hours = (t / 3600) % 24;
    auto out = std::to_string(days) + "d";
    if (hours != 0) out += " " + std::to_string(hours) + "h";
    return out;
  }
  auto hours = t / 3600;
  auto minutes = (t / 60) % 60;
  if (hours == 0 && minutes == 0) return "under a minute";
  if (minutes == 0) return std::to_string(hours) + "h";
  if (hours == 0) return std::to_string(minutes) + "m";
  return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
}

namespace {

// Falls through from the trimmed details to the message to the whole object as JSON, so an error
// without either text still shows something.
std::string detail_text(const json::value& error) {
  const auto& o = object_of(error);
  if (const auto* details = field(o, "additionalDetails").if_string()) {
    auto trimmed = util::trim(*details);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (const auto* message = field(o, "message").if_string(); message && !message->empty()) {
    return std::string(*message);
  }
  return util::json_compact(error);
}

std::int64_t now_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace

std::string error_text(const json::value& error, const json::value& rate_limits,
                       std::int64_t now_unix_seconds) {
  auto kind = classify_error(error);
  if (kind == ErrorClass::Credentials) return kCredentialsText;
  if (kind == ErrorClass::Other) return detail_text(error);
  std::string title =
      kind == ErrorClass::UsageLimit ? "Codex usage limit reached" : "Codex rate limit reached";
  if (auto reset = reset_time(rate_limits)) {
    return title + " \u2014 it resets in " + wait_wording(*reset, now_unix_seconds) + ".";
  }
  return title + ". " + detail_text(error);
}

std::string error_text(const json::value& error, const json::value& rate_limits) {
  return error_text(error, rate_limits, now_seconds());
}

std::optional<AgentEvent> limit_event(const json::value& error, const json::value& rate_limits) {
  auto kind = classify_error(error);
  if (kind != ErrorClass::UsageLimit && kind != ErrorClass::RateLimit) return std::nullopt;
  event::LimitReached limit;
  // A reset time the clock cannot hold is left out rather than wrapped.
  constexpr auto kLatest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
          .count();
  // With a 64-bit nanosecond clock kLatest is 9223372036 s, so converting INT64_MAX seconds would
  // overflow. The event is still returned, just without a time.
  if (auto reset = reset_time(rate_limits); reset && *reset >= -kLatest && *reset <= kLatest) {
    limit.resets_at = std::chrono::system_clock::time_point(std::chrono::seconds(*reset));
  }
  return AgentEvent{limit};
}

namespace {

// codex's wording of a refused resume.
constexpr std::string_view kArchived[] = {"is archived"};
constexpr std::string_view kNotSaved[] = {"no rollout", "thread not found", "session not found",
                                          "conversation not found"};
constexpr std::string_view kUnreadableRollout[] = {"failed to read thread", "rollout at"};
constexpr std::string_view kTransientRead[] = {"os error", "permission denied",   "locked",
                                               "busy",     "too many open files", "timed out"};
constexpr std::string_view kEmptyRollout[] = {"is empty"};
constexpr std::string_view kCorruptRollout[] = {"valid utf-8",       "failed to parse",
                                                "parse error",       "expected value",
                                                "eof while parsing", "invalid json"};
constexpr std::string_view kUnknownId[] = {"invalid session id", "invalid thread id"};

// codex's wording in the errors of a run: a resumed thread it lost, and its sign-in hint.
constexpr std::string_view kThreadGone[] = {"thread not found"};
constexpr std::string_view kSignedOut[] = {"run codex login"};

// `m` must already be lower-cased, as the phrase tables are.
std::optional<std::string> fresh_start_reason(std::string_view m) {
  if (util::contains_any(m, kNotSaved)) return "it isn't saved on this device";
  if (util::contains_any(m, kUnreadableRollout)) {
    // Tested before the empty and corrupt phrases: a file that is locked or unreadable for now may
    // still hold the history, so no fresh thread is offered.
    if (util::contains_any(m, kTransientRead)) return std::nullopt;
    if (util::contains_any(m, kEmptyRollout)) return "its saved history is empty";
    if (util::contains_any(m, kCorruptRollout)) return "its saved history couldn't be read";
    return std::nullopt;
  }
  if (util::contains_any(m, kUnknownId)) return "Codex doesn't recognize its id";
  return std::nullopt;
}

}  // namespace

ResumeRefusal classify_resume_refusal(std::string_view reply_text) {
  const std::string lower = util::ascii_lower(reply_text);
  return ResumeRefusal{util::contains_any(lower, kArchived), fresh_start_reason(lower)};
}

// kCredentialsText contains the sign-in phrase, so the text error_text gives for rejected
// credentials reads as SignedOut.
AgentNotice read_notice(std::string_view text) {
  return harness::read_notice(text, {.session_gone = kThreadGone, .signed_out = kSignedOut});
}

bool says_native_binary_missing(std::string_view output) {
  return output.find("Missing optional dependency") != std::string_view::npos;
}

}  // namespace rovedizi::harness::codex
