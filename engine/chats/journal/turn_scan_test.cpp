// What a journal says about its last turn, over real journal files.
#include "engine/chats/journal/turn_scan.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/run_journal.h"
#include "engine/chats/journal/testing/events.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::run_journal {
namespace {

using harness::AgentEvent;
namespace ev = harness::event;
using testing::done;
using testing::text;

AgentEvent reasoning(std::string t) {
  return AgentEvent{ev::ReasoningDelta{std::move(t)}};
}
AgentEvent asked(std::string id) {
  return AgentEvent{ev::InputRequested{std::move(id), {}}};
}
AgentEvent answered(std::string id) {
  return AgentEvent{ev::InputResolved{std::move(id)}};
}
AgentEvent started() {
  return AgentEvent{ev::SessionStarted{harness::HarnessKind::Mock, "", {}, "", "s1", ""}};
}
// The inner event is text that would count as output by itself, so a case using this shows that
// the scan does not look inside the wrapper.
AgentEvent subagent() {
  return AgentEvent{ev::Subagent{"tool-1", std::make_shared<const AgentEvent>(text("inner"))}};
}

// Each case is written through a real RunJournal and then scanned. Events are listed oldest first,
// as they are appended, while the scan meets them from the end of the list.
TEST(TurnScan, TheLastTurnIsReadBackToThePreviousDone) {
  struct Case {
    const char* name;
    std::vector<AgentEvent> events;
    bool pass_newest_done;
    // The tail expected from the scan; `read` is not listed because it must be true in each case.
    bool output, unanswered, empty;
  };
  // The four flags after the events are pass_newest_done, output, unanswered and empty. In "the
  // turn before the passed done is not read", the newest Done is skipped, the second one stops the
  // scan, and "older" is not reached, so the tail stays empty.
  const std::vector<Case> cases = {
      {"text after the last done", {text("old"), done(), text("new")}, false, true, false, false},
      {"blank text and reasoning are no output",
       {text("old"), done(), text("  \n"), reasoning("\t")},
       false,
       false,
       false,
       false},
      {"Unicode white space is blank too",
       {done(), text("\u3000\u00a0"), reasoning("\v\f")},
       false,
       false,
       false,
       false},
      {"reasoning counts", {done(), reasoning("thinking")}, false, true, false, false},
      {"a start alone is no output", {done(), started()}, false, false, false, false},
      {"only subagent lines leave the tail empty", {done(), subagent()}, false, false, false, true},
      {"nothing after the last done", {text("old"), done()}, false, false, false, true},
      {"the newest done is passed over", {done(), text("cut"), done()}, true, true, false, false},
      {"the turn before the passed done is not read",
       {text("older"), done(), done()},
       true,
       false,
       false,
       true},
      {"an open question", {done(), asked("q1")}, false, true, true, false},
      {"an answered question", {done(), asked("q1"), answered("q1")}, false, true, false, false},
      {"another question answered",
       {done(), asked("q1"), answered("q2")},
       false,
       true,
       true,
       false},
      {"a question of the turn before",
       {asked("q1"), done(), text("x")},
       false,
       true,
       false,
       false},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one case's lines from becoming the older turn of the
    // next, since all of them use the same chat id.
    harness::testing::TempDir dir;
    RunJournal journal(dir.path());
    // append answers 0 for a line it could not write, so a failed setup stops the test here
    // instead of showing up as a wrong flag.
    for (const auto& e : c.events) ASSERT_GT(journal.append("chat.1", e), 0u) << c.name;
    auto tail = scan_last_turn(dir.path(), "chat.1", c.pass_newest_done);
    EXPECT_TRUE(tail.read) << c.name;
    EXPECT_EQ(tail.output, c.output) << c.name;
    EXPECT_EQ(tail.unanswered, c.unanswered) << c.name;
    EXPECT_EQ(tail.empty, c.empty) << c.name;
  }
}

// `empty` must be false as well as `read`: a caller looking at `empty` alone must not take a
// missing journal for a turn that did nothing.
TEST(TurnScan, AMissingJournalIsNoTailAndNoCandidate) {
  harness::testing::TempDir dir;
  auto tail = scan_last_turn(dir.path(), "nobody", false);
  EXPECT_FALSE(tail.read);
  EXPECT_FALSE(tail.empty);
  EXPECT_FALSE(newest_event(dir.path(), "nobody"));
  EXPECT_FALSE(newest_done(dir.path(), "nobody"));
}

TEST(TurnScan, ChatIdsComeFromTheJournalNamesNotTheirStems) {
  harness::testing::TempDir dir;
  RunJournal journal(dir.path());
  // Two ids that a lossy stem would merge, and one that is its own stem.
  for (const char* id : {"a.b", "a_b", "plain-id"}) ASSERT_GT(journal.append(id, done()), 0u);
  // This file has the right extension but a name that no chat id makes; the next has a name of the
  // right form but another extension. Both must be left out.
  std::ofstream(dir.path() / "not a stem!.jsonl") << "{}\n";
  std::ofstream(dir.path() / "a_2eb.shutdown") << "1";
  auto chats = list_journal_chats(dir.path());
  ASSERT_TRUE(chats.has_value());
  // Byte order: "." sorts before "_", and "a" before "p".
  EXPECT_EQ(*chats, (std::vector<std::string>{"a.b", "a_b", "plain-id"}));
  // A missing folder is an error, not an empty list.
  EXPECT_FALSE(list_journal_chats(dir.path() / "missing").has_value());
}

TEST(TurnScan, NewestEventAndNewestDone) {
  harness::testing::TempDir dir;
  RunJournal journal(dir.path());
  journal.append("c", AgentEvent{ev::Done{harness::DoneStatus::Interrupted, std::nullopt,
                                          "Run interrupted by engine shutdown", std::nullopt}});
  // The two appended lines take numbers 1 and 2. The journal still holds the file open and does
  // not see the torn bytes added next, so a further append here would join on to them.
  journal.append("c", text("after"));
  // A torn last line is passed over to the line before it.
  std::ofstream(journal_path(dir.path(), "c"), std::ios::app) << "{\"seq\":3,\"ev";
  auto newest = newest_event(dir.path(), "c");
  ASSERT_TRUE(newest.has_value());
  EXPECT_TRUE(std::holds_alternative<ev::TextDelta>(newest->value));
  auto last_done = newest_done(dir.path(), "c");
  ASSERT_TRUE(last_done.has_value());
  EXPECT_EQ(last_done->status, harness::DoneStatus::Interrupted);
  EXPECT_EQ(last_done->error, "Run interrupted by engine shutdown");
}

}  // namespace
}  // namespace rovedizi::run_journal
