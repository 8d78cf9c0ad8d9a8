#pragma once

// Codex error objects turned into one line for the user, and usage or rate limits into a
// LimitReached event with the time the limit lifts. Pure functions of the error object, the
// latest rate-limit snapshot (null when none came yet) and, for the text, the clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "harness/agent_event.h"
#include "harness/agent_notice.h"

namespace rovedizi::harness::codex {

inline constexpr const char* kCredentialsText =
    "Codex's credentials were rejected. Run codex login (or check the API key for your model "
    "provider), then send again.";

enum class ErrorClass { Credentials, UsageLimit, RateLimit, Other };

ErrorClass classify_error(const boost::json::value& error);

// The latest "resetsAt" of the windows at 100 percent or more, in Unix seconds.
std::optional<std::int64_t> reset_time(const boost::json::value& rate_limits);

// "2h 5m", "1d 6h", "under a minute" for the wait from `now` to `reset` (Unix seconds).
std::string wait_wording(std::int64_t reset, std::int64_t now);

std::string error_text(const boost::json::value& error, const boost::json::value& rate_limits,
                       std::int64_t now_unix_seconds);
// The same with the wall clock.
std::string error_text(const boost::json::value& error, const boost::json::value& rate_limits);

// LimitReached for usage and rate limits, else none.
std::optional<AgentEvent> limit_event(const boost::json::value& error,
                                      const boost::json::value& rate_limits);

// How codex refused a thread/resume, read from the text of its error answer (codex's own
// wording, compared lower-cased): whether the thread is archived (unarchive, then resume
// again), and why a fresh thread may start instead, or none when the refusal is fatal.
struct ResumeRefusal {
  bool archived = false;
  std::optional<std::string> fresh_start_reason;
};
ResumeRefusal classify_resume_refusal(std::string_view reply_text);

// The notice of an error text of codex, its own words on top of the providers'.
AgentNotice read_notice(std::string_view text);

// True when codex's error output says its platform binary, an optional npm dependency, is not
// installed: the program cannot start until its package is repaired.
bool says_native_binary_missing(std::string_view output);

}  // namespace rovedizi::harness::codex
