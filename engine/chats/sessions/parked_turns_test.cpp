// Turns handed to a parked session: the agent's steer takes them one at a time. A session
// started without a turn, parked from its start: what it still learns from its agent, and what
// it leaves to the next start. Runs go through the real DocHost, journal and registry replica
// with scripted test harnesses.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chat_doc/transcript_write.h"
#include "engine/chats/sessions/testing/sessions_fixture.h"
#include "util/task_tracker.h"
#include "util/time.h"

namespace rovedizi::sessions {
namespace {

namespace asio = boost::asio;
namespace ev = harness::event;
using chat_doc::MessagePart;
using harness::AgentEvent;

// A parking Codex stand-in. Its first run opens provider session "thread-9", answers and ends
// its turn (the session parks); a later run answers with its prompt. Then it waits for `batch` turn
// commands and answers them as one turn the way a program takes a message sent to it between turns:
// Steered, a text, Done. With `dies` the program is gone after that turn; otherwise it goes on like
// the plain fake.
class ParkedTurnsHarness : public harness::testing::FakeHarness {
 public:
  explicit ParkedTurnsHarness(asio::any_io_executor executor)
      : FakeHarness(executor), executor_(executor), tasks_(executor) {
    family = HarnessKind::Codex;
  }
  asio::awaitable<harness::HarnessResult<harness::RunHandle>> start_run(
      harness::RunConfig config, harness::RunContext context) const override {
    // Only the first run plays the script: a later run answers its own turn and parks.
    const bool scripted = started.empty();
    std::string answer = scripted ? "ready" : config.prompt;
    started.push_back(std::move(config));
    auto [events, handle] = harness::make_run_stream(executor_);
    tasks_.spawn(session(std::move(events), std::move(context), std::move(answer),
                         scripted ? batch : 0, scripted && dies, &commands),
                 "parked turns session");
    co_return std::move(handle);
  }
  std::size_t batch = 1;
  bool dies = false;
  mutable std::vector<std::string> commands;

 private:
  static asio::awaitable<void> session(harness::RunEventSender events, harness::RunContext context,
                                       std::string answer, std::size_t batch, bool dies,
                                       std::vector<std::string>* seen) {
    ev::SessionStarted hello{HarnessKind::Codex, "", {}, "", "thread-9", ""};
    std::vector<AgentEvent> opening = {AgentEvent{hello}, harness::mock::text_delta(answer),
                                       harness::mock::done_event()};
    for (auto& e : opening) {
      if (!co_await events.send(std::move(e))) co_return;
    }
    if (batch > 0) {
      for (std::size_t i = 0; i < batch; ++i) {
        auto command = co_await context.commands->next();
        if (!command) co_return;
        seen->push_back(command->text);
      }
      std::vector<AgentEvent> turn = {AgentEvent{ev::Steered{}},
                                      harness::mock::text_delta("took the first"),
                                      harness::mock::done_event()};
      for (auto& e : turn) {
        if (!co_await events.send(std::move(e))) co_return;
      }
      if (dies) co_return;
    }
    while (auto command = co_await context.commands->next()) {
      seen->push_back(command->text);
      if (!co_await events.send(harness::mock::text_delta(command->text))) co_return;
      if (!co_await events.send(harness::mock::done_event())) co_return;
    }
  }
  asio::any_io_executor executor_;
  mutable util::TaskTracker tasks_;
};

// A Codex stand-in that reports no turn ends: it answers with a text and falls silent without
// a Done. A turn whose prompt is "wait for a steer" answers only once a turn command has
// reached it, which then stays a turn handed to the session.
class SilentHarness : public harness::testing::FakeHarness {
 public:
  explicit SilentHarness(asio::any_io_executor executor)
      : FakeHarness(executor), executor_(executor), tasks_(executor) {
    family = HarnessKind::Codex;
    turn_end = false;
    continuation_end = false;
  }
  asio::awaitable<harness::HarnessResult<harness::RunHandle>> start_run(
      harness::RunConfig config, harness::RunContext context) const override {
    const bool wait = config.prompt == "wait for a steer";
    started.push_back(std::move(config));
    auto [events, handle] = harness::make_run_stream(executor_);
    tasks_.spawn(session(std::move(events), std::move(context), wait), "silent session");
    co_return std::move(handle);
  }

 private:
  static asio::awaitable<void> session(harness::RunEventSender events, harness::RunContext context,
                                       bool wait) {
    if (wait) {
      auto command = co_await context.commands->next();
      if (!command) co_return;
    }
    if (!co_await events.send(harness::mock::text_delta("all done"))) co_return;
    for (;;) {
      auto command = co_await context.commands->next();
      if (!command) co_return;
    }
  }
  asio::any_io_executor executor_;
  mutable util::TaskTracker tasks_;
};

class ParkedTurnsTest : public testing::SessionsTest {
 protected:
  std::shared_ptr<ParkedTurnsHarness> build_parked() {
    auto fake = std::make_shared<ParkedTurnsHarness>(io_.get_executor());
    std::vector<harness::RegistryFamily> families;
    families.push_back({HarnessKind::Codex, fake, std::nullopt});
    build(std::move(families));
    create_chat("c1", HarnessKind::Codex);
    return fake;
  }
  void wait_parked() {
    ASSERT_TRUE(run_until([&] { return parked("c1"); }));
  }
  void deliver(const std::string& text, const std::string& message_id) {
    auto delivered = run(engine_->deliver_message("c1", text, message_id, util::now_unix_ms()));
    ASSERT_TRUE(delivered.has_value()) << engine::to_string(delivered.error());
    ASSERT_EQ(*delivered, dochost::DeliverOutcome::Delivered);
  }
};

// The chat came here from Claude Code, so a turn the session has not seen goes with a hand-over.
void moved_from_claude(chat_doc::ChatDoc& doc) {
  chat_doc::SessionMessageEntry said;
  said.id = "u0";
  said.role = chat_doc::EntryRole::User;
  said.status = chat_doc::EntryStatus::Complete;
  said.parts.push_back(MessagePart{MessagePart::Text{"t0", "said over there"}});
  ASSERT_TRUE(chat_doc::schema::append_message(doc, said).has_value());
  chat_doc::SessionMessageEntry marker;
  marker.id = "switch:1";
  marker.role = chat_doc::EntryRole::System;
  marker.status = chat_doc::EntryStatus::Complete;
  marker.parts.push_back(
      MessagePart{MessagePart::Switch{"switch:1", "Claude Code", "Codex", "claude-code", "codex"}});
  ASSERT_TRUE(chat_doc::schema::append_message(doc, marker).has_value());
  ASSERT_TRUE(chat_doc::schema::set_provider_switched(doc, true));
}

// The chat's last assistant message is finished and its last text ends with `text`.
bool reply_ends_with(const std::vector<chat_doc::SessionMessageEntry>& t, const std::string& text) {
  const auto* last = testing::last_assistant(t);
  if (!last || last->parts.empty() || t.back().status == chat_doc::EntryStatus::Streaming)
    return false;
  const auto* said = std::get_if<MessagePart::Text>(&last->parts.back().value);
  return said && said->text.ends_with(text);
}

// Two turns reach a parked session before its agent answers; its steer takes the first only.
// The first went with the hand-over, so the session that took it has seen the conversation; the
// second is still the session's when its program dies, and is sent again as a turn of its own.
TEST_F(ParkedTurnsTest, ASteerOfAParkedSessionTakesOnlyTheOldestHandedTurn) {
  auto fake = build_parked();
  fake->batch = 2;
  fake->dies = true;
  auto entry = run(host_->get_chat_doc("c1")).value();
  ASSERT_NO_FATAL_FAILURE(moved_from_claude(*entry->doc));
  // A slash command is never handed over: the session parks without the hand-over.
  queue("c1", "/status");
  ASSERT_NO_FATAL_FAILURE(wait_parked());
  ASSERT_FALSE(chat_doc::schema::fork_history_session(*entry->doc).has_value());
  ASSERT_NO_FATAL_FAILURE(deliver("first", "m1"));
  ASSERT_NO_FATAL_FAILURE(deliver("second", "m2"));
  ASSERT_TRUE(run_until([&] { return fake->started.size() == 2; }));
  EXPECT_TRUE(fake->started[1].prompt.ends_with("second")) << fake->started[1].prompt;
  EXPECT_EQ(chat_doc::schema::fork_history_session(*entry->doc), "thread-9");
  ASSERT_TRUE(run_until([&] { return reply_ends_with(transcript("c1"), "second"); }));
  run(engine_->stop_live_session("c1"));
}

// A session started without a turn is parked from its start, and still learns the provider
// session its agent reports opening: the chat's next start resumes it.
TEST_F(ParkedTurnsTest, AnIdleStartLearnsTheProviderSessionItsAgentOpens) {
  // Its idle runtime opens provider session "thread-idle" before it waits for turns.
  auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
  fake->family = HarnessKind::Codex;
  fake->first_turn = {
      AgentEvent{ev::SessionStarted{HarnessKind::Codex, "", {}, "", "thread-idle", ""}}};
  fake->idle_plays_first_turn = true;
  std::vector<harness::RegistryFamily> families;
  families.push_back({HarnessKind::Codex, fake, std::nullopt});
  build(std::move(families));
  create_chat("c1", HarnessKind::Codex);
  StartRequest request = turn_request(HarnessKind::Codex, "idle-1", "");
  request.idle = true;
  auto started = run(engine_->start_task(std::move(request)));
  ASSERT_TRUE(started.has_value()) << engine::to_string(started.error());
  ASSERT_NO_FATAL_FAILURE(wait_parked());
  ASSERT_NO_FATAL_FAILURE(deliver("carry on", "m1"));
  // The agent reported its session before it answered the turn.
  ASSERT_TRUE(run_until([&] { return reply_ends_with(transcript("c1"), "carry on"); }));
  auto provider = engine_->remembered_provider_session("c1");
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ(provider->session_id, "thread-idle");
  run(engine_->stop_live_session("c1"));
  ASSERT_TRUE(run_until([&] { return engine_->live_count() == 0; }));
  queue("c1", "and again");
  ASSERT_TRUE(run_until([&] { return fake->started.size() == 2; }));
  EXPECT_EQ(fake->started[1].resume_session, "thread-idle");
  run(engine_->stop_live_session("c1"));
}

// A chat whose provider lost its session is told so in the first reply of the new session. A
// session started without a turn gives no reply, so the notice waits for the next start's.
TEST_F(ParkedTurnsTest, TheLostSessionNoticeWaitsOutAnIdleStartForTheNextReply) {
  auto fake = build_with_fake(HarnessKind::Codex);
  create_chat("c1", HarnessKind::Codex);
  engine_->forget_provider_session("c1", std::string("thread-gone"), HarnessKind::Codex,
                                   dir_.path().string());
  StartRequest request = turn_request(HarnessKind::Codex, "idle-1", "");
  request.idle = true;
  auto started = run(engine_->start_task(std::move(request)));
  ASSERT_TRUE(started.has_value()) << engine::to_string(started.error());
  ASSERT_NO_FATAL_FAILURE(wait_parked());
  run(engine_->stop_live_session("c1"));
  ASSERT_TRUE(run_until([&] { return engine_->live_count() == 0; }));
  queue("c1", "hello again");
  ASSERT_TRUE(run_until([&] { return reply_ends_with(transcript("c1"), "one"); }));
  const auto t = transcript("c1");
  const auto* reply = testing::last_assistant(t);
  ASSERT_FALSE(reply->parts.empty());
  const auto* notice = std::get_if<MessagePart::Error>(&reply->parts.front().value);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(
      notice->message,
      "The provider no longer has this chat's earlier session, so this reply starts a new one");
  run(engine_->stop_live_session("c1"));
}

// A turn whose agent falls silent after finished output parks after the quiet time, idle with
// the outcome completed. Its reply is the chat's last completed turn only when no turn was
// handed to the session meanwhile.
TEST_F(ParkedTurnsTest, ATurnThatFallsSilentParksAndIsTheLastCompletedOnlyWithNoTurnHanded) {
  (*env_)["ROVEDIZI_TURN_QUIESCE_MS"] = "30";
  auto fake = std::make_shared<SilentHarness>(io_.get_executor());
  std::vector<harness::RegistryFamily> families;
  families.push_back({HarnessKind::Codex, fake, std::nullopt});
  build(std::move(families));
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "a turn handed to the session" : "no turn handed");
    const std::string chat = handed ? "c-handed" : "c-alone";
    create_chat(chat, HarnessKind::Codex);
    queue(chat, handed ? "wait for a steer" : "answer");
    if (handed) {
      ASSERT_TRUE(run_until([&] { return engine_->live_session(chat).has_value(); }));
      auto delivered = run(engine_->deliver_message(chat, "steer", "m-steer", util::now_unix_ms()));
      ASSERT_TRUE(delivered.has_value()) << engine::to_string(delivered.error());
      ASSERT_EQ(*delivered, dochost::DeliverOutcome::Delivered);
    }
    ASSERT_TRUE(run_until([&] {
      auto r = row(chat);
      return r && r->status == registry::SessionStatus::Idle && r->last_turn_outcome.has_value();
    }));
    EXPECT_TRUE(engine_->live_session(chat).has_value());
    auto r = row(chat).value();
    EXPECT_EQ(r.last_turn_outcome->status, registry::NativeTurnStatus::Completed);
    const auto t = transcript(chat);
    const auto* reply = testing::last_assistant(t);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->status, chat_doc::EntryStatus::Complete);
    if (handed)
      EXPECT_FALSE(r.last_completed_turn.has_value()) << *r.last_completed_turn;
    else
      EXPECT_EQ(r.last_completed_turn, reply->id);
    run(engine_->stop_live_session(chat));
  }
}

// An interrupt of a parking session's turn is the agent's to carry out, however long it takes
// to wind the turn down (the document host tears a session down that never settles): its own
// last words and its Done end the turn, which the engine does not end for it in the meantime.
TEST_F(ParkedTurnsTest, AnInterruptedTurnEndsWithTheAgentsOwnDoneHoweverLateItComes) {
  auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
  fake->family = HarnessKind::Codex;
  fake->first_turn = {harness::mock::text_delta("working on it")};
  // Longer than the grace a stopped session gets before the engine ends its turn.
  fake->interrupt_delay = std::chrono::milliseconds(4000);
  fake->interrupt_reply = {harness::mock::text_delta(" - wound down"),
                           harness::mock::done_event(harness::DoneStatus::Interrupted)};
  std::vector<harness::RegistryFamily> families;
  families.push_back({HarnessKind::Codex, fake, std::nullopt});
  build(std::move(families));
  create_chat("c1", HarnessKind::Codex);
  queue("c1", "go");
  ASSERT_TRUE(run_until([&] {
    const auto t = transcript("c1");
    const auto* reply = testing::last_assistant(t);
    return reply && !reply->parts.empty() &&
           engine_->session_status("c1") == dochost::SessionStatus::Working;
  }));
  engine_->interrupt_run("c1");
  ASSERT_TRUE(run_until([&] {
    auto r = row("c1");
    return r && r->status == registry::SessionStatus::Idle && r->last_turn_outcome.has_value();
  }));
  EXPECT_EQ(row("c1")->last_turn_outcome->status, registry::NativeTurnStatus::Interrupted);
  const auto t = transcript("c1");
  const auto* reply = testing::last_assistant(t);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->status, chat_doc::EntryStatus::Aborted);
  EXPECT_TRUE(reply_ends_with(t, " - wound down"));
  // The session stays for the next turn.
  EXPECT_TRUE(parked("c1"));
}

}  // namespace
}  // namespace rovedizi::sessions
