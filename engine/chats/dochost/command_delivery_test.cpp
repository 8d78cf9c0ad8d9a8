// Command execution on the road to the sessions engine: the processed-commands ledger, run and
// steer commands, commands found consumed at a restart, the mesh and run-row rules, and the
// prompt texts, against the fake sessions engine.

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>

#include "chat_doc/crdt_access.h"
#include "chat_doc/queue.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/command_drain.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/queued_send.h"
#include "engine/chats/dochost/testing/delivery_fixture.h"
#include "engine/chats/dochost/turn_handoff.h"
#include "engine/dispatch/chat_handlers.h"
#include "engine/dispatch/queue_actions.h"
#include "util/sqlite.h"
#include "util/time.h"

namespace rovedizi::dochost {
namespace {

using chat_doc::SessionCommandPayload;
using chat_doc::SessionCommandStatus;
using testing::DeliveryTest;

// Regression: a pass read the ledger, another pass then consumed and executed the command, and
// the first pass executed it a second time ("no pending input request" over the applied
// outcome). The ledger insert is the claim: a pass whose insert finds the row does not execute.
// A second connection holds the ledger row uncommitted while the pass reads the ledger, and
// commits it while the pass waits to record its claim.
TEST_F(DeliveryTest, CommandConsumedAfterThePassReadTheLedgerIsNotExecutedAgain) {
  wait_for_input("r1");
  auto entry = open("c1");
  auto other = util::sqlite::Database::open(dir_.db()).value();
  ASSERT_TRUE(other.set_busy_timeout(5000));
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  // Stamped now: an older row would be pruned from the ledger by the pass's own insert.
  ASSERT_TRUE(
      other.exec("INSERT INTO processed_commands (command_id, processed_at) VALUES ('cmd-1', " +
                 std::to_string(util::now_unix_ms()) + ")"));
  chat_doc::SessionCommandEntry c;
  c.id = "cmd-1";
  c.payload = SessionCommandPayload{SessionCommandPayload::RespondInput{
      "r1", {chat_doc::UserInputAnswer{"q1", {"Yes"}}}, std::nullopt}};
  c.issued_by = "device-a";
  c.issued_at = util::now_unix_ms();
  ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, c));
  ASSERT_TRUE(run_until([&] { return host_->executing_commands().contains("cmd-1"); }));
  ASSERT_TRUE(other.exec("COMMIT"));
  // The pass executes a command only while it holds the command's claim: once the claim is
  // let go, what it did with the command is done.
  ASSERT_TRUE(run_until([&] { return !host_->executing_commands().contains("cmd-1"); }));
  EXPECT_TRUE(sessions_.events.empty());
  EXPECT_EQ(sessions_.live["c1"].pending_input_requests, std::vector<std::string>{"r1"});
}

TEST_F(DeliveryTest, WrittenOutcomeIsNotReplacedByALaterOne) {
  host_->wire_sessions(nullptr);  // no pass executes anything
  const std::string id = queue_command(SessionCommandPayload{SessionCommandPayload::Interrupt{}});
  auto entry = open("c1");
  write_command_outcome(*entry->doc, "c1", id, SessionCommandStatus::Applied, std::nullopt);
  write_command_outcome(*entry->doc, "c1", id, SessionCommandStatus::Rejected,
                        std::string("no pending input request"));
  auto c = command(id).value();
  EXPECT_EQ(c.status, SessionCommandStatus::Applied);
  EXPECT_FALSE(c.resolution);
}

// Regression: the first pass of a chat opened again recorded the outcome the document held for
// a command whose settle was still under way (a relayed execution waiting for its document to
// be stored), so the ledger could hold an outcome whose effect was never stored. A command
// under another's claim is left to its holder; once no one holds it, the pass records it.
TEST_F(DeliveryTest, AFirstPassLeavesTheLedgerRowOfACommandBeingSettledToItsSettler) {
  auto entry = open("c1");
  ASSERT_TRUE(store_->mark_command_processed_at("cmd-1", util::now_unix_ms()).value());
  chat_doc::SessionCommandEntry c;
  c.id = "cmd-1";
  c.payload = SessionCommandPayload{SessionCommandPayload::Interrupt{}};
  c.issued_by = "device-a";
  c.issued_at = util::now_unix_ms();
  auto settler = ExecutingClaim::take(*host_, "cmd-1");
  ASSERT_TRUE(settler);
  ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, c));
  write_command_outcome(*entry->doc, "c1", "cmd-1", SessionCommandStatus::Applied,
                        std::string("stopped"));
  // The ledger is looked at by the first pass after an open.
  auto first_pass = [&] {
    entry->ledger_checked = false;
    run(execute_queued_command(*host_, entry, true));
    return store_->command_outcome("cmd-1").value();
  };
  EXPECT_EQ(first_pass(), std::nullopt);
  // Left to its holder, the command is looked at again by the next pass.
  settler.reset();
  run(execute_queued_command(*host_, entry, true));
  const auto recorded = store_->command_outcome("cmd-1").value();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->status, "applied");
  EXPECT_EQ(recorded->resolution, "stopped");
}

TEST_F(DeliveryTest, RespondInputWithoutAnyRequestIsRejected) {
  SessionCommandPayload::RespondInput answer{"nope", {}, std::nullopt};
  const std::string id = queue_command(SessionCommandPayload{answer});
  ASSERT_TRUE(run_until([&] { return resolved(id); }));
  auto c = command(id).value();
  EXPECT_EQ(c.status, SessionCommandStatus::Rejected);
  EXPECT_EQ(c.resolution, "no pending input request");
}

TEST_F(DeliveryTest, RunCommandWritesTheUserEntryAndStartsATurn) {
  const std::string id = queue_command(run_payload("m1", "do it"));
  ASSERT_TRUE(run_until([&] { return resolved(id); }));
  EXPECT_EQ(command(id)->status, SessionCommandStatus::Applied);
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, "m1");
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].id, "m1");
  EXPECT_TRUE(store_->command_processed(id).value());
}

TEST_F(DeliveryTest, RunWhileABusyTurnCannotTakeInputIsHeldInTheQueue) {
  busy_turn();
  const std::string id = queue_command(run_payload("m1", "later"));
  ASSERT_TRUE(run_until([&] { return resolved(id); }));
  EXPECT_EQ(command(id)->resolution, "held until the turn ends");
  auto queue = chat_doc::schema::read_queue(*open("c1")->doc);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].id, "m1");
  EXPECT_TRUE(sessions_.turns.empty());
}

// Regression: a run that another start of the chat's turn got in before, and that was held
// behind the turn that start dispatched, left a queue paused by an earlier Stop paused, so the
// message "held until the turn ends" was never sent when the turn ended. Held that way, as held
// any other way, the user's new message lets the queue go on: its entry leaves the transcript,
// it waits at the queue's head and is sent with its own settings once the turn ends.
TEST_F(DeliveryTest, ARunHeldBehindAnotherStartsTurnIsSentWhenThatTurnEnds) {
  auto entry = open("c1");
  entry->queued_send_pending.store(true);  // paused by a Stop
  auto payload = run_payload("m1", "after that");
  std::get<SessionCommandPayload::Run>(payload.value).request.sandbox =
      proto::SandboxMode::ReadOnly;
  auto outcome = run_behind_other_start(entry, payload, [&] {
    ASSERT_EQ(messages().size(), 1u);  // the run's entry, written as it was sent
    busy_turn();                       // the turn the other start dispatched
  });
  ASSERT_TRUE(outcome) << engine::to_string(outcome.error());
  EXPECT_EQ(outcome->resolution, "held until the turn ends");
  EXPECT_TRUE(messages().empty());
  auto queue = chat_doc::schema::read_queue(*entry->doc);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].id, "m1");
  EXPECT_FALSE(entry->queued_send_pending.load());
  EXPECT_TRUE(sessions_.turns.empty());

  sessions_.live.erase("c1");
  sessions_.status["c1"] = SessionStatus::Idle;
  run(send_queued_row(*host_, entry));
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, "m1");
  EXPECT_EQ(sessions_.turns[0].config.sandbox, proto::SandboxMode::ReadOnly);
}

// A run behind another start is held as it would be had that start's turn been running before
// it: a turn of another family holds it until the turn ends, though that turn takes input
// mid-turn, and it then runs in its own family.
TEST_F(DeliveryTest, ARunOfAnotherFamilyThanTheTurnAnotherStartDispatchedWaitsForItsEnd) {
  auto entry = open("c1");
  auto payload = run_payload("m1", "in codex");
  std::get<SessionCommandPayload::Run>(payload.value).request.harness = proto::HarnessKind::Codex;
  auto outcome = run_behind_other_start(entry, payload, [&] { busy_turn(true); });
  ASSERT_TRUE(outcome) << engine::to_string(outcome.error());
  EXPECT_EQ(outcome->resolution, "held until the turn ends");
  EXPECT_TRUE(sessions_.turns.empty());
  EXPECT_TRUE(messages().empty());
  auto queue = chat_doc::schema::read_queue(*entry->doc);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].id, "m1");

  sessions_.live.erase("c1");
  sessions_.status["c1"] = SessionStatus::Idle;
  run(send_queued_row(*host_, entry));
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].config.harness, proto::HarnessKind::Codex);
}

// Two devices may queue under one id: cancelling the held send takes the message the delete
// removes into the transcript, and the other copy stays queued, word for word.
TEST_F(DeliveryTest, CancelledHeldSendWritesTheMessageItTakesFromTheQueue) {
  sessions_.status["c1"] = SessionStatus::Working;
  auto entry = open("c1");
  for (const char* text : {"first", "second"}) {
    chat_doc::QueuedMessage m;
    m.id = "m1";
    m.text = text;
    m.issued_by = "device-b";
    m.issued_at = util::now_unix_ms();
    ASSERT_TRUE(chat_doc::schema::queue_message(*entry->doc, m));
  }
  {
    std::lock_guard lock(entry->send_mutex);
    entry->held_send_ids = {"m1"};
  }
  cancel_held_send(*host_, *entry);
  const auto written = messages();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], make_user_entry("m1", "first", written[0].created_at, host_->device_id()));
  const auto queue = chat_doc::schema::read_queue(*entry->doc);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].text, "second");
}

// Another chat's agent steers no turn that runs looser than its own sandbox: its words wait in
// the queue and then start a turn of their own within that sandbox, never auto-approved. A turn
// within the cap takes the steer, and a chat with no live session starts a capped turn.
TEST_F(DeliveryTest, AnotherChatsSteerReachesNoLooserTurnThanItsSandbox) {
  using proto::SandboxMode;
  auto steer_payload = [](std::string message_id, SandboxMode cap) {
    SessionCommandPayload::Steer steer;
    steer.prompt = "also run the linter";
    steer.message_id = std::move(message_id);
    steer.sandbox_cap = cap;
    return SessionCommandPayload{std::move(steer)};
  };
  busy_turn(true);
  sessions_.deliver_outcome = DeliverOutcome::Delivered;

  // A full-access, auto-approved turn: held, with the cap stored beside the message.
  sessions_.last_config->sandbox = SandboxMode::DangerFullAccess;
  sessions_.last_config->auto_approve = true;
  const std::string held = queue_command(steer_payload("m-held", SandboxMode::WorkspaceWrite));
  ASSERT_TRUE(run_until([&] { return resolved(held); }));
  EXPECT_EQ(command(held)->resolution, "held until the turn ends");
  EXPECT_TRUE(sessions_.delivered.empty());
  auto queue = chat_doc::schema::read_queue(*open("c1")->doc);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].id, "m-held");
  EXPECT_EQ(queue[0].sandbox_cap, SandboxMode::WorkspaceWrite);
  // Once the turn ends it runs as its own turn within the cap.
  sessions_.live.erase("c1");
  sessions_.status["c1"] = SessionStatus::Idle;
  run(send_queued_row(*host_, open("c1")));
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, "m-held");
  EXPECT_EQ(sessions_.turns[0].config.sandbox, SandboxMode::WorkspaceWrite);
  EXPECT_FALSE(sessions_.turns[0].config.auto_approve);

  // A read-only turn that asks the user: the steer reaches it.
  sessions_.turns.clear();
  busy_turn(true);
  sessions_.last_config->sandbox = SandboxMode::ReadOnly;
  sessions_.last_config->auto_approve = false;
  const std::string taken = queue_command(steer_payload("m-taken", SandboxMode::WorkspaceWrite));
  ASSERT_TRUE(run_until([&] { return resolved(taken); }));
  EXPECT_EQ(command(taken)->status, SessionCommandStatus::Applied);
  EXPECT_EQ(sessions_.delivered, std::vector<std::string>{"c1:also run the linter"});

  // No live session: the turn it starts is held to the cap.
  sessions_.live.erase("c1");
  sessions_.status["c1"] = SessionStatus::Idle;
  sessions_.deliver_outcome = DeliverOutcome::NoLiveSession;
  sessions_.last_config->sandbox = SandboxMode::DangerFullAccess;
  sessions_.last_config->auto_approve = true;
  const std::string started = queue_command(steer_payload("m-new", SandboxMode::ReadOnly));
  ASSERT_TRUE(run_until([&] { return resolved(started); }));
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, "m-new");
  EXPECT_EQ(sessions_.turns[0].config.sandbox, SandboxMode::ReadOnly);
  EXPECT_FALSE(sessions_.turns[0].config.auto_approve);
}

// A run found consumed without an outcome while its chat works, with nothing of it stored: its
// effect never began, so the next pass runs it once instead of rejecting it.
TEST_F(DeliveryTest, CommandConsumedButNeverResolvedInAWorkingChatRunsOnTheNextPass) {
  sessions_.status["c1"] = SessionStatus::Working;
  auto entry = open("c1");
  chat_doc::SessionCommandEntry c;
  c.id = "cmd-1";
  c.payload = run_payload("m1", "lost");
  c.issued_by = "device-a";
  c.issued_at = util::now_unix_ms();
  ASSERT_TRUE(store_->mark_command_processed_at("cmd-1", util::now_unix_ms()).value());
  ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, c));
  ASSERT_TRUE(run_until([&] { return resolved("cmd-1"); }));
  EXPECT_EQ(command("cmd-1")->status, SessionCommandStatus::Applied);
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, "m1");
}

// A run found consumed without an outcome at a restart: it never reached its agent when its
// user entry is not stored (whatever other turns of the chat journaled), or when the chat
// journaled nothing since it was consumed; a stored entry with journal lines after it is a run
// that was carried out: it is settled as applied and not run again.
TEST_F(DeliveryTest, ACommandConsumedButNeverBegunRunsOnceAndOneThatBeganIsSettledAsCarriedOut) {
  struct Case {
    std::string chat;
    bool journaled;
    bool entry_stored;
    bool runs;
  } cases[] = {
      {"c-nothing-began", false, false, true},
      {"c-another-turn-journaled", true, false, true},
      {"c-entry-stored-nothing-journaled", false, true, true},
      {"c-entry-stored-and-journaled", true, true, false},
  };
  for (const auto& k : cases) {
    const std::string& chat = k.chat;
    SCOPED_TRACE(chat);
    const std::string id = "cmd-" + chat;
    sessions_.status[chat] = SessionStatus::Idle;
    sessions_.journaled = k.journaled;
    sessions_.turns.clear();
    auto entry = open(chat);
    auto find = [&]() -> std::optional<chat_doc::SessionCommandEntry> {
      auto commands = chat_doc::schema::read_commands(*entry->doc).value();
      for (auto& c : commands) {
        if (c.id == id) return c;
      }
      return std::nullopt;
    };
    if (k.entry_stored) {
      ASSERT_TRUE(
          write_user_message(*entry->doc, "m-" + chat, "lost", util::now_unix_ms(), "device-a"));
    }
    chat_doc::SessionCommandEntry c;
    c.id = id;
    c.payload = run_payload("m-" + chat, "lost");
    c.issued_by = "device-a";
    c.issued_at = util::now_unix_ms();
    ASSERT_TRUE(store_->mark_command_processed_at(id, util::now_unix_ms()).value());
    ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, c));
    ASSERT_TRUE(run_until([&] {
      auto now = find();
      return now && now->status != SessionCommandStatus::Pending;
    }));
    if (k.runs) {
      EXPECT_EQ(find()->status, SessionCommandStatus::Applied);
      ASSERT_EQ(sessions_.turns.size(), 1u);
      EXPECT_EQ(sessions_.turns[0].message_id, "m-" + chat);
      ASSERT_TRUE(run_until([&] {
        auto outcome = store_->command_outcome(id);
        return outcome && *outcome && (*outcome)->status == "applied";
      }));
      // The stored entry is the run's: it is not written twice.
      auto messages = chat_doc::schema::read_messages(*entry->doc).value();
      EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                              [&](const auto& m) { return m.id == "m-" + chat; }),
                1);
    } else {
      EXPECT_EQ(find()->status, SessionCommandStatus::Applied);
      EXPECT_EQ(find()->resolution, std::nullopt);
      EXPECT_TRUE(sessions_.turns.empty());
      ASSERT_TRUE(run_until([&] {
        auto outcome = store_->command_outcome(id);
        return outcome && *outcome && (*outcome)->status == "applied";
      }));
    }
  }
}

TEST_F(DeliveryTest, RunListedBeforeAnExecutedStopIsCancelledAndWrittenOnce) {
  auto entry = open("c1");
  sessions_.status["c1"] = SessionStatus::Working;
  auto make = [](std::string id, SessionCommandPayload payload) {
    chat_doc::SessionCommandEntry c;
    c.id = std::move(id);
    c.payload = std::move(payload);
    c.issued_by = "device-a";
    c.issued_at = util::now_unix_ms();
    return c;
  };
  {
    std::lock_guard lock(entry->send_mutex);
    entry->last_stop_id = "stop";
  }
  auto command_lock = entry->command_lock.try_lock();  // keeps the drain from running the prompt
  ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, make("run", run_payload("m1", "old"))));
  ASSERT_TRUE(chat_doc::schema::write_command(
      *entry->doc, make("stop", SessionCommandPayload{SessionCommandPayload::Interrupt{}})));
  auto command_entry = command("run").value();
  auto outcome = run(handle_send_message(*host_, entry, command_entry)).value();
  EXPECT_EQ(outcome.resolution, "cancelled by the Stop sent after it");
  EXPECT_TRUE(sessions_.turns.empty());
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].id, "m1");
}

class MeshDeliveryTest : public DeliveryTest {
 protected:
  static constexpr std::string_view kMeshOff =
      "Agents can't start work on your other devices: Mesh is off in Settings → Devices.";
  DocHostOptions options() override {
    DocHostOptions o = DeliveryTest::options();
    o.agent_work_refusal = [] { return std::optional<std::string>(kMeshOff); };
    return o;
  }
};

TEST_F(MeshDeliveryTest, AgentPromptsFromAnotherDeviceFollowTheMeshSettings) {
  struct Case {
    std::optional<std::string> agent_device;
    bool steer;
    bool refused;
  };
  const Case cases[] = {
      {"device-b", false, true},    {"device-b", true, true},    {"device-a", false, false},
      {std::nullopt, false, false}, {std::nullopt, true, false},
  };
  auto entry = open("c1");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string message_id = "m" + std::to_string(n++);
    chat_doc::SessionCommandEntry command;
    command.id = "cmd-" + message_id;
    if (c.steer) {
      SessionCommandPayload::Steer steer;
      steer.message_id = message_id;
      steer.prompt = "go";
      command.payload = SessionCommandPayload{steer};
    } else {
      command.payload = run_payload(message_id, "go");
    }
    command.issued_by = "device-b";
    command.issued_at = util::now_unix_ms();
    if (c.agent_device) command.agent = chat_doc::AgentOrigin{*c.agent_device, "other-chat"};
    const std::size_t turns = sessions_.turns.size();
    auto outcome = run(handle_send_message(*host_, entry, command)).value();
    if (c.refused) {
      EXPECT_EQ(outcome.status, SessionCommandStatus::Rejected);
      EXPECT_EQ(outcome.resolution, std::string(kMeshOff));
      EXPECT_EQ(sessions_.turns.size(), turns);
    } else {
      EXPECT_EQ(outcome.status, SessionCommandStatus::Applied);
      EXPECT_EQ(sessions_.turns.size(), turns + 1);
    }
  }
  // Nothing of a refused prompt reaches the transcript.
  for (const auto& m : messages()) EXPECT_NE(m.id, "m0");
}

class RunRowDeliveryTest : public DeliveryTest {
 protected:
  DocHostOptions options() override {
    DocHostOptions o = DeliveryTest::options();
    o.prepare_run_row = [this](
                            std::string_view chat_id,
                            const RunConfig& run) -> std::expected<RunRow, registry::ChatRowError> {
      prepared_.push_back(std::string(chat_id) + ":" + run.cwd);
      if (fail_) return std::unexpected(registry::ChatRowError{{"registry row unreadable"}});
      return row_;
    };
    return o;
  }
  std::vector<std::string> prepared_;
  RunRow row_;
  bool fail_ = false;
};

TEST_F(RunRowDeliveryTest, AHomeFolderRunInAScratchChatWorksInItsScratchFolder) {
  const std::string scratch = "~/.rovedizi/scratch/2026-12-28-abc";
  struct Case {
    std::string asked;
    std::optional<std::string> row_cwd;
    bool has_space;
    std::string used;
  };
  const Case cases[] = {
      {"~/", scratch, false, scratch},
      {"  ~ ", scratch, false, scratch},
      {"", scratch, false, scratch},
      {"~/", scratch, true, "~/"},
      {"~/", scratch + "/deeper", false, "~/"},
      {"~/work", scratch, false, "~/work"},
      {"~/", std::nullopt, false, "~/"},
  };
  auto entry = open("c1");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    row_ = RunRow{c.row_cwd, c.has_space, std::nullopt};
    chat_doc::SessionCommandEntry command;
    command.id = "cmd-" + std::to_string(n);
    auto payload = run_payload("m" + std::to_string(n++), "go");
    std::get<SessionCommandPayload::Run>(payload.value).request.cwd = c.asked;
    command.payload = payload;
    command.issued_by = "device-a";
    command.issued_at = util::now_unix_ms();
    const std::size_t turns = sessions_.turns.size();
    ASSERT_TRUE(run(handle_send_message(*host_, entry, command)));
    ASSERT_EQ(sessions_.turns.size(), turns + 1);
    EXPECT_EQ(sessions_.turns.back().config.cwd, c.used);
    EXPECT_EQ(prepared_.back(), "c1:" + c.asked);
  }
  // A row that cannot be read fails the run with the registry's text; nothing starts.
  fail_ = true;
  chat_doc::SessionCommandEntry command;
  command.id = "cmd-fail";
  command.payload = run_payload("m-fail", "go");
  command.issued_at = util::now_unix_ms();
  auto failed = run(handle_send_message(*host_, entry, command));
  ASSERT_FALSE(failed);
  EXPECT_EQ(engine::to_string(failed.error()), "registry row unreadable");
  EXPECT_EQ(sessions_.turns.size(), std::size(cases));
}

TEST_F(RunRowDeliveryTest, ARunOfAnotherFamilyThanTheRunningSessionWaitsForTheTurnToEnd) {
  busy_turn(true);
  using proto::HarnessKind;
  struct Case {
    std::optional<HarnessKind> settings;
    std::optional<HarnessKind> asked;
    bool held;
  };
  const Case cases[] = {
      {HarnessKind::Codex, std::nullopt, true},
      {HarnessKind::Mock, std::nullopt, false},
      {HarnessKind::Codex, HarnessKind::Mock, false},
      {HarnessKind::Mock, HarnessKind::Codex, true},
  };
  auto entry = open("c1");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    row_.harness = c.settings;
    chat_doc::SessionCommandEntry command;
    command.id = "cmd-" + std::to_string(n);
    auto payload = run_payload("m" + std::to_string(n++), "go");
    std::get<SessionCommandPayload::Run>(payload.value).request.harness = c.asked;
    command.payload = payload;
    command.issued_at = util::now_unix_ms();
    const std::size_t turns = sessions_.turns.size();
    auto outcome = run(handle_send_message(*host_, entry, command)).value();
    if (c.held) {
      EXPECT_EQ(outcome.resolution, "held until the turn ends");
      EXPECT_EQ(sessions_.turns.size(), turns);
    } else {
      EXPECT_EQ(outcome.resolution, std::nullopt);
      EXPECT_EQ(sessions_.turns.size(), turns + 1);
    }
  }
}

TEST_F(DeliveryTest, TurnPromptCases) {
  chat_doc::QueuedMessage m;
  m.text = "look";
  m.attachments = {"a.png", "b.png"};
  const std::string suffix =
      "\n\nAttached images (local files — open them to view):\n- a.png\n- b.png";
  EXPECT_EQ(turn_prompt(m), "look" + suffix);
  m.text = "look" + suffix;
  EXPECT_EQ(turn_prompt(m), "look" + suffix);
  m.text = "  ";
  EXPECT_EQ(turn_prompt(m), "See the attached image(s)." + suffix);
  m.attachments.clear();
  EXPECT_EQ(turn_prompt(m), "  ");
}

TEST_F(DeliveryTest, AnswerTextCases) {
  chat_doc::UserInputQuestion q;
  q.id = "q1";
  q.question = "Q";
  std::vector<chat_doc::UserInputAnswer> answers{{"q1", {"A", "B"}}};
  EXPECT_EQ(answer_text(answers, {q}), "Answering your earlier question:\nQ — A, B");
  q.question = "  ";
  EXPECT_EQ(answer_text(answers, {q}), "Answering your earlier question:\nA, B");
  EXPECT_EQ(answer_text(answers, {}), "Answering your earlier question:\nA, B");
}

}  // namespace
}  // namespace rovedizi::dochost
