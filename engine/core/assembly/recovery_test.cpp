// The start-up recovery of cut-off runs over a real DocHost (docs.sqlite3 in a temp folder), real
// journal files and marker files, a registry replica and the sessions engine with the real mock
// agent. The clock is injected.
#include "engine/core/assembly/recovery.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/journal/start_marker.h"
#include "engine/chats/journal/turn_scan.h"
#include "engine/chats/sessions/auto_resume.h"
#include "engine/chats/sessions/testing/engine_on_host.h"
#include "harness/testing/fake_harness.h"
#include "store/testing/temp_store.h"
#include "util/read_file.h"
#include "util/time.h"

namespace rovedizi::engine {
namespace {

namespace ev = harness::event;
using chat_doc::EntryStatus;
using chat_doc::MessagePart;

// A fixed clock value, handed to the recovery and used to place cut-offs before it. Journal files
// still get their modification times from the system clock, so a test that depends on a file being
// recently written has to pass the real time instead.
constexpr std::int64_t kRecoveryNow = 1'900'000'000'000;
// The recent window, kRecentMs, is 12 of these (43'200'000 ms), so the tests use 11 hours for a
// recent cut-off and 13 hours for a stale one.
constexpr std::int64_t kHour = 3'600'000;

// Each row starts from inputs that give Resume and changes only what it names. Rows that set two
// fields pin the order of the rules: a stop is looked at before an open question, and an open
// question before the cap.
TEST(Pickup, FirstMatchingRuleDecides) {
  PickupInputs base;
  base.has_request = base.has_run_config = base.recent = true;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(PickupInputs&);
    Pickup expected;
  };
  // The cap is an exclusive bound: with kMaxAutoResumes at 3, attempts 2 passes `2 < 3` and
  // resumes, while 3 fails it and is Exhausted. An empty tail skips only together with a crash, so
  // the row that sets empty_tail alone still resumes.
  const Case cases[] = {
      {"a plain cut-off turn", [](PickupInputs&) {}, Pickup::Resume},
      {"no request", [](PickupInputs& i) { i.has_request = false; }, Pickup::Skip},
      {"not recent", [](PickupInputs& i) { i.recent = false; }, Pickup::Skip},
      {"no run configuration", [](PickupInputs& i) { i.has_run_config = false; }, Pickup::Skip},
      {"stopped by the user", [](PickupInputs& i) { i.stopped = true; }, Pickup::Skip},
      {"stopped while waiting", [](PickupInputs& i) { i.stopped = i.waiting = true; },
       Pickup::Skip},
      {"a crash before any event", [](PickupInputs& i) { i.crashed = i.empty_tail = true; },
       Pickup::Skip},
      {"an empty tail after an orderly stop", [](PickupInputs& i) { i.empty_tail = true; },
       Pickup::Resume},
      {"a slash command", [](PickupInputs& i) { i.slash_command = true; }, Pickup::Skip},
      {"waiting for an answer", [](PickupInputs& i) { i.waiting = true; }, Pickup::AwaitingAnswer},
      {"waiting beats the cap", [](PickupInputs& i) { i.waiting = true, i.attempts = 9; },
       Pickup::AwaitingAnswer},
      {"two resumes so far", [](PickupInputs& i) { i.attempts = 2; }, Pickup::Resume},
      {"three resumes so far", [](PickupInputs& i) { i.attempts = 3; }, Pickup::Exhausted},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so one row's change does not carry over into the next.
    PickupInputs in = base;
    c.change(in);
    EXPECT_EQ(decide_pickup(in), c.expected) << c.name;
  }
  // One note is compared with its constant, the other with the literal text, so a change to the
  // wording of kSkipNote shows up here.
  EXPECT_EQ(pickup_note(Pickup::Exhausted), kExhaustedNote);
  EXPECT_EQ(pickup_note(Pickup::Skip), "Run interrupted by engine restart");
}

// Builds the on-disk state an engine leaves when it dies or is stopped, then runs the recovery
// over it. A chat's transcript, journal and markers are set up separately, so a test can make them
// disagree in just the way it needs.
class RecoveryTest : public sessions::testing::SessionsFixture {
 protected:
  // The engine is built here without arguments; a test that needs its own agent families shuts
  // this one down and calls build again.
  void SetUp() override {
    SessionsFixture::SetUp();
    build();
  }

  // A transcript cut off mid-turn: the user's request and this device's streaming answer, by
  // default half a sentence.
  void cut_off_transcript(const std::string& chat_id, std::int64_t at, const std::string& request,
                          std::vector<MessagePart> answer = {
                              MessagePart{MessagePart::Text{"t0", "half an answer"}}}) {
    auto entry = open(chat_id);
    chat_doc::SessionMessageEntry user;
    // The ids are the same in every chat: the request is "m1" at index 0 and the reply "a1" at
    // index 1. Start markers, the note id "a1-recovery" and the checks on m[1] rely on this.
    user.id = "m1";
    user.role = chat_doc::EntryRole::User;
    user.status = EntryStatus::Complete;
    // Without a shutdown time, the recovery takes the cut-off time from the streaming reply, or
    // from a last message that is the user's. Both entries get `at`, so it decides whether a
    // crashed turn counts as recent.
    user.created_at = at;
    user.device_id = "device-a";
    user.parts.push_back(MessagePart{MessagePart::Text{"t0", request}});
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with an
    // incomplete transcript.
    ASSERT_TRUE(chat_doc::schema::append_message(*entry->doc, user));
    // The device id has to be the engine's own: close_transcript and close_finished_reply pass
    // over assistant entries of other devices.
    auto streaming = chat_doc::schema::begin_streaming_entry(*entry->doc, "a1", "device-a", at);
    ASSERT_TRUE(streaming);
    // The entry is never finished, so it keeps the Streaming status that the recovery looks for.
    ASSERT_TRUE(chat_doc::schema::sync_streaming_parts(*streaming, answer));
  }

  // Reads the document again at each call, so the result shows what the recovery wrote. A failed
  // read throws from value().
  std::vector<chat_doc::SessionMessageEntry> messages(const std::string& chat_id) {
    return chat_doc::schema::read_messages(*open(chat_id)->doc).value();
  }

  // Returns the number of settled chats. An error is recorded as a test failure and becomes 0, so
  // a test that expects the error calls resume_interrupted_runs itself. Replies closed after their
  // Done line and dropped start markers are not in the count.
  std::size_t recover(std::int64_t now = kRecoveryNow) {
    // The clock stands still: the search for candidates and the settling of each chat see the same
    // `now`.
    auto result = run(resume_interrupted_runs(*engine_, journals_, [now] { return now; }));
    EXPECT_TRUE(result.has_value());
    return result.value_or(0);
  }
};

TEST_F(RecoveryTest, ADamagedChatIsRebuiltEmptyAndSettledWithTheOthers) {
  // "bad": its turn was cut off by a shutdown and stopped by the user, but its document (one
  // kept on this device only, which no room can rebuild) is damaged: it opens again empty, its
  // bytes kept beside the store. "good": crashed mid-turn with output, no run configuration.
  ASSERT_TRUE(
      store_->save_snapshot_with_cursor("bad", store::testing::bytes("not a snapshot"), 0, 1));
  // A shutdown marker counts only over a Done that is Interrupted and carries exactly this error.
  // With another status or text, find_candidates would remove the marker and leave the chat out.
  journal_->append("bad",
                   harness::AgentEvent{ev::Done{harness::DoneStatus::Interrupted, std::nullopt,
                                                std::string(kShutdownCutOff), std::nullopt}});
  run_journal::write_shutdown_marker(journals_, "bad", kRecoveryNow - kHour);
  run_journal::write_stop_marker(journals_, "bad");
  cut_off_transcript("good", kRecoveryNow - kHour, "hello");
  // A journal whose newest event is not a Done is what marks the turn as crashed; no marker is
  // needed.
  journal_->append("good", harness::AgentEvent{ev::TextDelta{"half an answer"}});

  // "bad" opens with no messages, so there is no request to resume and no entry to close. It still
  // counts as settled, and its markers are removed.
  EXPECT_EQ(recover(), 2u);
  EXPECT_FALSE(std::filesystem::exists(run_journal::shutdown_marker_path(journals_, "bad")));
  EXPECT_FALSE(run_journal::has_stopped_marker(journals_, "bad"));
  EXPECT_TRUE(messages("bad").empty());

  // A crashed turn has no Done of its own, so the recovery appends one, with the note as its
  // error.
  auto done = run_journal::newest_done(journals_, "good");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, harness::DoneStatus::Interrupted);
  EXPECT_EQ(done->error, "Run interrupted by engine restart");
  auto m = messages("good");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].status, EntryStatus::Aborted);
  // The half answer stays as the first part and the note is appended after it.
  ASSERT_EQ(m[1].parts.size(), 2u);
  const auto* note = std::get_if<MessagePart::Error>(&m[1].parts[1].value);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->id, "a1-recovery");
  EXPECT_EQ(note->message, "Run interrupted by engine restart");
  EXPECT_EQ(engine_->status_row("good")->status, registry::SessionStatus::Idle);
  // Settled chats are not found again.
  EXPECT_EQ(recover(), 0u);
}

TEST_F(RecoveryTest, AnAbortedReplyGetsNoDurationOfTheTimeTheEngineWasDown) {
  // 11 hours is still inside the window. end_streaming_entry clears the start time before
  // finishing the entry, so this gap does not end up as the reply's duration.
  cut_off_transcript("down", kRecoveryNow - 11 * kHour, "hello");
  journal_->append("down", harness::AgentEvent{ev::TextDelta{"half an answer"}});
  EXPECT_EQ(recover(), 1u);
  auto m = messages("down");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].status, EntryStatus::Aborted);
  EXPECT_EQ(m[1].duration_ms, std::nullopt);
}

TEST_F(RecoveryTest, WhatIsNotACutOffTurnIsLeftAsItIs) {
  // An empty folder settles nothing.
  EXPECT_EQ(recover(), 0u);
  // A journal that ends in its turn's Done, without a marker.
  const harness::AgentEvent completed{
      ev::Done{harness::DoneStatus::Completed, std::nullopt, std::nullopt, std::nullopt}};
  journal_->append("ended", harness::AgentEvent{ev::TextDelta{"an answer"}});
  journal_->append("ended", completed);
  // A shutdown marker over a turn that completed: the marker goes, nothing else happens.
  journal_->append("marked", harness::AgentEvent{ev::TextDelta{"an answer"}});
  journal_->append("marked", completed);
  // The newest Done under this marker is Completed, so the marker is taken as out of date:
  // find_candidates removes it, and the chat does not become a candidate.
  run_journal::write_shutdown_marker(journals_, "marked", kRecoveryNow - 60'000);
  EXPECT_EQ(recover(), 0u);
  EXPECT_FALSE(std::filesystem::exists(run_journal::shutdown_marker_path(journals_, "marked")));
  // An Interrupted Done here would mean the recovery had closed a turn that had already ended.
  for (const char* chat : {"ended", "marked"}) {
    EXPECT_EQ(run_journal::newest_done(journals_, chat)->status, harness::DoneStatus::Completed)
        << chat;
  }
}

TEST_F(RecoveryTest, AQuestionLeftOpenOrACrashedTurnThatDidNothingIsNotResumed) {
  struct Case {
    const char* name;
    std::vector<harness::AgentEvent> tail;
    std::string_view note;
  };
  // In the first row q0 is resolved but q1 is not, so the turn still waits for the user. In the
  // second the only line belongs to a sub-agent, so the turn's own tail counts as empty, which
  // after a crash means Skip.
  const Case cases[] = {
      {"a question nobody answered",
       {harness::AgentEvent{ev::InputResolved{"q0"}},
        harness::AgentEvent{ev::InputRequested{"q1", {}}}},
       kAwaitingAnswerNote},
      {"a crash with nothing but a sub-agent line",
       {harness::AgentEvent{
           ev::Subagent{"tool-1", std::make_shared<const harness::AgentEvent>(
                                      harness::AgentEvent{ev::TextDelta{"inner"}})}}},
       kSkipNote},
  };
  // Each recovery scans the whole folder, so every row needs its own chat. A count of 1 in the
  // second row also shows that the chat of the first is not found again.
  int n = 0;
  for (const auto& c : cases) {
    const std::string chat = "tail-" + std::to_string(n++);
    create_chat(chat);
    cut_off_transcript(chat, kRecoveryNow - 60'000, "hello");
    // Ends an earlier turn, so that the lines appended next form the tail of a new, unfinished
    // one.
    journal_->append(chat, harness::AgentEvent{ev::Done{harness::DoneStatus::Completed,
                                                        std::nullopt, std::nullopt, std::nullopt}});
    for (const auto& event : c.tail) journal_->append(chat, event);
    EXPECT_EQ(recover(), 1u) << c.name;
    auto done = run_journal::newest_done(journals_, chat);
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(done->error, std::string(c.note)) << c.name;
    // The resume ledger is written only when a run is resumed.
    EXPECT_FALSE(std::filesystem::exists(run_journal::resume_marker_path(journals_, chat)))
        << c.name;
    EXPECT_FALSE(engine_->live_session(chat)) << c.name;
  }
}

TEST_F(RecoveryTest, WithoutADocumentHostTheRecoveryFailsOnItsFirstCandidate) {
  // The host is looked up only when a candidate is settled, so an empty folder passes without one.
  // With one candidate, settle_chat fails before it changes the transcript or the journal, and the
  // error ends the whole recovery.
  engine_->wire_doc_host(nullptr);
  EXPECT_EQ(recover(), 0u);  // nothing to settle, nothing needed
  journal_->append("cut", harness::AgentEvent{ev::TextDelta{"half an answer"}});
  auto result = run(resume_interrupted_runs(*engine_, journals_, [] { return kRecoveryNow; }));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_string(result.error()), "doc host not wired into sessions engine");
  // Puts the fixture's host back before the test ends.
  engine_->wire_doc_host(host_.get());
}

// The ledger file holds a count and the time of the last resume, separated by a space. Each row
// gives its content before the recovery, the note the user sees, and its content afterwards.
TEST_F(RecoveryTest, TheLedgerCapsResumesWithinTwelveHours) {
  struct Case {
    const char* name;
    std::optional<std::string> ledger;
    std::string_view note;
    std::optional<std::string> ledger_after;
  };
  const std::string two_hours_ago = std::to_string(kRecoveryNow - 2 * kHour);
  // Three resumes two hours ago reach the cap, and the file stays as it was. Seven resumes
  // thirteen hours ago lie outside the window and read as 0, so 1 is written. For "2 soon" the
  // count is kept although the time is unreadable: 2 is below 3, so the run resumes and 3 is
  // written with the current time.
  const Case cases[] = {
      {"no ledger", std::nullopt, kResumingNote, "1 " + std::to_string(kRecoveryNow)},
      {"three resumes two hours ago", "3 " + two_hours_ago, kExhaustedNote, "3 " + two_hours_ago},
      {"seven resumes thirteen hours ago", "7 " + std::to_string(kRecoveryNow - 13 * kHour),
       kResumingNote, "1 " + std::to_string(kRecoveryNow)},
      {"two resumes and a time that is no number", "2 soon", kResumingNote,
       "3 " + std::to_string(kRecoveryNow)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string chat = "chat-" + std::to_string(n++);
    create_chat(chat);
    cut_off_transcript(chat, kRecoveryNow - 10 * 60'000, "hello");
    journal_->append(chat, harness::AgentEvent{ev::TextDelta{"half an answer"}});
    journal_->append(chat,
                     harness::AgentEvent{ev::Done{harness::DoneStatus::Interrupted, std::nullopt,
                                                  std::string(kShutdownCutOff), std::nullopt}});
    run_journal::write_shutdown_marker(journals_, chat, kRecoveryNow - 10 * 60'000);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the recovery reads it.
    if (c.ledger) std::ofstream(run_journal::resume_marker_path(journals_, chat)) << *c.ledger;
    EXPECT_EQ(recover(), 1u) << c.name;
    // Checked before run_until lets the resumed turn finish, because that turn's own Completed
    // line then becomes the newest Done.
    EXPECT_EQ(util::read_file(run_journal::resume_marker_path(journals_, chat)).value_or(""),
              c.ledger_after.value_or(""))
        << c.name;
    // An orderly stop already ended the journal: no line of the recovery's own.
    auto done = run_journal::newest_done(journals_, chat);
    EXPECT_EQ(done->error, std::string(kShutdownCutOff)) << c.name;
    auto m = messages(chat);
    ASSERT_EQ(m.size(), 2u) << c.name;
    const auto* note = std::get_if<MessagePart::Error>(&m[1].parts.back().value);
    ASSERT_NE(note, nullptr) << c.name;
    EXPECT_EQ(note->message, c.note) << c.name;
    EXPECT_FALSE(std::filesystem::exists(run_journal::shutdown_marker_path(journals_, chat)));
    // Waiting for the end keeps this turn from running on into the next row. The shutdown's Done
    // is Interrupted, so it cannot be mistaken for the resumed turn's Completed one.
    if (c.note == kResumingNote) {
      // The resumed turn runs on the mock to its end.
      EXPECT_TRUE(run_until([&] {
        auto last = run_journal::newest_done(journals_, chat);
        return last && last->status == harness::DoneStatus::Completed;
      })) << c.name;
    }
  }
}

// A cut-off turn the agent had begun to answer (text, or only an error) is sent again as the
// continuation only when its provider session is resumed; a fresh provider session, or an answer
// with nothing in it, is sent the user's message itself.
TEST_F(RecoveryTest, TheContinuationGoesOnlyToTheProviderSessionThatIsResumed) {
  // Replaces the mock agent so that the prompt and provider session of each started run can be
  // inspected.
  auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
  fake->first_turn = {harness::AgentEvent{ev::TextDelta{"done now"}},
                      harness::AgentEvent{ev::Done{harness::DoneStatus::Completed, std::nullopt,
                                                   std::nullopt, std::nullopt}}};
  std::vector<harness::RegistryFamily> families;
  families.push_back({proto::HarnessKind::Mock, fake, std::nullopt});
  // The engine made by SetUp is shut down before build replaces it with one that uses the fake.
  run(engine_->shutdown());
  build(std::move(families));
  struct Case {
    const char* name;
    std::optional<std::string> provider_session;  // in the journal before the cut
    std::vector<MessagePart> answer;              // what the cut-off answer holds
    bool continuation;
  };
  const MessagePart half{MessagePart::Text{"t0", "half an answer"}};
  // The journal holds output in every row, so the differences come from elsewhere. The second row
  // has no provider session that knows the half answer; the last two have one, but their
  // transcript holds no answer text to continue.
  const Case cases[] = {
      {"a provider session to resume", "prov-1", {half}, true},
      {"no provider session", std::nullopt, {half}, false},
      {"an answer that is only an error",
       "prov-2",
       {MessagePart{MessagePart::Error{"e0", "tool failed"}}},
       false},
      {"an answer of blank text", "prov-3", {MessagePart{MessagePart::Text{"t0", " \n"}}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "cont-" + std::to_string(n++);
    create_chat(chat);
    cut_off_transcript(chat, kRecoveryNow - 60'000, "please fix the build", c.answer);
    // The recovery takes the provider session id and its working directory from this journal line.
    if (c.provider_session) {
      journal_->append(
          chat,
          harness::AgentEvent{ev::SessionStarted{
              proto::HarnessKind::Mock, "m", {}, dir_.path().string(), *c.provider_session, "a1"}});
    }
    journal_->append(chat, harness::AgentEvent{ev::TextDelta{"half an answer"}});
    // The journal ends in a TextDelta, so the chat is already a candidate as a crash and this
    // marker's time is not used; settling the chat still removes the marker.
    run_journal::write_shutdown_marker(journals_, chat, kRecoveryNow - 60'000);
    // The fake is shared by all rows, so the count before the recovery is kept to show that
    // exactly one run was added.
    const std::size_t runs = fake->started.size();
    EXPECT_EQ(recover(), 1u);
    ASSERT_TRUE(run_until([&] {
      auto last = run_journal::newest_done(journals_, chat);
      return last && last->status == harness::DoneStatus::Completed;
    }));
    ASSERT_EQ(fake->started.size(), runs + 1);
    const harness::RunConfig& sent = fake->started.back();
    // Without a provider session in the journal both sides are empty: the run starts a fresh one.
    EXPECT_EQ(sent.resume_session, c.provider_session);
    if (c.continuation) {
      EXPECT_EQ(sent.prompt, sessions::continuation_prompt("please fix the build"));
    } else {
      EXPECT_EQ(sent.prompt, "please fix the build");
    }
  }
}

TEST_F(RecoveryTest, AStoppedOrStaleOrCommandTurnIsNotResumed) {
  struct Case {
    const char* name;
    std::string request;
    std::int64_t cut_off_at;
    bool stopped;
  };
  // Each row has one reason for Skip. The stale one has no shutdown marker, so its 13 hours are
  // measured from the streaming reply.
  const Case cases[] = {
      {"stopped by the user", "hello", kRecoveryNow - 60'000, true},
      {"cut off thirteen hours ago", "hello", kRecoveryNow - 13 * kHour, false},
      {"a slash command", "/compact", kRecoveryNow - 60'000, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string chat = "skip-" + std::to_string(n++);
    // The chat is created so that a missing run configuration is not what prevents the resume.
    create_chat(chat);
    cut_off_transcript(chat, c.cut_off_at, c.request);
    journal_->append(chat, harness::AgentEvent{ev::TextDelta{"half an answer"}});
    if (c.stopped) run_journal::write_stop_marker(journals_, chat);
    // Not resuming still counts as settling: the turn is closed and its markers are cleared.
    EXPECT_EQ(recover(), 1u) << c.name;
    auto done = run_journal::newest_done(journals_, chat);
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(done->error, "Run interrupted by engine restart") << c.name;
    // The stop applied to the turn just settled; left in place, it would also keep a later cut-off
    // turn from being resumed.
    EXPECT_FALSE(run_journal::has_stopped_marker(journals_, chat)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(run_journal::resume_marker_path(journals_, chat)));
    EXPECT_FALSE(engine_->live_session(chat)) << c.name;
  }
}

TEST_F(RecoveryTest, ATurnHandedOverBeforeItsFirstJournalLineIsResumedOnlyWhenStoredUnanswered) {
  struct Case {
    const char* name;
    bool user_entry;  // the turn's user entry was stored
    bool answered;    // a complete reply follows it
    bool resumed;
  };
  // Only the first row has a stored request with no reply after it. In the second the start marker
  // names an entry the transcript lacks, and in the third an assistant entry follows the request.
  const Case cases[] = {
      {"stored and unanswered", true, false, true},
      {"still in the queue", false, false, false},
      {"already answered", true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string chat = "started-" + std::to_string(n++);
    create_chat(chat);
    const std::int64_t at = util::now_unix_ms() - 60'000;
    if (c.answered) {
      cut_off_transcript(chat, at, "hello");
      auto entry = open(chat);
      std::vector<MessagePart> parts{MessagePart{MessagePart::Text{"t0", "an answer"}}};
      // Index 1 is the reply "a1", after the request at 0. Finishing it as Complete turns the
      // cut-off transcript into an answered one.
      auto streaming = chat_doc::schema::reopen_streaming_entry(*entry->doc, 1, parts);
      ASSERT_TRUE(chat_doc::schema::finish_entry(std::move(streaming), parts,
                                                 chat_doc::schema::EntryOutcome::Complete));
    } else if (c.user_entry) {
      // The request alone, with no reply begun: the cut-off time then comes from this last
      // message, because it is the user's.
      chat_doc::SessionMessageEntry user;
      user.id = "m1";
      user.role = chat_doc::EntryRole::User;
      user.created_at = at;
      user.device_id = "device-a";
      user.parts.push_back(MessagePart{MessagePart::Text{"t0", "hello"}});
      ASSERT_TRUE(chat_doc::schema::append_message(*open(chat)->doc, user));
    }
    // The marker is the only trace of the turn, as no journal line is written. The tail is empty
    // and the turn counts as crashed, which would normally mean Skip; a stored, unanswered request
    // lifts that rule.
    ASSERT_TRUE(run_journal::write_start_marker(journals_, chat, "m1"));
    // A chat whose start marker is merely dropped is not counted, but its marker is removed as in
    // the resumed case.
    EXPECT_EQ(recover(util::now_unix_ms()), c.resumed ? 1u : 0u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(run_journal::start_marker_path(journals_, chat)))
        << c.name;
    if (c.resumed) {
      EXPECT_TRUE(run_until([&] {
        auto last = run_journal::newest_done(journals_, chat);
        return last && last->status == harness::DoneStatus::Completed;
      })) << c.name;
      // The resumed run has to answer the stored entry "m1", not add the same request a second
      // time.
      std::size_t users = 0;
      for (const auto& m : messages(chat)) users += m.role == chat_doc::EntryRole::User;
      EXPECT_EQ(users, 1u) << c.name;
    } else {
      // The dropped chats are left before the step that appends an Interrupted Done, so their
      // journal stays empty.
      EXPECT_FALSE(run_journal::newest_event(journals_, chat).has_value()) << c.name;
    }
  }
}

// A sub-agent the cut-off turn left running is marked failed, whether or not its tool call had
// its result; a sub-agent that had finished keeps its word, and a plain tool gets none.
TEST_F(RecoveryTest, OnlySubagentsLeftRunningAreMarkedFailed) {
  using chat_doc::SubagentStatus;
  struct Row {
    const char* id;
    bool agent;
    bool resolved;
    std::optional<SubagentStatus> before, after;
  };
  // The first two rows differ only in `resolved`, which shows that the sub-agent's status alone
  // decides. "shell" has no such status and must not gain one.
  const Row rows[] = {
      {"answered", true, true, SubagentStatus::Running, SubagentStatus::Failed},
      {"open", true, false, SubagentStatus::Running, SubagentStatus::Failed},
      {"finished", true, false, SubagentStatus::Done, SubagentStatus::Done},
      {"shell", false, false, std::nullopt, std::nullopt},
  };
  std::vector<MessagePart> answer;
  for (const auto& row : rows) {
    MessagePart::Tool part;
    part.id = row.id;
    if (row.agent) {
      // A sub-agent appears in the transcript as an MCP tool call, an ordinary command as an Exec
      // call.
      part.call.value = chat_doc::ToolCall::Mcp{"rovedizi", "Agent", std::nullopt};
    } else {
      part.call.value = chat_doc::ToolCall::Exec{"make"};
    }
    part.resolved = row.resolved;
    part.subagent_status = row.before;
    answer.push_back(MessagePart{std::move(part)});
  }
  cut_off_transcript("agents", kRecoveryNow - 60'000, "hello", answer);
  journal_->append("agents", harness::AgentEvent{ev::TextDelta{"half an answer"}});
  EXPECT_EQ(recover(), 1u);
  auto m = messages("agents");
  ASSERT_EQ(m.size(), 2u);
  ASSERT_EQ(m[1].parts.size(), std::size(rows) + 1);  // and the recovery note
  // The parts keep their order and the note comes last, so part i belongs to row i.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto* part = std::get_if<MessagePart::Tool>(&m[1].parts[i].value);
    ASSERT_NE(part, nullptr) << rows[i].id;
    EXPECT_EQ(part->subagent_status, rows[i].after) << rows[i].id;
  }
}

TEST_F(RecoveryTest, AReplyLeftStreamingAfterItsDoneLineIsClosed) {
  create_chat("finished");
  // The real clock is needed here: a chat with a finished journal is considered only if the file's
  // modification time lies within 12 hours of the recovery's `now`.
  cut_off_transcript("finished", util::now_unix_ms() - 60'000, "hello");
  journal_->append("finished", harness::AgentEvent{ev::TextDelta{"half an answer"}});
  journal_->append("finished",
                   harness::AgentEvent{ev::Done{harness::DoneStatus::Completed, std::nullopt,
                                                std::nullopt, std::nullopt}});
  // The journal ends in a Done and there is no marker, so the chat is not a cut-off run. Its reply
  // is closed in a separate pass that does not add to the count.
  EXPECT_EQ(recover(util::now_unix_ms()), 0u);
  auto m = messages("finished");
  ASSERT_EQ(m.size(), 2u);
  // The turn did end, so the reply becomes Complete, not Aborted as a cut-off one would.
  EXPECT_EQ(m[1].status, EntryStatus::Complete);
  // Nothing was resumed: the journal still ends in the turn's own done line.
  EXPECT_EQ(run_journal::newest_done(journals_, "finished")->status,
            harness::DoneStatus::Completed);
}

}  // namespace
}  // namespace rovedizi::engine
