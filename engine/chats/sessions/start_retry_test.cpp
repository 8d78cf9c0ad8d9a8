// Start retries over the sessions engine with a scripted agent: transient start failures, start-up
// crashes, and a Stop before a transient failure or during a retry's wait.
#include "engine/chats/sessions/start_retry.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "chat_doc/transcript_read.h"
#include "engine/accounts/cloud_setup/cloud_setup.h"
#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/turn_scan.h"
#include "engine/chats/sessions/testing/engine_on_host.h"
#include "harness/mock/mock_script.h"
#include "harness/testing/fake_harness.h"
#include "util/testing/log_capture.h"

namespace rovedizi::sessions {
namespace {

using harness::HarnessError;
using harness::testing::FakeHarness;

class StartRetryTest : public testing::SessionsFixture {
 protected:
  std::shared_ptr<FakeHarness> fake_agent() {
    auto fake = std::make_shared<FakeHarness>(io_.get_executor());
    fake->family = proto::HarnessKind::Codex;
    std::vector<harness::RegistryFamily> families;
    families.push_back({proto::HarnessKind::Codex, fake, std::nullopt});
    build(std::move(families));
    create_chat("c1", proto::HarnessKind::Codex);
    return fake;
  }
  // The turn ended as interrupted, with no error (the user stopped it), and the chat is idle.
  void expect_stopped_turn() {
    auto done = run_journal::newest_done(journals_, "c1");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, harness::DoneStatus::Interrupted);
    EXPECT_EQ(done->error, std::nullopt);
    auto row = engine_->status_row("c1");
    EXPECT_EQ(row->status, registry::SessionStatus::Idle);
    ASSERT_TRUE(row->last_turn_outcome.has_value());
    EXPECT_EQ(row->last_turn_outcome->status, registry::NativeTurnStatus::Interrupted);
  }
  // The turn's end is journaled, no run is live, and the chat's row took the end: the row is
  // written last.
  bool turn_over() {
    auto done = run_journal::newest_done(journals_, "c1");
    return done.has_value() && engine_->live_count() == 0 && row_settled();
  }
  bool row_settled() {
    auto row = engine_->status_row("c1");
    return row && row->status != registry::SessionStatus::Working;
  }
};

TEST(StartRetryDelay, GrowsThenStays) {
  EXPECT_EQ(start_retry_delay(0), std::chrono::milliseconds(250));
  EXPECT_EQ(start_retry_delay(1), std::chrono::milliseconds(1000));
  EXPECT_EQ(start_retry_delay(2), std::chrono::milliseconds(3000));
}

// A retry whose start fails says which retry it was and leaves the chat errored. A transient
// retry of a turn that was restarted after a start-up crash carries that turn's crash flag, and
// is still a transient retry.
TEST_F(StartRetryTest, AFailedRetryDispatchIsLoggedByItsKindAndLeavesTheChatErrored) {
  fake_agent();
  engine_->wire_doc_host(nullptr);
  struct Case {
    const char* name;
    RetryKind kind;
    bool crash_retried;
    std::uint32_t transient_retries;
  };
  for (const Case& c : {Case{"start-up crash", RetryKind::StartupCrash, true, 0},
                        Case{"transient", RetryKind::Transient, false, 1},
                        Case{"transient after a crash", RetryKind::Transient, true, 1}}) {
    SCOPED_TRACE(c.name);
    const bool crash = c.kind == RetryKind::StartupCrash;
    util::testing::LogCapture logs;
    StartRequest request;
    request.chat_id = "c1";
    request.harness = proto::HarnessKind::Codex;
    request.config.prompt = "again";
    request.message_id = "m1";
    request.is_retry = true;
    request.crash_retry = c.crash_retried;
    request.transient_retries = c.transient_retries;
    run(retry_start(*engine_, request, c.kind));
    EXPECT_EQ(logs.count("startup-crash retry dispatch failed"), crash ? 1u : 0u);
    EXPECT_EQ(logs.count("start retry dispatch failed"), crash ? 0u : 1u);
    EXPECT_NE(logs.text().find("doc host not wired into sessions engine"), std::string::npos);
    EXPECT_EQ(engine_->status_row("c1")->status, registry::SessionStatus::Errored);
  }
}

TEST_F(StartRetryTest, TransientFailuresAreRetriedThreeTimesOthersAreFinalAtOnce) {
  struct Case {
    const char* name;
    std::errc error;
    std::size_t starts;
  };
  const Case cases[] = {
      {"text file busy", std::errc::text_file_busy, 4},
      {"resource busy", std::errc::device_or_resource_busy, 4},
      {"permission denied without a recently changed program", std::errc::permission_denied, 1},
      {"no such file", std::errc::no_such_file_or_directory, 1},
  };
  auto fake = fake_agent();
  std::size_t turns = 0;
  for (const auto& c : cases) {
    fake->started.clear();
    fake->start_error = HarnessError::io(std::make_error_code(c.error));
    util::testing::LogCapture logs;
    queue("c1", c.name);
    ++turns;
    // The turn's failure is final once its errored end is journaled: a retry is decided (and
    // logged) before it, in its place.
    ASSERT_TRUE(run_until([&] {
      auto done = run_journal::newest_done(journals_, "c1");
      return done && done->status == harness::DoneStatus::Errored && engine_->live_count() == 0 &&
             row_settled() && fake->started.size() >= c.starts;
    })) << c.name;
    EXPECT_EQ(logs.count("run failed to start; retrying (transient)"), c.starts - 1) << c.name;
    EXPECT_EQ(logs.count("run failed to start chat="), 1u) << c.name;
    EXPECT_EQ(fake->started.size(), c.starts) << c.name;
    EXPECT_EQ(engine_->status_row("c1")->status, registry::SessionStatus::Errored) << c.name;
  }
}

// An idle start (a voice session's agent, started without a turn) has no turn to send again:
// even a passing failure is final at once.
TEST_F(StartRetryTest, AnIdleStartIsNotRetried) {
  auto fake = fake_agent();
  fake->idle_starts = true;
  fake->start_error = HarnessError::io(std::make_error_code(std::errc::text_file_busy));
  registry::ChatConfig config;
  config.harness = proto::HarnessKind::Codex;
  util::testing::LogCapture logs;
  // The session starts in the background; its start fails once and stays failed: the failure
  // is logged as final, where a retry would have been logged as one (before its wait, while
  // the session is still live).
  (void)run(engine_->ensure_voice_session("c1", config, dir_.path().string()));
  ASSERT_TRUE(run_until([&] { return engine_->live_count() == 0; }));
  EXPECT_EQ(logs.count("run failed to start; retrying (transient)"), 0u);
  EXPECT_EQ(logs.count("run failed to start chat="), 1u);
  EXPECT_EQ(fake->started.size(), 1u);
}

TEST_F(StartRetryTest, AStopDuringTheWaitGivesTheRetryUp) {
  auto fake = fake_agent();
  fake->start_error = HarnessError::io(std::make_error_code(std::errc::text_file_busy));
  util::testing::LogCapture logs;
  queue("c1", "hello");
  // The second start failed: the next retry waits a second.
  ASSERT_TRUE(run_until([&] { return fake->started.size() == 2; }));
  run(engine_->stop_chat_run("c1"));
  // The wait ends with the stop; what follows it is decided there: the retry given up, or
  // started.
  ASSERT_TRUE(run_until([&] { return turn_over(); }));
  EXPECT_EQ(logs.count("start retry given up chat=c1 stopped=true"), 1u);
  EXPECT_EQ(fake->started.size(), 2u);
  expect_stopped_turn();
}

// A start that fails for a passing reason after its chat was stopped is not retried and is no
// error either: the turn ends as the user's stop.
TEST_F(StartRetryTest, ATransientFailureAfterAStopEndsTheTurnAsInterrupted) {
  auto fake = fake_agent();
  fake->start_error = HarnessError::io(std::make_error_code(std::errc::text_file_busy));
  fake->fail_once_stopped = true;
  util::testing::LogCapture logs;
  queue("c1", "hello");
  ASSERT_TRUE(run_until([&] { return fake->started.size() == 1; }));
  run(engine_->stop_chat_run("c1"));
  ASSERT_TRUE(run_until([&] { return turn_over(); }));
  EXPECT_EQ(logs.count("start retry given up chat=c1 stopped=true"), 1u);
  EXPECT_EQ(fake->started.size(), 1u);
  EXPECT_EQ(logs.count("run failed to start; retrying (transient)"), 1u);
  EXPECT_EQ(logs.count("run failed to start chat="), 0u);
  expect_stopped_turn();
  const auto messages = chat_doc::schema::read_messages(*open("c1")->doc).value();
  for (const auto& m : messages) {
    for (const auto& part : m.parts) {
      EXPECT_EQ(std::get_if<chat_doc::MessagePart::Error>(&part.value), nullptr) << m.id;
    }
  }
}

// The engine's shutdown during a retry's wait cuts the turn off: it ends as interrupted by the
// shutdown and leaves the marker that has the next engine resume it.
TEST_F(StartRetryTest, TheShutdownDuringTheWaitLeavesTheTurnForTheNextStart) {
  auto fake = fake_agent();
  fake->start_error = HarnessError::io(std::make_error_code(std::errc::text_file_busy));
  queue("c1", "hello");
  ASSERT_TRUE(run_until([&] { return fake->started.size() == 2; }));
  run(engine_->shutdown());
  EXPECT_EQ(fake->started.size(), 2u);
  auto done = run_journal::newest_done(journals_, "c1");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, harness::DoneStatus::Interrupted);
  EXPECT_EQ(done->error, "Run interrupted by engine shutdown");
  EXPECT_TRUE(std::filesystem::exists(run_journal::shutdown_marker_path(journals_, "c1")));
}

// On a Cloud machine a start that fails for good shows its error after the setup steps, in the
// one message that shows them.
TEST_F(StartRetryTest, AFinalStartFailureFollowsTheSetupStepsInTheirMessage) {
  auto setup = std::make_shared<cloud_setup::CloudSetup>(io_.get_executor());
  setup->add_done_step("wake", "Woke the machine");
  setup->mark_ended();
  cloud_setup::install_setup(setup);
  // The list is the process's: no later test may find it.
  struct Uninstall {
    ~Uninstall() { cloud_setup::install_setup(nullptr); }
  } uninstall;
  auto fake = fake_agent();
  fake->start_error = HarnessError::other("no such model");
  queue("c1", "hello");
  ASSERT_TRUE(run_until([&] { return turn_over(); }));
  auto messages = chat_doc::schema::read_messages(*open("c1")->doc).value();
  std::vector<const chat_doc::SessionMessageEntry*> replies;
  for (const auto& m : messages)
    if (m.role == chat_doc::EntryRole::Assistant) replies.push_back(&m);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0]->id.ends_with(".cloud-setup")) << replies[0]->id;
  ASSERT_EQ(replies[0]->parts.size(), 2u);
  EXPECT_EQ(replies[0]->parts[0].kind(), "tool");
  const auto* error = std::get_if<chat_doc::MessagePart::Error>(&replies[0]->parts[1].value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->id, "e0");
  EXPECT_NE(error->message.find("no such model"), std::string::npos) << error->message;
  EXPECT_EQ(engine_->status_row("c1")->status, registry::SessionStatus::Errored);
}

TEST_F(StartRetryTest, AStartUpCrashIsStartedOnceMore) {
  struct Case {
    const char* name;
    std::string session;
    std::string error;
    bool resume_kept;
  };
  const Case cases[] = {
      {"the resumed session is gone", "s-1", "No conversation found with session ID s-1", false},
      {"any other early death", "s-2", "exit status 1", true},
  };
  auto fake = fake_agent();
  for (const auto& c : cases) {
    fake->started.clear();
    engine_->remember_provider_session("c1", c.session, dir_.path().string(),
                                       proto::HarnessKind::Codex);
    // Every start dies at once with the same error: one retry, then the turn fails.
    fake->first_turn = {harness::AgentEvent{
        harness::event::Done{harness::DoneStatus::Errored, std::nullopt, c.error, std::nullopt}}};
    util::testing::LogCapture logs;
    queue("c1", c.name);
    // The retry reports the turn: once it is over, no other start follows.
    ASSERT_TRUE(run_until([&] { return fake->started.size() == 2 && turn_over(); })) << c.name;
    EXPECT_EQ(logs.count("retrying once"), 1u) << c.name;
    ASSERT_EQ(fake->started.size(), 2u) << c.name;
    EXPECT_EQ(fake->started[0].resume_session, c.session) << c.name;
    EXPECT_EQ(fake->started[1].resume_session,
              c.resume_kept ? std::optional(c.session) : std::nullopt)
        << c.name;
    EXPECT_EQ(engine_->status_row("c1")->status, registry::SessionStatus::Errored) << c.name;
  }
}

}  // namespace
}  // namespace rovedizi::sessions
