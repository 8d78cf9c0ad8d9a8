/*
 * Lowercases an error text once, then looks for known phrases anywhere in it. read_notice tries
 * three groups of phrases in a fixed order and returns on the first match, joining the caller's
 * own words with the shared lists. names_usage_limit takes no caller words: it puts
 * kProgramSignedOut in their place and wants a limit phrase with no sign-in phrase beside it. Only
 * the text is lowered, so every entry in the lists has to be lower case.
 */
#include "harness/agent_notice.h"

#include <string>

#include "util/ascii.h"

namespace rovedizi::harness {
namespace {

// Servers and providers say so in these words, whichever program passes them on.
constexpr std::string_view kSessionGone[] = {"session not found", "conversation not found",
                                             "no conversation found"};
// The bare number ends in a space, so "401 " needs text after it; at the very end of a text, 401
// counts only through a form such as "status 401".
constexpr std::string_view kSignedOut[] = {"isn't signed in",
                                           "is not signed in",
                                           "not signed in",
                                           "not logged in",
                                           "authentication failed",
                                           "authentication_error",
                                           "sign in again",
                                           "log in again",
                                           "invalid api key",
                                           "invalid x-api-key",
                                           "oauth token has expired",
                                           "token has expired",
                                           "token expired",
                                           "refresh token",
                                           "unauthorized",
                                           "http 401",
                                           "status 401",
                                           "(401)",
                                           "401 ",
                                           "logged out"};
// The agent programs' own ways of saying they are signed out, which a usage-limit resume reads
// in any family's error text.
constexpr std::string_view kProgramSignedOut[] = {"please run /login", "run `claude login`",
                                                  "run codex login", "sign in to claude again"};
// Spellings with a hyphen and with a space are separate entries, because the match changes nothing
// but letter case.
constexpr std::string_view kUsageLimit[] = {
    "usage limit",     "limit reached",     "rate limit",     "rate-limit",
    "you've hit your", "you have hit your", "hit your limit", "quota",
    "http 429",        "status 429",        "(429)",          "too many requests"};

// `lower` must already be in lower case. An empty `own` leaves the decision to `shared`.
bool names_any(std::string_view lower, std::span<const std::string_view> own,
               std::span<const std::string_view> shared) {
  return util::contains_any(lower, own) || util::contains_any(lower, shared);
}

}  // namespace

// Session-gone words are not looked at here: "Session not found; quota exceeded" gives true, while
// read_notice calls the same text SessionGone.
bool names_usage_limit(std::string_view text) {
  const std::string lower = util::ascii_lower(text);
  return !names_any(lower, kProgramSignedOut, kSignedOut) && util::contains_any(lower, kUsageLimit);
}

AgentNotice read_notice(std::string_view text, const NoticeWords& own) {
  const std::string lower = util::ascii_lower(text);
  // The order of these returns is the precedence: "conversation not found (401)" stops here and
  // never reaches the "(401)" of the sign-in words.
  if (names_any(lower, own.session_gone, kSessionGone)) return AgentNotice::SessionGone;
  if (names_any(lower, own.signed_out, kSignedOut)) return AgentNotice::SignedOut;
  if (names_any(lower, own.usage_limit, kUsageLimit)) return AgentNotice::UsageLimit;
  return AgentNotice::None;
}

}  // namespace rovedizi::harness
