#pragma once

// What an agent program's error text tells the engine beyond its words: the session a run
// resumed is gone, the program is signed out, or a usage limit stopped the turn. Each adapter
// reads its own program's wording (`Harness::read_notice`) on top of the words the providers'
// APIs use, which several programs pass on alike.

#include <span>
#include <string_view>

namespace rovedizi::harness {

enum class AgentNotice { None, SessionGone, SignedOut, UsageLimit };

// An adapter's own words for each notice, written in lower case: the text is compared without
// regard to ASCII case.
struct NoticeWords {
  std::span<const std::string_view> session_gone{};
  std::span<const std::string_view> signed_out{};
  std::span<const std::string_view> usage_limit{};
};

// The notice `text` gives, from `own` words and the providers' words. A session gone comes
// before a sign-in, and a sign-in before a limit: a signed-out program's refusal often names the
// limit it would have had.
AgentNotice read_notice(std::string_view text, const NoticeWords& own = {});

// Whether an error text stopped its turn on a usage limit, whichever agent family wrote it, as a
// usage-limit resume reads it: a limit's words and none of the sign-in words of the providers or
// of any agent program the engine runs (a signed-out refusal that names a limit is no limit).
bool names_usage_limit(std::string_view text);

}  // namespace rovedizi::harness
