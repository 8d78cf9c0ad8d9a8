// Usage-limit waits of the sessions engine: a turn stopped by its provider's limit waits for the
// reset and is sent again, with the real mock agent over a real DocHost and run journal.

#include "engine/chats/sessions/sessions_engine.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/sessions/limit_resume_task.h"
#include "engine/chats/sessions/run_task.h"
#include "engine/chats/sessions/session_activity.h"
#include "engine/chats/sessions/testing/sessions_fixture.h"
#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "util/cancel_token.h"
#include "util/notifier.h"
#include "util/testing/log_capture.h"
#include "util/testing/run_until_idle.h"

namespace rovedizi::sessions {
namespace {

using chat_doc::MessagePart;
using registry::SessionStatus;
using testing::last_assistant;
using testing::part_kinds;
using testing::SessionsTest;

class LimitResumeTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    limits_ =
        std::make_shared<LimitResumes>(io_.get_executor(), dir_.path() / "limit-resumes.json");
  }
  void TearDown() override {
    loops_.cancel();
    run_until([&] { return loops_.size() == 0; });
    SessionsTest::TearDown();
  }
  // A chat whose first turn stopped at the mock's usage limit, reset an hour ahead: its wait
  // shown and the chat idle again. The mock's later turns answer.
  void hit_the_limit(const std::string& chat, const std::string& text) {
    (*env_)["ROVEDIZI_MOCK_ERROR"] = "1";
    (*env_)["ROVEDIZI_MOCK_LIMIT_RESET_MS"] = "3600000";
    build();
    create_chat(chat);
    queue(chat, text);
    ASSERT_TRUE(run_until([&] { return row_wait(chat).has_value() && idle_after_turn(chat); }));
    env_->erase("ROVEDIZI_MOCK_ERROR");
  }
  // The watching task on the engine's own status rows, on the test's clock.
  void start_loop() {
    LimitTaskOptions options;
    // The task reads the clock once per wake: the count says it has taken one.
    options.now = [clock = clock_, reads = clock_reads_] {
      ++*reads;
      return *clock;
    };
    loops_.spawn(run_limit_resume(*engine_, engine_->status_rows(), options), "limit resume");
  }
  // One wake of the task at `at`, returning once the task has taken it: the task reads the
  // clock once a wake and goes on from there to its next wait within one step of the loop, so
  // what the wake decides is decided by then (a resend marks its record as resuming before it
  // waits for anything).
  void wake_at(LimitTime at) {
    const std::size_t before = *clock_reads_;
    *clock_ = at;
    limits_->nudge();
    EXPECT_TRUE(run_until([&] { return *clock_reads_ > before; })) << "the wake was not taken";
  }
  // The engine over a codex stand-in whose first turn is `turn`, with chat "c1" sent "go".
  std::shared_ptr<harness::testing::FakeHarness> codex_turn(std::vector<harness::AgentEvent> turn) {
    auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
    fake->family = proto::HarnessKind::Codex;
    fake->first_turn = std::move(turn);
    std::vector<harness::RegistryFamily> families;
    families.push_back({proto::HarnessKind::Codex, fake, std::nullopt});
    build(std::move(families));
    create_chat("c1", proto::HarnessKind::Codex);
    queue("c1", "go");
    return fake;
  }
  void set_resume_pref(const std::string& chat_id, bool on) {
    std::lock_guard lock(shared_->mutex);
    registry::FieldMap set;
    set["on"] = on;
    registry::write_field(shared_->replica, "preferences", "limitResume:" + chat_id,
                          registry::OpKind::Upsert, std::move(set));
  }
  std::optional<registry::LimitWait> row_wait(const std::string& chat_id) {
    auto r = row(chat_id);
    if (!r || !r->last_turn_outcome) return std::nullopt;
    return r->last_turn_outcome->limit;
  }
  std::size_t user_turns(const std::string& chat_id) {
    std::size_t n = 0;
    for (const auto& m : transcript(chat_id)) n += m.role == chat_doc::EntryRole::User ? 1 : 0;
    return n;
  }
  std::size_t assistant_turns(const std::string& chat_id) {
    std::size_t n = 0;
    for (const auto& m : transcript(chat_id)) n += m.role == chat_doc::EntryRole::Assistant ? 1 : 0;
    return n;
  }

  std::shared_ptr<LimitTime> clock_ = std::make_shared<LimitTime>(std::chrono::system_clock::now());
  std::shared_ptr<std::size_t> clock_reads_ = std::make_shared<std::size_t>(0);
  util::TaskTracker loops_{io_.get_executor()};
};

// The mock's usage-limit section with a reset time an hour ahead: the row shows the wait, the
// file keeps it, and once the clock passes the reset the turn runs again by itself, only in
// the chat whose limit-resume setting is on.
TEST_F(LimitResumeTest, MockLimitStopShowsTheWaitAndResumesAfterTheResetWhenAllowed) {
  (*env_)["ROVEDIZI_MOCK_ERROR"] = "1";
  (*env_)["ROVEDIZI_MOCK_LIMIT_RESET_MS"] = "3600000";
  build();
  create_chat("on");
  create_chat("off");
  set_resume_pref("off", false);
  const std::string on_message = queue("on", "write the report");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("on"); }));
  ASSERT_TRUE(run_until([&] { return row_wait("on").has_value(); }));
  EXPECT_EQ(row_wait("on")->state, registry::LimitWaitState::Waiting);
  ASSERT_TRUE(row_wait("on")->resets_at.has_value());
  const LimitTime reset = *row_wait("on")->resets_at;
  EXPECT_GT(reset, std::chrono::system_clock::now() + std::chrono::minutes(59));
  queue("off", "write the report");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("off"); }));
  EXPECT_EQ(limits_->find("off"), nullptr);
  EXPECT_FALSE(row_wait("off").has_value());

  run(limits_->flush());
  auto stored = load_limit_records(dir_.path(), std::chrono::system_clock::now());
  ASSERT_EQ(stored.records.size(), 1u);
  EXPECT_EQ(stored.records.at("on").message_id, on_message);
  EXPECT_EQ(stored.records.at("on").state, LimitState::Waiting);

  // The resent turn goes through.
  env_->erase("ROVEDIZI_MOCK_ERROR");
  start_loop();
  const std::size_t turns_before = assistant_turns("on");
  // Before the reset (and during the settling hold after the first wake) nothing is resent.
  wake_at(reset - std::chrono::minutes(1));
  wake_at(reset + std::chrono::seconds(10));
  EXPECT_FALSE(limits_->find("on")->resuming_since.has_value());
  EXPECT_EQ(assistant_turns("on"), turns_before);
  // Past the reset and its 30 s margin, woken steadily: the turn runs again.
  wake_at(reset + std::chrono::seconds(35));
  ASSERT_TRUE(run_until(
      [&] { return assistant_turns("on") == turns_before + 1 && idle_after_turn("on"); }));
  EXPECT_EQ(user_turns("on"), 1u);  // the same message, not a second one
  // The completed turn ends the wait; the chat whose setting is off never ran again.
  EXPECT_EQ(limits_->find("on"), nullptr);
  EXPECT_FALSE(row_wait("on").has_value());
  EXPECT_EQ(assistant_turns("off"), 1u);
}

// A wait found for a chat the engine has no row for yet (loaded at start, say) shows on a new
// idle row, which has no working period and so no start time.
TEST_F(LimitResumeTest, AWaitOnAChatWithoutARowMakesAnIdleRowWithoutAStart) {
  build();
  create_chat("c2");
  LimitResumeRecord record;
  record.message_id = "m1";
  record.stopped_at = std::chrono::system_clock::now();
  limits_->put("c2", record);
  engine_->clear_status("c2");
  ASSERT_TRUE(row("c2"));
  EXPECT_EQ(row("c2")->status, SessionStatus::Idle);
  EXPECT_FALSE(row("c2")->started_at.has_value());
  ASSERT_TRUE(row_wait("c2").has_value());
  EXPECT_EQ(row_wait("c2")->state, registry::LimitWaitState::Waiting);
}

// The shutdown stops the task before it stops the runs: once its stop token is cancelled, a
// wait past its reset is not resent; the task ends at that wake and the wait stays stored.
TEST_F(LimitResumeTest, AStoppedTaskEndsAtItsNextWakeWithoutResending) {
  ASSERT_NO_FATAL_FAILURE(hit_the_limit("c1", "write the report"));
  ASSERT_TRUE(row_wait("c1")->resets_at.has_value());
  const LimitTime reset = *row_wait("c1")->resets_at;
  LimitTaskOptions options;
  options.now = [clock = clock_, reads = clock_reads_] {
    ++*reads;
    return *clock;
  };
  util::CancelToken stop = options.stop;
  loops_.spawn(run_limit_resume(*engine_, engine_->status_rows(), options), "limit resume");
  const std::size_t turns_before = assistant_turns("c1");
  // Two wakes before the reset end the settling hold, so the next one would resend.
  wake_at(reset - std::chrono::minutes(1));
  wake_at(reset + std::chrono::seconds(10));
  stop.cancel();
  *clock_ = reset + std::chrono::seconds(35);
  limits_->nudge();
  ASSERT_TRUE(run_until([&] { return loops_.size() == 0; }));
  EXPECT_EQ(assistant_turns("c1"), turns_before);
  EXPECT_EQ(user_turns("c1"), 1u);
  ASSERT_NE(limits_->find("c1"), nullptr);
  EXPECT_EQ(limits_->find("c1")->state, LimitState::Waiting);
}

// A resend that is due waits while the registry is not ready (its room has not synced), and
// goes out at the first wake after it is.
TEST_F(LimitResumeTest, ADueResendWaitsForTheRegistryToBeReady) {
  ASSERT_NO_FATAL_FAILURE(hit_the_limit("c1", "write the report"));
  const LimitTime reset = *row_wait("c1")->resets_at;
  auto ready = std::make_shared<bool>(false);
  auto wakes = std::make_shared<std::size_t>(0);
  LimitTaskOptions options;
  // The task reads the clock once per wake: the count says it has handled one.
  options.now = [clock = clock_, wakes] {
    ++*wakes;
    return *clock;
  };
  options.registry_ready = [ready] { return *ready; };
  loops_.spawn(run_limit_resume(*engine_, engine_->status_rows(), options), "limit resume");
  ASSERT_TRUE(run_until([&] { return *wakes > 0; }));
  const std::size_t turns_before = assistant_turns("c1");
  auto wake_handled = [&](LimitTime at) {
    const std::size_t before = *wakes;
    *clock_ = at;
    limits_->nudge();
    return run_until([&] { return *wakes > before; });
  };
  ASSERT_TRUE(wake_handled(reset - std::chrono::minutes(1)));
  ASSERT_TRUE(wake_handled(reset + std::chrono::seconds(10)));
  ASSERT_TRUE(wake_handled(reset + std::chrono::seconds(35)));
  ASSERT_NE(limits_->find("c1"), nullptr);
  EXPECT_FALSE(limits_->find("c1")->resuming_since.has_value());
  EXPECT_EQ(assistant_turns("c1"), turns_before);
  *ready = true;
  ASSERT_TRUE(wake_handled(reset + std::chrono::seconds(40)));
  ASSERT_TRUE(run_until(
      [&] { return assistant_turns("c1") == turns_before + 1 && idle_after_turn("c1"); }));
  EXPECT_EQ(user_turns("c1"), 1u);
}

// A queued message waits behind a wait that will resend by itself; a message sent into the
// chat ends the wait: the record goes and the row stops showing it.
TEST_F(LimitResumeTest, QueueWaitsBehindTheWaitAndASentMessageEndsIt) {
  ASSERT_NO_FATAL_FAILURE(hit_the_limit("c1", "first"));
  queue("c1", "queued");
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  EXPECT_EQ(user_turns("c1"), 1u);
  EXPECT_TRUE(engine_->limit_resume_holds("c1"));

  dochost::TurnRequest sent;
  sent.chat_id = "c1";
  sent.message_id = "sent-now";
  sent.prompt = "now";
  sent.config = engine_->chat_run_config("c1", "now").value();
  ASSERT_TRUE(run(engine_->start_turn(sent)).has_value());
  ASSERT_TRUE(run_until([&] {
    return limits_->find("c1") == nullptr && user_turns("c1") >= 2 && idle_after_turn("c1");
  }));
  EXPECT_FALSE(row_wait("c1").has_value());
}

// The queue goes on past a wait only when no resend of it has begun or is under way, the limit
// was known from the error text alone and the wait is not for a reset time; every other wait,
// whatever its state, holds the queue.
TEST_F(LimitResumeTest, TheQueueGoesOnOnlyPastAnIdleWaitKnownFromTheErrorText) {
  build();
  struct Row {
    const char* name;
    LimitState state;
    bool from_text;
    bool started;
    bool resuming;
    bool holds;
  };
  const Row rows[] = {
      {"text, no reset time", LimitState::NoResetTime, true, false, false, false},
      {"text, gave up", LimitState::GaveUp, true, false, false, false},
      {"text, overdue", LimitState::Overdue, true, false, false, false},
      {"text, failed", LimitState::Failed, true, false, false, false},
      {"text, waiting", LimitState::Waiting, true, false, false, true},
      {"text, resend begun", LimitState::NoResetTime, true, true, false, true},
      {"text, resend under way", LimitState::GaveUp, true, false, true, true},
      {"signal, no reset time", LimitState::NoResetTime, false, false, false, true},
      {"signal, gave up", LimitState::GaveUp, false, false, false, true},
      {"signal, overdue", LimitState::Overdue, false, false, false, true},
      {"signal, failed", LimitState::Failed, false, false, false, true},
      {"signal, waiting", LimitState::Waiting, false, false, false, true},
  };
  EXPECT_FALSE(engine_->limit_resume_holds("c1")) << "no record";
  for (const Row& row : rows) {
    LimitResumeRecord record;
    record.message_id = "m1";
    record.stopped_at = *clock_;
    record.state = row.state;
    record.from_text = row.from_text;
    record.looked_up = true;
    record.started = row.started;
    if (row.resuming) record.resuming_since = *clock_;
    limits_->put("c1", std::move(record));
    EXPECT_EQ(engine_->limit_resume_holds("c1"), row.holds) << row.name;
  }
}

// A run whose error text names a usage limit counts as limited without a reset time; the
// lookup finds none, so it waits as "noResetTime" and is never resent by itself.
TEST_F(LimitResumeTest, LimitFromTheErrorTextWaitsWithoutAResetTime) {
  auto fake =
      codex_turn({harness::AgentEvent{harness::event::Error{"You've hit your usage limit (429)"}},
                  harness::mock::done_event(harness::DoneStatus::Errored)});
  ASSERT_TRUE(run_until([&] { return row_wait("c1").has_value() && idle_after_turn("c1"); }));
  EXPECT_EQ(row_wait("c1")->state, registry::LimitWaitState::NoResetTime);
  ASSERT_NE(limits_->find("c1"), nullptr);
  EXPECT_TRUE(limits_->find("c1")->from_text);
  start_loop();
  wake_at(*clock_ + std::chrono::hours(2));
  wake_at(*clock_ + std::chrono::seconds(40));
  // The look-up is awaited within the wake.
  EXPECT_TRUE(run_until([&] { return limits_->find("c1")->looked_up; }));
  EXPECT_FALSE(limits_->find("c1")->resuming_since.has_value());
  EXPECT_EQ(fake->started.size(), 1u);
}

// An adapter's report that its program died quotes the program's stderr: a limit named there is
// no notice of the agent's, and one the agent gave before the crash is not the run's last word.
TEST_F(LimitResumeTest, AProgramsExitReportIsNeverALimit) {
  codex_turn({harness::AgentEvent{harness::event::Error{"You've hit your usage limit (429)"}},
              harness::AgentEvent{harness::event::Error{
                  "codex app-server exited unexpectedly (killed by signal 9): usage limit", true}},
              harness::mock::done_event(harness::DoneStatus::Errored)});
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  EXPECT_FALSE(row_wait("c1").has_value());
  EXPECT_EQ(limits_->find("c1"), nullptr);
}

// A resend dispatched by the task whose run never appears turns "failed" after 120 s, not at
// 120 s exactly.
TEST_F(LimitResumeTest, ResendThatNeverStartedFailsAfterTwoMinutes) {
  build();
  create_chat("c1");
  LimitResumeRecord record;
  record.message_id = "m1";
  record.harness = proto::HarnessKind::Mock;
  record.stopped_at = *clock_;
  record.resuming_since = *clock_;
  record.attempt = 7;
  limits_->put("c1", record);
  start_loop();
  wake_at(*clock_ + std::chrono::seconds(60));
  wake_at(*clock_ + std::chrono::seconds(60));  // exactly 120 s
  EXPECT_NE(limits_->find("c1")->state, LimitState::Failed);
  wake_at(*clock_ + std::chrono::seconds(1));
  EXPECT_EQ(limits_->find("c1")->state, LimitState::Failed);
  EXPECT_FALSE(limits_->find("c1")->resuming_since.has_value());
  EXPECT_EQ(row_wait("c1")->state, registry::LimitWaitState::Failed);
}

// The 12-hour bound of a wait: a reset that passed 12 hours ago exactly is still resent (with
// its log line), one that passed 12 hours and one second ago turns "overdue" and is not.
TEST_F(LimitResumeTest, AWaitTwelveHoursPastItsResetIsResentAndOneSecondLaterIsOverdue) {
  ASSERT_NO_FATAL_FAILURE(hit_the_limit("due", "first report"));
  (*env_)["ROVEDIZI_MOCK_ERROR"] = "1";
  create_chat("late");
  queue("late", "second report");
  ASSERT_TRUE(run_until([&] { return row_wait("late").has_value() && idle_after_turn("late"); }));
  env_->erase("ROVEDIZI_MOCK_ERROR");
  const LimitTime now = *clock_ + std::chrono::hours(20);
  limits_->find("due")->resets_at = now - std::chrono::hours(12);
  limits_->find("late")->resets_at = now - std::chrono::hours(12) - std::chrono::seconds(1);
  const std::size_t due_turns = assistant_turns("due");
  const std::size_t late_turns = assistant_turns("late");
  util::testing::LogCapture log;
  start_loop();
  wake_at(now - std::chrono::seconds(40));  // after the silence, resends are held for 30 s
  EXPECT_EQ(limits_->find("late")->state, LimitState::Waiting);
  wake_at(now);
  ASSERT_TRUE(run_until([&] {
    return assistant_turns("due") == due_turns + 1 && idle_after_turn("due") &&
           limits_->find("late") && limits_->find("late")->state == LimitState::Overdue;
  }));
  EXPECT_EQ(limits_->find("due"), nullptr);
  EXPECT_FALSE(limits_->find("late")->resuming_since.has_value());
  EXPECT_EQ(row_wait("late")->state, registry::LimitWaitState::Overdue);
  EXPECT_EQ(assistant_turns("late"), late_turns);
  EXPECT_EQ(log.count("resumed after a usage limit chat=due"), 1u) << log.text();
  EXPECT_EQ(log.count("chat=late"), 0u) << log.text();
}

// Each automatic resend of a message counts: when a run of it stops on the limit again after
// three of them, the new wait gives up and nothing sends the message again.
TEST_F(LimitResumeTest, TheFourthLimitOnOneMessageGivesUp) {
  ASSERT_NO_FATAL_FAILURE(hit_the_limit("c1", "write the report"));
  (*env_)["ROVEDIZI_MOCK_ERROR"] = "1";  // the resent turn stops on the limit as well
  limits_->find("c1")->resumes = 2;
  const std::size_t turns = assistant_turns("c1");
  auto resumed = run(resume_chat(*engine_, "c1", *clock_, false));
  ASSERT_TRUE(resumed.has_value() && *resumed);
  ASSERT_TRUE(run_until([&] {
    return assistant_turns("c1") == turns + 1 && idle_after_turn("c1") && limits_->find("c1") &&
           !limits_->find("c1")->resuming_since;
  }));
  EXPECT_EQ(limits_->find("c1")->state, LimitState::GaveUp);
  EXPECT_EQ(limits_->find("c1")->resumes, 3u);
  EXPECT_EQ(row_wait("c1")->state, registry::LimitWaitState::GaveUp);
  env_->erase("ROVEDIZI_MOCK_ERROR");
  start_loop();
  const LimitTime later = *clock_ + std::chrono::hours(2);
  wake_at(later);
  wake_at(later + std::chrono::seconds(40));
  EXPECT_FALSE(limits_->find("c1")->resuming_since.has_value());
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  EXPECT_EQ(assistant_turns("c1"), turns + 1);
  EXPECT_EQ(limits_->find("c1")->state, LimitState::GaveUp);
  EXPECT_EQ(user_turns("c1"), 1u);
}

// A resend stops the chat's parked session first; that session's end must leave the wait
// being resent alone (it would otherwise remove it, and the resend would find the chat moved
// on).
TEST_F(LimitResumeTest, EndOfAnotherRunLeavesAWaitBeingResentAlone) {
  auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
  fake->family = proto::HarnessKind::Codex;
  fake->first_turn = {harness::mock::text_delta("one"), harness::mock::done_event()};
  std::vector<harness::RegistryFamily> families;
  families.push_back({proto::HarnessKind::Codex, fake, std::nullopt});
  build(std::move(families));
  create_chat("c1", proto::HarnessKind::Codex);
  const std::string message = queue("c1", "first");
  ASSERT_TRUE(run_until([&] { return parked("c1"); }));
  LimitResumeRecord record;
  record.message_id = message;
  record.harness = proto::HarnessKind::Codex;
  record.stopped_at = *clock_;
  record.resets_at = *clock_ - std::chrono::minutes(1);
  record.attempt = 5;
  record.resuming_since = *clock_;
  limits_->put("c1", record);
  run(engine_->stop_live_session("c1"));
  ASSERT_FALSE(engine_->live_session("c1").has_value());
  ASSERT_NE(limits_->find("c1"), nullptr);
  EXPECT_EQ(limits_->find("c1")->attempt, 5u);
}

// A resend whose start fails for a passing reason is retried as that same resend: the retried
// run's completed turn ends the wait instead of leaving it to fail as never started.
TEST_F(LimitResumeTest, ATransientlyFailedResendIsRetriedAsTheSameResend) {
  auto fake =
      codex_turn({harness::AgentEvent{harness::event::Error{"You've hit your usage limit (429)"}},
                  harness::mock::done_event(harness::DoneStatus::Errored)});
  ASSERT_TRUE(run_until([&] { return row_wait("c1").has_value() && idle_after_turn("c1"); }));
  ASSERT_NE(limits_->find("c1"), nullptr);
  fake->first_turn = {harness::mock::text_delta("done now"), harness::mock::done_event()};
  fake->start_error = harness::HarnessError::io(std::make_error_code(std::errc::text_file_busy));
  bool finished = false;
  std::expected<bool, engine::EngineError> resumed = false;
  boost::asio::co_spawn(
      io_,
      [](SessionsEngine& engine, LimitTime now,
         std::expected<bool, engine::EngineError>* out) -> boost::asio::awaitable<void> {
        auto resuming = resume_chat(engine, "c1", now, true);
        *out = co_await std::move(resuming);
      }(*engine_, *clock_, &resumed),
      [&](std::exception_ptr) { finished = true; });
  ASSERT_TRUE(run_until([&] { return fake->started.size() == 2; }));
  fake->start_error.reset();
  ASSERT_TRUE(run_until([&] { return finished && fake->started.size() == 3; }));
  ASSERT_TRUE(resumed.has_value() && *resumed);
  // The retried resend's turn completes (the stand-in parks after it).
  ASSERT_TRUE(run_until([&] {
    return assistant_turns("c1") == 2 &&
           engine_->session_status("c1") == dochost::SessionStatus::Idle;
  }));
  EXPECT_EQ(limits_->find("c1"), nullptr);
  EXPECT_FALSE(row_wait("c1").has_value());
  EXPECT_EQ(user_turns("c1"), 1u);
}

// A turn that ends on a usage limit while the chat holds a recorded Stop is the user's stop, even
// when the stop never reached the run: no wait is recorded, so nothing is resent later. The
// same turn in a chat without the Stop waits for the limit.
TEST_F(LimitResumeTest, ATurnEndingOnALimitAfterARecordedStopRecordsNoWait) {
  const auto folder = dir_.path() / "journals";
  // The Stop lands once the run has cleared the chat's earlier one and its agent starts.
  tweak_ = [folder](SessionsOptions& so) {
    so.turn_started = [folder](const std::string& chat, const std::string&, bool) {
      if (chat == "stopped") run_journal::write_stop_marker(folder, chat);
    };
  };
  auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
  fake->family = proto::HarnessKind::Codex;
  fake->first_turn = {harness::AgentEvent{harness::event::LimitReached{
                          std::chrono::system_clock::now() + std::chrono::hours(1)}},
                      harness::mock::done_event(harness::DoneStatus::Errored)};
  std::vector<harness::RegistryFamily> families;
  families.push_back({proto::HarnessKind::Codex, fake, std::nullopt});
  build(std::move(families));
  for (const std::string chat : {"stopped", "limited"}) {
    create_chat(chat, proto::HarnessKind::Codex);
    queue(chat, "go");
    ASSERT_TRUE(run_until([&] { return idle_after_turn(chat); })) << chat;
  }
  EXPECT_EQ(limits_->find("stopped"), nullptr);
  EXPECT_FALSE(row_wait("stopped").has_value());
  EXPECT_NE(limits_->find("limited"), nullptr);
  EXPECT_TRUE(row_wait("limited").has_value());
}

// A resend that continues the limited turn in its provider session, where the provider has lost
// that session and an image of the message is gone: it is not retried in a fresh session
// (which would get the message without its image); its Done is the turn's and its wait is
// marked failed.
TEST_F(LimitResumeTest, AResendWhoseSessionAndImageAreGoneFailsInsteadOfRetrying) {
  harness::event::SessionStarted opened{proto::HarnessKind::Codex, "", {}, "", "thread-1", ""};
  auto fake = codex_turn({harness::AgentEvent{opened}, harness::mock::text_delta("half way"),
                          harness::AgentEvent{harness::event::Error{"You've hit your usage limit"}},
                          harness::mock::done_event(harness::DoneStatus::Errored)});
  ASSERT_TRUE(run_until([&] { return row_wait("c1").has_value() && idle_after_turn("c1"); }));
  ASSERT_NE(limits_->find("c1"), nullptr);
  limits_->find("c1")->attachments = {(dir_.path() / "gone.png").string()};
  harness::AgentEvent gone{harness::event::Done{harness::DoneStatus::Errored, std::nullopt,
                                                "No conversation found for thread-1",
                                                std::nullopt}};
  fake->first_turn = {gone};
  auto resumed = run(resume_chat(*engine_, "c1", *clock_, true));
  ASSERT_TRUE(resumed.has_value()) << engine::to_string(resumed.error());
  ASSERT_TRUE(run_until([&] {
    auto r = row("c1");
    return r && r->status == SessionStatus::Errored && !engine_->live_session("c1");
  }));
  ASSERT_EQ(fake->started.size(), 2u);
  EXPECT_EQ(fake->started[1].resume_session, "thread-1");
  ASSERT_NE(limits_->find("c1"), nullptr);
  EXPECT_EQ(limits_->find("c1")->state, LimitState::Failed);
  EXPECT_EQ(row_wait("c1")->state, registry::LimitWaitState::Failed);
  auto lines = journal_lines("c1");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().at("event").at("type"), "done");
  EXPECT_EQ(lines.back().at("event").at("status"), "errored");
}

// A codex stand-in that parks after its first turn, then reports a usage limit while parked,
// and answers its next turn with `second`.
class LimitWhileParkedHarness : public harness::testing::FakeHarness {
 public:
  LimitWhileParkedHarness(boost::asio::any_io_executor executor,
                          std::vector<harness::AgentEvent> second)
      : FakeHarness(executor), second_(std::move(second)), executor_(executor), tasks_(executor) {
    family = proto::HarnessKind::Codex;
  }
  boost::asio::awaitable<harness::HarnessResult<harness::RunHandle>> start_run(
      harness::RunConfig config, harness::RunContext context) const override {
    started.push_back(std::move(config));
    auto [events, handle] = harness::make_run_stream(executor_);
    tasks_.spawn(session(std::move(events), std::move(context), second_), "limit while parked");
    co_return std::move(handle);
  }

 private:
  static boost::asio::awaitable<void> session(harness::RunEventSender events,
                                              harness::RunContext context,
                                              std::vector<harness::AgentEvent> second) {
    std::vector<harness::AgentEvent> first = {harness::mock::text_delta("one"),
                                              harness::mock::done_event(),
                                              harness::AgentEvent{harness::event::LimitReached{}}};
    for (auto& e : first) {
      if (!co_await events.send(std::move(e))) co_return;
    }
    auto command = co_await context.commands->next();
    if (!command) co_return;
    for (auto& e : second) {
      if (!co_await events.send(std::move(e))) co_return;
    }
    while (auto next = co_await context.commands->next()) {
    }
  }
  std::vector<harness::AgentEvent> second_;
  boost::asio::any_io_executor executor_;
  mutable util::TaskTracker tasks_;
};

// A usage limit the agent reports while its session is parked belongs to no turn: the next
// turn that fails without one records no wait. One reported by the next turn itself does.
TEST_F(LimitResumeTest, ALimitReportedWhileParkedBelongsToNoTurn) {
  const auto reset = std::chrono::system_clock::now() + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::vector<harness::AgentEvent> second;
    bool waits;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"failed without a limit", {harness::mock::done_event(harness::DoneStatus::Errored)}, false});
  cases.push_back({"its own limit",
                   {harness::AgentEvent{harness::event::LimitReached{reset}},
                    harness::mock::done_event(harness::DoneStatus::Errored)},
                   true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = c.waits ? "waits" : "none";
    auto fake = std::make_shared<LimitWhileParkedHarness>(io_.get_executor(), c.second);
    std::vector<harness::RegistryFamily> families;
    families.push_back({proto::HarnessKind::Codex, fake, std::nullopt});
    if (engine_) run(engine_->shutdown());
    build(std::move(families));
    create_chat(chat, proto::HarnessKind::Codex);
    queue(chat, "first");
    ASSERT_TRUE(run_until([&] { return parked(chat); }));
    queue(chat, "second");
    ASSERT_TRUE(run_until([&] { return idle_after_turn(chat); }));
    EXPECT_EQ(row(chat)->status, registry::SessionStatus::Errored);
    EXPECT_EQ(limits_->find(chat) != nullptr, c.waits);
    if (c.waits) {
      EXPECT_TRUE(row_wait(chat).has_value() && row_wait(chat)->resets_at);
    }
  }
}

// The task runs for as long as the status channel it was given: row changes do not end it,
// closing the channel does.
TEST_F(LimitResumeTest, TaskLivesAsLongAsTheStatusChannel) {
  build();
  auto channel = util::make_watch<SessionRows>(
      io_.get_executor(), std::make_shared<const std::vector<registry::Session>>());
  LimitTaskOptions options;
  // The task reads the clock once per wake: the count says it has taken one.
  options.now = [clock = clock_, reads = clock_reads_] {
    ++*reads;
    return *clock;
  };
  loops_.spawn(run_limit_resume(*engine_, channel.sender.subscribe(), options), "limit resume");
  for (int i = 0; i < 5; ++i) {
    const std::size_t before = *clock_reads_;
    channel.sender.send(std::make_shared<const std::vector<registry::Session>>());
    ASSERT_TRUE(run_until([&] { return *clock_reads_ > before || loops_.size() == 0; }));
  }
  EXPECT_EQ(loops_.size(), 1u);
  channel.sender.close();
  EXPECT_TRUE(run_until([&] { return loops_.size() == 0; }));
}

}  // namespace
}  // namespace rovedizi::sessions
