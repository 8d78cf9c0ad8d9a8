// The sessions engine's runs over their life: held while their family's agent updates, parked
// between turns and reaped when idle, and started once however many starts race; with the real
// mock agent or the fake harness, a real DocHost over a docs.sqlite3 and a registry replica.

#include "engine/chats/sessions/sessions_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/sessions/limit_resume_task.h"
#include "engine/chats/sessions/run_task.h"
#include "engine/chats/sessions/session_error.h"
#include "engine/chats/sessions/testing/sessions_fixture.h"
#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "harness/testing/temp_dir.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/testing/log_capture.h"

namespace rovedizi::sessions {
namespace {

using chat_doc::MessagePart;
using registry::SessionStatus;
using testing::last_assistant;
using testing::part_kinds;
using testing::SessionsTest;

// A stop while the run waits for an update of its family's agent ends the turn as interrupted
// at once: the agent is never started, not even once the update is over.
TEST_F(SessionsTest, StopWhileWaitingForAnAgentUpdateEndsTheTurnWithoutStartingTheAgent) {
  int turn_hooks = 0;
  tweak_ = [&turn_hooks](SessionsOptions& options) {
    options.turn_started = [&turn_hooks](const std::string&, const std::string&, bool) {
      ++turn_hooks;
    };
  };
  build();
  create_chat("c1");
  auto gate = harnesses_->run_gate();
  gate->begin_update(proto::HarnessKind::Mock);
  queue("c1", "hello");
  ASSERT_TRUE(run_until([&] { return gate->waiting_runs(proto::HarnessKind::Mock) == 1; }));
  EXPECT_TRUE(run(engine_->stop_chat_run("c1")).value());
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  EXPECT_EQ(gate->waiting_runs(proto::HarnessKind::Mock), 0u);
  EXPECT_EQ(gate->shared_holders(proto::HarnessKind::Mock), 0u);
  gate->end_update(proto::HarnessKind::Mock);
  EXPECT_EQ(turn_hooks, 0);
  EXPECT_EQ(row("c1")->last_turn_outcome->status, registry::NativeTurnStatus::Interrupted);
  // The only agent-side event is the made-up Done: interrupted, without a session of its own.
  auto lines = journal_lines("c1");
  ASSERT_EQ(lines.size(), 1u);
  const auto& done = lines[0].at("event").as_object();
  EXPECT_EQ(done.at("type").as_string(), "done");
  EXPECT_EQ(done.at("status").as_string(), "interrupted");
  for (const char* field : {"sessionId", "result", "error"})
    EXPECT_TRUE(done.at(field).is_null()) << field;
  EXPECT_EQ(engine_->live_count(), 0u);
  EXPECT_EQ(last_assistant(transcript("c1")), nullptr);
}

// While an update of a family's agent program is under way, a message is not steered into the
// family's running turn; once the update is over it is.
TEST_F(SessionsTest, AnAgentUpdateHoldsASteerUntilItIsOver) {
  auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
  fake->family = proto::HarnessKind::Codex;
  fake->first_turn = {harness::mock::text_delta("one")};  // the turn runs on
  std::vector<harness::RegistryFamily> families;
  families.push_back({proto::HarnessKind::Codex, fake, std::nullopt});
  build(std::move(families));
  create_chat("c1", proto::HarnessKind::Codex);
  queue("c1", "first");
  ASSERT_TRUE(run_until([&] {
    return engine_->session_status("c1") == dochost::SessionStatus::Working &&
           transcript("c1").size() == 2;
  }));
  auto gate = harnesses_->run_gate();
  gate->begin_update(proto::HarnessKind::Codex);
  EXPECT_TRUE(engine_->agent_update_pending("codex"));
  auto held = run(engine_->deliver_message("c1", "steer", std::string("steer-1"), 0));
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, dochost::DeliverOutcome::AgentUpdatePending);
  EXPECT_EQ(transcript("c1").size(), 2u);
  EXPECT_EQ(engine_->session_status("c1"), dochost::SessionStatus::Working);

  gate->end_update(proto::HarnessKind::Codex);
  EXPECT_FALSE(engine_->agent_update_pending("codex"));
  auto delivered = run(engine_->deliver_message("c1", "steer", std::string("steer-1"), 0));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, dochost::DeliverOutcome::Delivered);
  auto t = transcript("c1");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2].id, "steer-1");
  EXPECT_EQ(fake->started.size(), 1u);
}

// An update of a family's agent program that begins while a session of that family is parked
// ends the session at once, long before its idle time, so that the update gets the family's run
// lock; a message sent meanwhile waits for the update and then runs in a session of its own.
TEST_F(SessionsTest, AnAgentUpdateEndsAParkedSessionAndHoldsTheNextTurnUntilItIsOver) {
  constexpr auto kFamily = proto::HarnessKind::Codex;
  auto fake = park_first_turn(kFamily, "first");
  auto gate = harnesses_->run_gate();
  EXPECT_EQ(gate->shared_holders(kFamily), 1u);
  gate->begin_update(kFamily);
  std::optional<harness::RunGate::Hold> update_lock;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto locking = gate->lock_exclusive(kFamily, nullptr);
        update_lock = co_await std::move(locking);
      },
      asio::detached);
  ASSERT_TRUE(run_until([&] { return update_lock.has_value(); }));
  EXPECT_FALSE(engine_->live_session("c1").has_value());
  EXPECT_EQ(gate->shared_holders(kFamily), 0u);
  EXPECT_EQ(row("c1")->status, SessionStatus::Idle);

  queue("c1", "after the update");
  ASSERT_TRUE(run_until([&] { return gate->waiting_runs(kFamily) == 1; }));
  EXPECT_EQ(fake->started.size(), 1u);
  gate->end_update(kFamily);
  update_lock.reset();
  ASSERT_TRUE(run_until([&] { return fake->started.size() == 2 && parked("c1"); }));
  EXPECT_EQ(gate->waiting_runs(kFamily), 0u);
  EXPECT_EQ(gate->shared_holders(kFamily), 1u);
  auto t = transcript("c1");
  ASSERT_EQ(t.size(), 4u);
  const auto* text = std::get_if<MessagePart::Text>(&t[3].parts.at(0).value);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "one");
}

TEST_F(SessionsTest, SteerDeliveredToANonParkingRunIsRedispatchedAsTheNextTurn) {
  (*env_)["ROVEDIZI_MOCK_DELAY_MS"] = "30";
  auto turns = std::make_shared<std::vector<std::string>>();
  tweak_ = [turns](SessionsOptions& options) {
    options.turn_started = [turns](const std::string&, const std::string& cwd, bool) {
      turns->push_back(cwd);
    };
  };
  build();
  create_chat("c1");
  queue("c1", "first");
  ASSERT_TRUE(
      run_until([&] { return engine_->session_status("c1") == dochost::SessionStatus::Working; }));
  ASSERT_TRUE(run_until([&] { return turns->size() == 1; }));
  auto delivered = run(engine_->deliver_message("c1", "steer", std::string("steer-1"), 0));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, dochost::DeliverOutcome::Delivered);
  // The delivered steer is announced with the folder of the chat's last run.
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[1], (*turns)[0]);
  ASSERT_TRUE(run_until([&] {
    auto t = transcript("c1");
    return t.size() == 4 && t.back().status == chat_doc::EntryStatus::Complete &&
           idle_after_turn("c1");
  }));
  auto t = transcript("c1");
  // The steer's user entry was written once, when it was delivered; the run it was handed to
  // ended without taking it, so it moved below that run's reply as its own turn began, and
  // each reply reads under the message it answers.
  EXPECT_EQ(t[1].role, chat_doc::EntryRole::Assistant);
  EXPECT_EQ(t[2].id, "steer-1");
  // A user's message is complete as it is written; only the agent's replies stream and end.
  EXPECT_EQ(t[2].status, chat_doc::EntryStatus::Complete);
  EXPECT_EQ(t[3].role, chat_doc::EntryRole::Assistant);
  int count = 0;
  for (const auto& e : t) count += e.id == "steer-1";
  EXPECT_EQ(count, 1);
}

// A family that parks between turns keeps its session: the next turn goes to the same agent.
TEST_F(SessionsTest, ParkingFamilyTakesTheNextTurnLive) {
  auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
  fake->family = proto::HarnessKind::Codex;
  fake->first_turn = {harness::mock::text_delta("one"), harness::mock::done_event()};
  std::vector<harness::RegistryFamily> families;
  families.push_back({proto::HarnessKind::Codex, fake, std::nullopt});
  // Both turns are announced as they are handed over: the run's start and the live turn.
  auto turns = std::make_shared<std::vector<std::string>>();
  tweak_ = [turns](SessionsOptions& options) {
    options.turn_started = [turns](const std::string& chat, const std::string&, bool) {
      turns->push_back(chat);
    };
  };
  build(std::move(families));
  create_chat("c1", proto::HarnessKind::Codex);
  queue("c1", "first");
  ASSERT_TRUE(
      run_until([&] { return engine_->session_status("c1") == dochost::SessionStatus::Idle; }));
  ASSERT_TRUE(engine_->live_session("c1").has_value());
  EXPECT_EQ(*turns, std::vector<std::string>{"c1"});
  queue("c1", "second");
  ASSERT_TRUE(run_until([&] {
    auto t = transcript("c1");
    return t.size() == 4 && engine_->session_status("c1") == dochost::SessionStatus::Idle;
  }));
  EXPECT_EQ(fake->started.size(), 1u);
  EXPECT_EQ(*turns, (std::vector<std::string>{"c1", "c1"}));
  auto t = transcript("c1");
  const auto* text = std::get_if<MessagePart::Text>(&t[3].parts.at(0).value);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "second");
  run(engine_->stop_live_session("c1"));
  EXPECT_FALSE(engine_->live_session("c1").has_value());
}

// A turn a restart cut off is not resent to a chat that has a live session again (the user went
// on meanwhile): the session neither takes it nor is replaced by it.
TEST_F(SessionsTest, AnAutoResumeGivesWayToTheChatsLiveSession) {
  auto fake = park_first_turn(proto::HarnessKind::Codex, "newer");
  ASSERT_TRUE(engine_->live_session("c1").has_value());
  const std::size_t messages = transcript("c1").size();

  StartRequest request =
      turn_request(proto::HarnessKind::Codex, "m-cut-off", "the cut-off request");
  request.auto_resume = true;
  util::testing::LogCapture logs;
  EXPECT_EQ(run(engine_->ensure_session(request)), std::string());
  EXPECT_EQ(logs.count("auto-resume skipped: the chat moved on chat=c1"), 1u);
  EXPECT_EQ(engine_->live_stop_requested("c1"), std::optional<bool>(false));
  EXPECT_EQ(engine_->session_status("c1"), dochost::SessionStatus::Idle);
  EXPECT_EQ(transcript("c1").size(), messages);
  EXPECT_EQ(fake->started.size(), 1u);
}

// A start's turn clears the chat's stop marker; a voice start, which has no turn, leaves the
// user's stop in place.
TEST_F(SessionsTest, OnlyAStartWithATurnClearsTheChatsStopMarker) {
  build_with_fake(proto::HarnessKind::Codex);
  const auto journals = dir_.path() / "journals";
  for (const bool voice : {true, false}) {
    SCOPED_TRACE(voice ? "voice start" : "turn");
    const std::string chat = voice ? "voice" : "turn";
    create_chat(chat, proto::HarnessKind::Codex);
    run_journal::write_stop_marker(journals, chat);
    if (voice) {
      registry::ChatConfig config;
      config.harness = proto::HarnessKind::Codex;
      auto started = run(engine_->ensure_voice_session(chat, config, dir_.path().string()));
      ASSERT_TRUE(started.has_value()) << engine::to_string(started.error());
      ASSERT_TRUE(engine_->live_session(chat).has_value());
    } else {
      queue(chat, "go");
      ASSERT_TRUE(run_until([&] { return engine_->live_session(chat).has_value(); }));
    }
    EXPECT_EQ(run_journal::has_stopped_marker(journals, chat), voice);
  }
}

// Every Stop is counted; only a Stop of a chat whose live session is running leaves the
// ".stopped" marker (a parked session or a chat with none has no run to keep from resuming).
TEST_F(SessionsTest, AStopCountsButMarksOnlyARunningSession) {
  auto fake = build_with_fake(proto::HarnessKind::Codex);
  const auto journals = dir_.path() / "journals";
  // "busy" stays in its first turn: it streams and never reports the turn done.
  create_chat("parked", proto::HarnessKind::Codex);
  queue("parked", "go");
  ASSERT_TRUE(run_until([&] { return parked("parked"); }));
  fake->first_turn = {harness::mock::text_delta("still at it")};
  create_chat("busy", proto::HarnessKind::Codex);
  queue("busy", "go");
  ASSERT_TRUE(run_until([&] {
    return engine_->live_session("busy").has_value() &&
           engine_->session_status("busy") == dochost::SessionStatus::Working;
  }));
  create_chat("none", proto::HarnessKind::Codex);
  const struct {
    const char* chat;
    bool marked;
  } cases[] = {{"parked", false}, {"busy", true}, {"none", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    engine_->record_stop(c.chat);
    EXPECT_EQ(engine_->stop_count(c.chat), 1u);
    EXPECT_EQ(run_journal::has_stopped_marker(journals, c.chat), c.marked);
  }
  for (const auto& c : cases) run(engine_->stop_live_session(c.chat));
}

// A parked session whose agent reports background work outlives its idle time (the reap is
// deferred); once the work has ended it is reaped after one more idle time.
TEST_F(SessionsTest, BackgroundWorkDefersTheIdleReapOfAParkedSession) {
  util::testing::LogCapture logs;
  (*env_)["ROVEDIZI_SESSION_IDLE_MS"] = "20";
  auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
  fake->family = proto::HarnessKind::Codex;
  fake->first_turn = {harness::mock::text_delta("one"), harness::mock::done_event()};
  std::vector<harness::RegistryFamily> families;
  families.push_back({proto::HarnessKind::Codex, fake, std::nullopt});
  build(std::move(families));
  create_chat("c1", proto::HarnessKind::Codex);
  queue("c1", "first");
  ASSERT_TRUE(run_until([&] { return fake->background_work != nullptr; }));
  fake->background_work->store(1);
  const std::string deferred = "idle reaper deferred: the agent reports background work";
  ASSERT_TRUE(run_until([&] { return logs.count(deferred) >= 2; }));
  EXPECT_TRUE(engine_->live_session("c1").has_value());
  EXPECT_EQ(logs.count("reaping idle persistent session"), 0u);
  fake->background_work->store(0);
  ASSERT_TRUE(run_until([&] { return !engine_->live_session("c1").has_value(); }));
  EXPECT_EQ(logs.count("reaping idle persistent session"), 1u);
  EXPECT_EQ(fake->started.size(), 1u);
}

// A codex stand-in that parks after its first turn and reads no command until `open` is
// notified; then it answers each command with its text and a completed Done.
class GatedCommandsHarness : public harness::testing::FakeHarness {
 public:
  explicit GatedCommandsHarness(boost::asio::any_io_executor executor)
      : FakeHarness(executor),
        gate(std::make_shared<util::Notifier>(executor)),
        executor_(executor),
        tasks_(executor) {
    family = proto::HarnessKind::Codex;
  }
  boost::asio::awaitable<harness::HarnessResult<harness::RunHandle>> start_run(
      harness::RunConfig config, harness::RunContext context) const override {
    started.push_back(std::move(config));
    auto [events, handle] = harness::make_run_stream(executor_);
    tasks_.spawn(session(std::move(events), std::move(context), gate, opened), "gated commands");
    co_return std::move(handle);
  }
  void open() {
    *opened = true;
    gate->notify_all();
  }

 private:
  static boost::asio::awaitable<void> session(harness::RunEventSender events,
                                              harness::RunContext context,
                                              std::shared_ptr<util::Notifier> gate,
                                              std::shared_ptr<bool> opened) {
    for (auto e : {harness::mock::text_delta("one"), harness::mock::done_event()}) {
      if (!co_await events.send(std::move(e))) co_return;
    }
    while (!*opened) co_await gate->wait();
    while (auto command = co_await context.commands->next()) {
      if (!co_await events.send(harness::mock::text_delta(command->text))) co_return;
      if (!co_await events.send(harness::mock::done_event())) co_return;
    }
  }
  std::shared_ptr<util::Notifier> gate;
  std::shared_ptr<bool> opened = std::make_shared<bool>(false);
  boost::asio::any_io_executor executor_;
  mutable util::TaskTracker tasks_;
};

// A turn for a parked session whose command channel is full waits for room and is handed to
// that session; a full channel does not replace the session.
TEST_F(SessionsTest, ATurnForAParkedSessionWithAFullCommandChannelWaitsForRoom) {
  auto fake = std::make_shared<GatedCommandsHarness>(io_.get_executor());
  std::vector<harness::RegistryFamily> families;
  families.push_back({proto::HarnessKind::Codex, fake, std::nullopt});
  build(std::move(families));
  create_chat("c1", proto::HarnessKind::Codex);
  queue("c1", "first");
  ASSERT_TRUE(run_until([&] { return parked("c1"); }));
  constexpr int kChannelRoom = 32;
  for (int i = 0; i < kChannelRoom; ++i) {
    auto delivered = run(engine_->deliver_message(
        "c1", "steer " + std::to_string(i), "m-steer-" + std::to_string(i), util::now_unix_ms()));
    ASSERT_TRUE(delivered.has_value());
    ASSERT_EQ(*delivered, dochost::DeliverOutcome::Delivered);
  }
  auto result = std::make_shared<std::optional<std::expected<std::string, engine::EngineError>>>();
  asio::co_spawn(
      io_,
      [this, result]() -> asio::awaitable<void> {
        auto starting =
            engine_->ensure_session(turn_request(proto::HarnessKind::Codex, "m-next", "next"));
        *result = co_await std::move(starting);
      },
      asio::detached);
  // The start is waiting for room: the parked session is still the chat's and still running.
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(engine_->live_stop_requested("c1"), std::optional<bool>(false));
  fake->open();
  ASSERT_TRUE(run_until([&] { return result->has_value(); }));
  ASSERT_TRUE(result->value().has_value()) << engine::to_string(result->value().error());
  EXPECT_FALSE(result->value()->empty());
  EXPECT_EQ(fake->started.size(), 1u);
}

TEST_F(SessionsTest, TwoStartsNeverLeaveTwoLiveSessions) {
  auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
  fake->family = proto::HarnessKind::Codex;
  std::vector<harness::RegistryFamily> families;
  families.push_back({proto::HarnessKind::Codex, fake, std::nullopt});
  build(std::move(families));
  create_chat("c1", proto::HarnessKind::Codex);
  StartRequest a;
  a.chat_id = "c1";
  a.harness = proto::HarnessKind::Codex;
  a.config.prompt = "a";
  a.config.model = "m1";
  StartRequest b = a;
  b.config.model = "m2";
  run(engine_->ensure_session(a)).value();
  run(engine_->ensure_session(b)).value();
  ASSERT_TRUE(run_until([&] { return fake->live_sessions() == 1; }));
  EXPECT_EQ(engine_->live_count(), 1u);
}

// Two turns handed over for one chat at the same moment: the first claims the chat before it
// waits for anything, so the chat reads as working at once and the second is refused, and the
// first turn runs to a complete reply without being stopped by a start beside it.
TEST_F(SessionsTest, StartWhileAnotherStartOfTheChatIsInFlightIsRefusedAndStopsNothing) {
  (*env_)["ROVEDIZI_MOCK_DELAY_MS"] = "30";
  build();
  create_chat("c1");
  auto request = [&](const std::string& id) {
    dochost::TurnRequest r;
    r.chat_id = "c1";
    r.message_id = id;
    r.prompt = id;
    r.config = engine_->chat_run_config("c1", id).value();
    return r;
  };
  using Started = std::expected<void, engine::EngineError>;
  std::vector<std::optional<Started>> outcomes(2);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    boost::asio::co_spawn(
        io_, engine_->start_turn(request("m" + std::to_string(i))),
        [&outcomes, i](std::exception_ptr, Started started) { outcomes[i] = started; });
  }
  ASSERT_TRUE(run_until([&] { return outcomes[1].has_value(); }));
  ASSERT_FALSE(outcomes[1]->has_value());
  const auto* refused = outcomes[1]->error().kept_if<SessionError>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->which, SessionError::Case::TurnAlreadyStarting);
  EXPECT_EQ(engine_->session_status("c1"), dochost::SessionStatus::Working);
  ASSERT_TRUE(run_until([&] { return outcomes[0].has_value() && idle_after_turn("c1"); }));
  EXPECT_TRUE(outcomes[0]->has_value());
  auto t = transcript("c1");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].id, "m0");
  EXPECT_EQ(t[1].status, chat_doc::EntryStatus::Complete);
  auto types = journal_types("c1");
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);
  EXPECT_EQ(journal_lines("c1").back().at("event").at("status"), "completed");
}

}  // namespace
}  // namespace rovedizi::sessions
