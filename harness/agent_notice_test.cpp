/*
 * Pins the phrase matching and its precedence through tables of error texts and expected answers.
 * The first test covers read_notice with the shared words alone, the second covers
 * names_usage_limit, and the third passes words of an adapter's own. Several texts carry phrases
 * of two groups on purpose, so a change in the order of the checks fails here.
 */
#include "harness/agent_notice.h"

#include <gtest/gtest.h>

namespace rovedizi::harness {
namespace {

TEST(AgentNotice, TheProvidersWordsAndTheOrderOfNotices) {
  // "status 401 rate limit" holds a sign-in and a limit phrase and must come out as SignedOut.
  // "connection not found" shares only its ending with the session phrases and must give None.
  const std::pair<const char*, AgentNotice> cases[] = {
      {"Claude usage limit reached — try again after the limit resets.", AgentNotice::UsageLimit},
      {"You've hit your limit · resets 5pm", AgentNotice::UsageLimit},
      {"HTTP 429 Too Many Requests", AgentNotice::UsageLimit},
      {"Quota exceeded for this month", AgentNotice::UsageLimit},
      {"Rate-limit: slow down", AgentNotice::UsageLimit},
      {"Not logged in · Please run /login", AgentNotice::SignedOut},
      {"authentication_error: usage limit reached", AgentNotice::SignedOut},
      {"status 401 rate limit", AgentNotice::SignedOut},
      {"Session not found: s-1", AgentNotice::SessionGone},
      {"conversation not found (401)", AgentNotice::SessionGone},
      {"connection not found", AgentNotice::None},
      {"harness stream ended without Done", AgentNotice::None},
      {"", AgentNotice::None},
  };
  for (const auto& [text, notice] : cases) EXPECT_EQ(read_notice(text), notice) << text;
}

// A usage-limit resume reads the same words in every family's error: the sign-in words of each
// agent program count against a limit in any family's text, and a session that is gone does not.
TEST(AgentNotice, AUsageLimitInAnyFamilysErrorText) {
  // The texts with both a sign-in and a limit phrase are false whichever comes first: "quota
  // exceeded: run codex login" and "Please run /login. Rate limit reached".
  const std::pair<const char*, bool> cases[] = {
      {"You've hit your usage limit (429)", true},
      {"HTTP 429 Too Many Requests", true},
      {"Session not found; quota exceeded", true},
      {"quota exceeded: run codex login", false},
      {"Please run /login. Rate limit reached", false},
      {"Token expired, usage limit", false},
      {"sign in to Claude again (limit reached)", false},
      {"connection reset", false},
      {"", false},
  };
  for (const auto& [text, limited] : cases) EXPECT_EQ(names_usage_limit(text), limited) << text;
}

TEST(AgentNotice, AnAdaptersOwnWordsComeOnTopOfTheProviders) {
  constexpr std::string_view kGone[] = {"no such chat"};
  constexpr std::string_view kOut[] = {"run our-agent auth"};
  constexpr std::string_view kLimit[] = {"out of credits"};
  const NoticeWords own{kGone, kOut, kLimit};
  EXPECT_EQ(read_notice("No such chat: 7", own), AgentNotice::SessionGone);
  // Precedence holds among an adapter's own words too: the text matches both kOut and kLimit, and
  // the sign-in wins.
  EXPECT_EQ(read_notice("Run OUR-AGENT AUTH first; out of credits", own), AgentNotice::SignedOut);
  EXPECT_EQ(read_notice("You are out of credits", own), AgentNotice::UsageLimit);
  // Without `own` the same text means nothing, which shows that "out of credits" is not a shared
  // phrase.
  EXPECT_EQ(read_notice("You are out of credits"), AgentNotice::None);
  EXPECT_EQ(read_notice("too many requests", own), AgentNotice::UsageLimit);
}

}  // namespace
}  // namespace rovedizi::harness
