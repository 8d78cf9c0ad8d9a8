/*
 * Checks the status rules mostly through tables of cases, each pairing inputs with the expected
 * result. Every time is an offset from one fixed instant that is also passed in as the current
 * time, so results do not depend on the clock. The cases concentrate on precedence between sources
 * and on values right at a limit.
 */
#include "proto/status.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace rovedizi::proto {
namespace {

using std::chrono::milliseconds;
// An arbitrary fixed instant; the tests rely only on distances from it.
const StatusTime kNow = StatusTime(std::chrono::seconds(1'700'000'000));

// Builds a row last updated `age` before kNow. A negative age puts the update in the future.
SessionActivity session(SessionStatus status, milliseconds age = milliseconds(0),
                        std::optional<TerminalReport> report = std::nullopt,
                        std::optional<TurnOutcomeStatus> outcome = std::nullopt) {
  return {status, kNow - age, report, outcome};
}

TEST(Status, LiveStatusCombinesTerminalReports) {
  using S = SessionStatus;
  using P = TerminalProgramState;
  // A case without a report leaves terminal_activity empty, which is a different path from a
  // report whose state is Idle.
  struct Case {
    S status;
    std::optional<P> report;
    S live;
  };
  // The mixed rows pin the precedence: a wait on either side beats Working, Working beats Idle,
  // and an Errored row survives a Done report.
  const Case cases[] = {
      {S::Working, std::nullopt, S::Working},
      {S::Errored, std::nullopt, S::Errored},
      {S::Working, P::Blocked, S::AwaitingInput},
      {S::AwaitingInput, P::Working, S::AwaitingInput},
      {S::Idle, P::Working, S::Working},
      {S::Idle, P::Error, S::Errored},
      {S::Errored, P::Done, S::Errored},
      {S::Idle, P::Done, S::Idle},
      {S::Idle, P::Idle, S::Idle},
  };
  for (const auto& c : cases) {
    std::optional<TerminalReport> report;
    // The report's time is irrelevant here, since session_live_status reads only its state.
    if (c.report) report = TerminalReport{*c.report, kNow};
    EXPECT_EQ(session_live_status(session(c.status, milliseconds(0), report)), c.live)
        << status_word(c.status);
  }
}

TEST(Status, GracePeriodOfLiveStatuses) {
  // Exactly at the limit, which still counts as live because the comparison is strict.
  auto fresh = session(SessionStatus::Working, milliseconds(45'000));
  EXPECT_EQ(status_with_grace(fresh, kNow), SessionStatus::Working);
  EXPECT_FALSE(is_status_stale(fresh, kNow));
  // 45 000.9 ms counts as 45 000 whole milliseconds.
  auto almost = fresh;
  almost.updated_at -= std::chrono::microseconds(900);
  EXPECT_EQ(status_with_grace(almost, kNow), SessionStatus::Working);

  // One millisecond over the limit, the first whole value that expires.
  auto old = session(SessionStatus::AwaitingInput, milliseconds(45'001));
  EXPECT_EQ(status_with_grace(old, kNow), SessionStatus::Idle);
  EXPECT_TRUE(is_status_stale(old, kNow));
  // The elapsed time is -90,000 ms, which can't exceed the grace period.
  auto future = session(SessionStatus::Working, milliseconds(-90'000));
  EXPECT_EQ(status_with_grace(future, kNow), SessionStatus::Working);
  // Fifteen minutes old, yet unchanged, because only live statuses expire.
  auto errored = session(SessionStatus::Errored, milliseconds(900'000));
  EXPECT_EQ(status_with_grace(errored, kNow), SessionStatus::Errored);
  EXPECT_FALSE(is_status_stale(errored, kNow));
}

TEST(Status, SidebarStatuses) {
  using S = SessionStatus;
  using B = SidebarStatus;
  // t1 is earlier than t2, so "unseen" has its message five minutes after the last visit and
  // "seen" the reverse. "equal" covers the tie, and "never_seen" has neither instant.
  const StatusTime t1 = kNow - std::chrono::minutes(10);
  const StatusTime t2 = kNow - std::chrono::minutes(5);
  ChatActivity unseen{"c", std::nullopt, t2, t1};
  ChatActivity seen{"c", std::nullopt, t1, t2};
  ChatActivity equal{"c", std::nullopt, t1, t1};
  ChatActivity never_seen{"c", std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    const char* what;
    ChatActivity chat;
    std::optional<SessionActivity> session;
    B expected;
  };
  // Several rows differ only in timing. A Done report at kNow is later than the visit at t2 and
  // shows Completed, while the same report at t1 is earlier and shows Idle. With no visit at all,
  // even the report at t1 is news. The stale row uses an unseen chat to show that staleness
  // outranks unseen activity.
  const Case cases[] = {
      {"no session, unseen", unseen, std::nullopt, B::Completed},
      {"no session, equal instants", equal, std::nullopt, B::Idle},
      {"no session, nothing", never_seen, std::nullopt, B::Idle},
      {"stale working", unseen, session(S::Working, milliseconds(45'001)), B::Idle},
      {"working", seen, session(S::Working), B::Working},
      {"awaiting", seen, session(S::AwaitingInput), B::AwaitingInput},
      {"errored, unseen", unseen, session(S::Errored), B::Errored},
      {"errored, seen", seen, session(S::Errored), B::Idle},
      {"report done after last seen", seen,
       session(S::Idle, milliseconds(0), TerminalReport{TerminalProgramState::Done, kNow}),
       B::Completed},
      {"report error, never seen", never_seen,
       session(S::Idle, milliseconds(0), TerminalReport{TerminalProgramState::Error, t1}),
       B::Errored},
      {"report done before last seen", seen,
       session(S::Idle, milliseconds(0), TerminalReport{TerminalProgramState::Done, t1}), B::Idle},
      {"unseen, interrupted", unseen,
       session(S::Idle, milliseconds(0), std::nullopt, TurnOutcomeStatus::Interrupted), B::Idle},
      {"unseen, completed turn", unseen,
       session(S::Idle, milliseconds(0), std::nullopt, TurnOutcomeStatus::Completed), B::Completed},
      {"seen idle", seen, session(S::Idle), B::Idle},
  };
  for (const auto& c : cases) {
    // Compares the words instead of the enumerators so that a failure prints readable statuses,
    // followed by the case's description.
    EXPECT_EQ(status_word(sidebar_status(c.chat, c.session, kNow)), status_word(c.expected))
        << c.what;
  }
}

TEST(Status, SmallClassifications) {
  EXPECT_EQ(match_status_word("done"), StatusWordMatch::Done);
  EXPECT_EQ(match_status_word("completed"), StatusWordMatch::Done);
  EXPECT_EQ(match_status_word("in-progress"), StatusWordMatch::Running);
  EXPECT_EQ(match_status_word("inProgress"), StatusWordMatch::Running);
  // Matching is exact, so other capitalisation, the unlisted word "running" and empty text all
  // give None.
  for (std::string_view word : {"Completed", "DONE", "running", ""}) {
    EXPECT_EQ(match_status_word(word), StatusWordMatch::None) << word;
  }
  EXPECT_TRUE(is_agent_tool_name("Agent"));
  EXPECT_TRUE(is_agent_tool_name("Agent: research"));
  // The prefix alone is enough, with no name after it. The rejected names below show that both the
  // colon and the space are required.
  EXPECT_TRUE(is_agent_tool_name("Agent: "));
  EXPECT_FALSE(is_agent_tool_name("Agents"));
  EXPECT_FALSE(is_agent_tool_name("agent"));
  EXPECT_FALSE(is_agent_tool_name("Agent:x"));

  EXPECT_TRUE(is_top_level_chat({"c1", std::nullopt, {}, {}}));
  EXPECT_FALSE(is_top_level_chat({"c1", "p", {}, {}}));
  // The id prefix hides this chat even though it has no parent.
  EXPECT_FALSE(is_top_level_chat({"voice-orchestrator-1", std::nullopt, {}, {}}));

  std::vector<std::string> ids = {"a"};
  // "b" ends at 1000 and is therefore over at 1000 but active at 999; "c" ends at 999 and is
  // already over at 999.
  std::vector<std::pair<std::string, std::int64_t>> snoozes = {{"b", 1000}, {"c", 999}};
  EXPECT_TRUE(is_listed_or_snoozed(ids, snoozes, "a", 1000));
  EXPECT_FALSE(is_listed_or_snoozed(ids, snoozes, "b", 1000));
  EXPECT_TRUE(is_listed_or_snoozed(ids, snoozes, "b", 999));
  EXPECT_FALSE(is_listed_or_snoozed(ids, snoozes, "c", 999));

  // Two entries share a name to show that the first one decides; "X" matches neither and gets the
  // fallback.
  std::vector<std::pair<std::string, bool>> flags = {{"x", true}, {"x", false}};
  // The flag type is spelled out because it can't be deduced through the conversion from vector to
  // span.
  EXPECT_TRUE(flag_for_name<bool>(flags, false, "x"));
  EXPECT_FALSE(flag_for_name<bool>(flags, false, "X"));
}

// Stands in for the record type the template fills. It is built from {description, preview}, so
// the member order matters, and EXPECT_EQ needs the equality operator.
struct Detail {
  std::optional<std::string> description;
  std::optional<std::string> preview;
  friend bool operator==(const Detail&, const Detail&) = default;
};

TEST(Status, OptionDetails) {
  auto read = [](const char* json) {
    // The parsed value must stay alive while the span over its array is read; the returned details
    // own their strings.
    auto v = boost::json::parse(json);
    const auto& arr = v.as_array();
    return option_details_from_options<Detail>({arr.data(), arr.size()});
  };
  // A blank description and an option that is not an object give no text, so the whole list is
  // cleared.
  EXPECT_TRUE(read(R"([{"description":"  "},"plain"])").empty());
  // Once one option has text, the empty ones keep their entries, so that positions still match the
  // options.
  EXPECT_EQ(read(R"([{"preview":"x"},{}])"),
            (std::vector<Detail>{{std::nullopt, "x"}, {std::nullopt, std::nullopt}}));
  // The number 7 is ignored because it is not a string, and " a " keeps its spaces.
  EXPECT_EQ(read(R"([" ",{"description":" a ","preview":7}])"),
            (std::vector<Detail>{{std::nullopt, std::nullopt}, {" a ", std::nullopt}}));
  EXPECT_TRUE(read("[]").empty());
}

}  // namespace
}  // namespace rovedizi::proto
