// The road from the queue to the sessions engine: queued sends, the turn hand-off, the queue's
// Stop, and answers to the agent's questions, against the fake sessions engine.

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

TEST_F(DeliveryTest, QueuedMessageRunsAsATurnUnderItsOwnId) {
  const std::string id = queue_text("hello");
  ASSERT_TRUE(run_until([&] { return sessions_.turns.size() == 1; }));
  EXPECT_EQ(sessions_.turns[0].message_id, id);
  EXPECT_EQ(sessions_.turns[0].prompt, "hello");
  auto transcript = messages();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].id, id);
  EXPECT_EQ(transcript[0].role, chat_doc::EntryRole::User);
  EXPECT_EQ(chat_doc::SessionMessageEntry::serialize(transcript[0]).at("parts"),
            boost::json::parse(R"([{"kind":"text","id":"t0","text":"hello"}])"));
  EXPECT_TRUE(chat_doc::schema::read_queue(*open("c1")->doc).empty());
}

// A message queued into an idle chat goes to the agent at once, but never before a command stored
// ahead of it: a Stop not yet executed runs first. Whether the Stop then holds the message back
// depends on whether its clock reads the message as queued after it (the same millisecond counts
// as before); the message either runs or waits in the queue, never lost.
TEST_F(DeliveryTest, AMessageQueuedBehindAStoredStopStartsOnlyAfterIt) {
  auto entry = open("c1");
  chat_doc::SessionCommandEntry stop;
  stop.id = "stop";
  stop.payload = SessionCommandPayload{SessionCommandPayload::Interrupt{}};
  stop.issued_by = "device-a";
  stop.issued_at = util::now_unix_ms();
  ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, stop));
  std::vector<int> stops_at_start;
  sessions_.on_start = [&](const TurnRequest&) {
    stops_at_start.push_back(sessions_.stops_recorded);
  };
  const std::string id = queue_text("hello");
  auto queued = [&] {
    auto queue = chat_doc::schema::read_queue(*entry->doc);
    return queue.size() == 1 && queue[0].id == id;
  };
  ASSERT_TRUE(run_until([&] {
    return resolved("stop") &&
           (sessions_.turns.size() == 1 || (queued() && entry->queued_send_pending.load()));
  }));
  EXPECT_EQ(stops_at_start, std::vector<int>(sessions_.turns.size(), 1));
  if (!sessions_.turns.empty()) {
    EXPECT_EQ(sessions_.turns[0].message_id, id);
  }
}

// A Stop stored but not carried out yet (here: its call has not stored it) holds the queue: the
// sender takes nothing while it waits, so no message behind it is started and then stopped by
// it, however the passes interleave. Once it has acted, a message this device queued after it
// runs; one queued before it, or by another device whose clock cannot tell, waits for an
// explicit send.
TEST_F(DeliveryTest, APendingStopStopsOnlyWhatWasQueuedBeforeIt) {
  struct Case {
    std::string chat;
    std::string issued_by;
    std::int64_t after_stop_ms;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"queued-after", "device-a", 1000, true},
      {"queued-before", "device-a", -1000, false},
      {"other-device", "device-b", 1000, false},
  };
  sessions_.start_sets_working = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    sessions_.turns.clear();
    const int live_stops = sessions_.live_stops;
    std::optional<int> stops_at_start;
    sessions_.on_start = [&](const TurnRequest&) { stops_at_start = sessions_.stops_recorded; };
    const int stops_before = sessions_.stops_recorded;
    auto entry = open(c.chat);
    chat_doc::SessionCommandEntry stop;
    stop.id = "stop-" + c.chat;
    stop.payload = SessionCommandPayload{SessionCommandPayload::Interrupt{}};
    stop.issued_by = "device-a";
    stop.issued_at = util::now_unix_ms();
    entry->unstored_ids.insert(stop.id);
    ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, stop));
    chat_doc::QueuedMessage message;
    message.id = "m-" + c.chat;
    message.text = "hello";
    message.issued_by = c.issued_by;
    message.issued_at = stop.issued_at + c.after_stop_ms;
    ASSERT_TRUE(chat_doc::schema::queue_message(*entry->doc, message));

    run(send_queued_row(*host_, entry));
    EXPECT_TRUE(sessions_.turns.empty());

    entry->unstored_ids.erase(stop.id);
    kick_chat(*host_, entry);
    auto stop_settled = [&] {
      const auto commands = chat_doc::schema::read_commands(*entry->doc).value();
      return std::ranges::any_of(commands, [&](const chat_doc::SessionCommandEntry& command) {
        return command.id == stop.id && command.status == SessionCommandStatus::Applied;
      });
    };
    if (c.runs) {
      ASSERT_TRUE(run_until([&] { return stop_settled() && sessions_.turns.size() == 1; }));
      EXPECT_EQ(sessions_.turns[0].message_id, message.id);
      EXPECT_EQ(stops_at_start, stops_before + 1);  // started after the Stop acted
      EXPECT_EQ(sessions_.live_stops, live_stops);  // and never stopped by it
      EXPECT_TRUE(chat_doc::schema::read_queue(*entry->doc).empty());
    } else {
      ASSERT_TRUE(run_until([&] { return stop_settled(); }));
      EXPECT_TRUE(entry->queued_send_pending.load());
      EXPECT_TRUE(sessions_.turns.empty());
      auto queue = chat_doc::schema::read_queue(*entry->doc);
      ASSERT_EQ(queue.size(), 1u);
      EXPECT_EQ(queue[0].id, message.id);
    }
    sessions_.status[c.chat] = SessionStatus::Idle;
  }
  sessions_.on_start = nullptr;
}

// A pending command this engine cannot read (here of a kind it does not know) is skipped as its
// reader skips it: a message queued into the idle chat is still taken at once, and the entry is
// left as it was written.
TEST_F(DeliveryTest, AnUnreadablePendingCommandLeavesTheAtOnceDeliveryOn) {
  namespace ca = chat_doc::crdt_access;
  auto entry = open("c1");
  {
    auto list = entry->doc->commands();
    auto odd = list.insert_container<crdt::MapHandle>(list.size());
    ASSERT_TRUE(odd);
    ASSERT_TRUE(ca::put(*odd, "id", crdt::Value(std::string("odd"))));
    ASSERT_TRUE(ca::put_json(*odd, "payload", boost::json::parse(R"({"kind":"fly"})")));
    ASSERT_TRUE(ca::put(*odd, "issuedBy", crdt::Value(std::string("device-b"))));
    ASSERT_TRUE(ca::put(*odd, "issuedAt", crdt::Value(std::int64_t{1})));
    ASSERT_TRUE(ca::put(*odd, "status", crdt::Value(std::string("pending"))));
    chat_doc::schema::commit(*entry->doc);
  }
  chat_doc::QueuedMessage message;
  message.id = "m1";
  message.text = "hello";
  message.issued_by = "device-a";
  message.issued_at = util::now_unix_ms();
  // As the QueueMessage call does: not stored yet, so only the offer below may take it.
  entry->unstored_ids.insert(message.id);
  ASSERT_TRUE(chat_doc::schema::queue_message(*entry->doc, message));
  const AtOnce at_once = run(queue_at_once(*host_, entry, message.id));
  entry->unstored_ids.erase(message.id);
  EXPECT_TRUE(at_once.taken);
  EXPECT_TRUE(at_once.stored);
  ASSERT_TRUE(run_until([&] { return sessions_.turns.size() == 1; }));
  EXPECT_EQ(sessions_.turns[0].message_id, message.id);
  const auto stored = entry->doc->commands().deep_value();
  ASSERT_EQ(stored.as_array().size(), 1u);
  EXPECT_EQ(stored.as_array()[0].at("status"), "pending");
}

// A hand-off that throws is a failed hand-off, on either road: the message goes back to the
// head of the queue, out of the transcript, and the queue waits for an explicit send, which
// runs it once. Before, it stayed in the transcript unsent until a restart.
TEST_F(DeliveryTest, AHandOffThatThrowsPutsTheMessageBackForAnExplicitSend) {
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "taken at once" : "sent by the queue's sender");
    const std::string chat = at_once ? "c-at-once" : "c-sender";
    sessions_.turns.clear();
    int throws = 1;
    sessions_.on_start = [&](const TurnRequest&) {
      if (throws-- > 0) throw std::runtime_error("the agent went away");
    };
    if (!at_once) sessions_.status[chat] = SessionStatus::Working;
    rpc_types::QueueMessageParams p;
    p.chatId = chat;
    p.text = "hello";
    auto queued = run(dispatch::handle_queue_message(*host_, p));
    ASSERT_TRUE(queued);
    const std::string id(queued.value().at("id").as_string());
    auto entry = open(chat);
    if (!at_once) {
      sessions_.status[chat] = SessionStatus::Idle;
      run(send_queued_row(*host_, entry));
    }
    ASSERT_TRUE(run_until([&] {
      auto queue = chat_doc::schema::read_queue(*entry->doc);
      return entry->queued_send_pending.load() && queue.size() == 1 && queue[0].id == id;
    }));
    EXPECT_TRUE(entry->queued_send_pending.load());
    EXPECT_TRUE(sessions_.turns.empty());
    EXPECT_TRUE(chat_doc::schema::read_messages(*entry->doc).value().empty());

    auto sent = run(dispatch::handle_send_queued_message_now(*host_, {chat, id, {}, {}}));
    ASSERT_TRUE(sent) << engine::to_string(sent.error());
    ASSERT_TRUE(run_until([&] { return sessions_.turns.size() == 1; }));
    EXPECT_EQ(sessions_.turns[0].message_id, id);
    EXPECT_TRUE(chat_doc::schema::read_queue(*entry->doc).empty());
  }
  sessions_.on_start = nullptr;
}

// A QueueMessage call cancelled while its message is being taken at once leaves the message to
// the host: it is stored and runs once, never left in the transcript without its turn.
TEST_F(DeliveryTest, ACancelledCallsMessageTakenAtOnceStillRunsOnce) {
  auto entry = open("c1");
  rpc_types::QueueMessageParams p;
  p.chatId = "c1";
  p.text = "hello";
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  boost::asio::co_spawn(
      io_, dispatch::handle_queue_message(*host_, p),
      boost::asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr, dispatch::Reply) { ended = true; }));
  // Cancelled while the turn's start is being marked, the step before the take.
  ASSERT_TRUE(run_until([&] { return sessions_.marks == 1; }));
  cancel.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return ended && sessions_.turns.size() == 1; }));
  EXPECT_EQ(sessions_.turns[0].prompt, "hello");
  auto transcript = messages();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].id, sessions_.turns[0].message_id);
  EXPECT_TRUE(chat_doc::schema::read_queue(*entry->doc).empty());
}

// A message an agent sent runs at most with the sandbox it carries and never approves by
// itself, whatever the chat's own settings; the cap is stored with the message, so a damaged
// word caps to read-only, and a message without one runs as the chat is set.
TEST_F(DeliveryTest, AnAgentsMessageRunsWithinTheSandboxItCarries) {
  using proto::SandboxMode;
  struct Case {
    std::optional<std::string> cap;
    SandboxMode chat;
    SandboxMode want;
    bool want_auto_approve;
  };
  const std::vector<Case> cases = {
      {"read-only", SandboxMode::DangerFullAccess, SandboxMode::ReadOnly, false},
      {"workspace-write", SandboxMode::DangerFullAccess, SandboxMode::WorkspaceWrite, false},
      {"danger-full-access", SandboxMode::ReadOnly, SandboxMode::ReadOnly, false},
      {"Loose", SandboxMode::DangerFullAccess, SandboxMode::ReadOnly, false},
      {std::nullopt, SandboxMode::DangerFullAccess, SandboxMode::DangerFullAccess, true},
  };
  for (const auto& c : cases) {
    sessions_.turns.clear();
    sessions_.last_config->sandbox = c.chat;
    sessions_.last_config->auto_approve = true;
    rpc_types::QueueMessageParams p;
    p.chatId = "c1";
    p.text = "run the build";
    p.sandbox_cap = c.cap;
    ASSERT_TRUE(run(dispatch::handle_queue_message(*host_, p)).has_value());
    ASSERT_TRUE(run_until([&] { return sessions_.turns.size() == 1; }));
    EXPECT_EQ(sessions_.turns[0].config.sandbox, c.want) << c.cap.value_or("none");
    EXPECT_EQ(sessions_.turns[0].config.auto_approve, c.want_auto_approve)
        << c.cap.value_or("none");
  }
}

// Regression: the head left the queue in one commit and its user entry came later (with a new
// id), so a crash in between lost the message and a re-send could not be recognised.
TEST_F(DeliveryTest, QueuedHeadLeavesTheQueueInTheCommitThatWritesItsUserEntry) {
  sessions_.status["c1"] = SessionStatus::Working;
  const std::string id = queue_text("hello");
  auto entry = open("c1");
  std::vector<std::set<std::string>> roots_per_event;
  auto subscription = entry->doc->document().subscribe([&](const crdt::DocEvent& event) {
    std::set<std::string> roots;
    for (const auto& diff : event.diffs) {
      if (diff.path.empty()) continue;
      if (const auto* name = std::get_if<std::string>(&diff.path.front().index))
        roots.insert(*name);
    }
    roots_per_event.push_back(roots);
  });
  sessions_.status["c1"] = SessionStatus::Idle;
  run(send_queued_row(*host_, entry));
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, id);
  ASSERT_EQ(roots_per_event.size(), 1u);
  EXPECT_EQ(roots_per_event[0], (std::set<std::string>{"messages", "queue"}));
}

TEST_F(DeliveryTest, ResentQueuedMessageIsRecognisedByItsId) {
  sessions_.status["c1"] = SessionStatus::Working;
  const std::string id = queue_text("again");
  auto entry = open("c1");
  ASSERT_TRUE(write_user_message(*entry->doc, id, "again", 1, "device-a").value());
  sessions_.status["c1"] = SessionStatus::Idle;
  run(send_queued_row(*host_, entry));
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, id);
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(DeliveryTest, FailedHandOffPutsTheMessageBackAndPausesTheQueue) {
  sessions_.status["c1"] = SessionStatus::Working;
  const std::string id = queue_text("hello");
  auto entry = open("c1");
  sessions_.status["c1"] = SessionStatus::Idle;
  sessions_.fail_start =
      engine::EngineError::harness(harness::HarnessError::binary_not_found("mock"));
  run(send_queued_row(*host_, entry));
  EXPECT_TRUE(sessions_.turns.empty());
  EXPECT_TRUE(entry->queued_send_pending.load());
  auto queue = chat_doc::schema::read_queue(*entry->doc);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].id, id);
  EXPECT_EQ(entry->queue.borrow().size(), 1u);
  EXPECT_TRUE(messages().empty());
  run(send_queued_row(*host_, entry));  // paused: nothing more is sent
  EXPECT_TRUE(sessions_.turns.empty());
}

// A queued send that meets another start of the chat's turn under way waits for that start to
// settle, the message out of the queue and the queue not paused. When the other start left the
// chat idle the message is handed over again; when it dispatched a turn, the message goes back
// to the head and runs after that turn.
TEST_F(DeliveryTest, AQueuedSendBesideAnotherStartWaitsForItAndIsNotPaused) {
  for (const bool other_dispatched : {false, true}) {
    SCOPED_TRACE(other_dispatched ? "the other start dispatched a turn" : "the other start left");
    const std::string chat = other_dispatched ? "c-dispatched" : "c-left";
    sessions_.turns.clear();
    sessions_.status[chat] = SessionStatus::Working;
    const std::string id = queue_text("hello", chat);
    auto entry = open(chat);
    sessions_.status[chat] = SessionStatus::Idle;
    sessions_.refuse_as_starting = true;
    bool sender_done = false;
    boost::asio::co_spawn(io_, send_queued_row(*host_, entry),
                          [&](std::exception_ptr) { sender_done = true; });
    ASSERT_TRUE(run_until([&] { return sessions_.starting.contains(chat); }));
    EXPECT_FALSE(sender_done);
    EXPECT_TRUE(sessions_.turns.empty());
    EXPECT_TRUE(chat_doc::schema::read_queue(*entry->doc).empty());
    EXPECT_FALSE(entry->queued_send_pending.load());

    if (other_dispatched) sessions_.status[chat] = SessionStatus::Working;
    sessions_.starting.erase(chat);
    ASSERT_TRUE(run_until([&] { return sender_done; }));
    EXPECT_FALSE(entry->queued_send_pending.load());
    if (!other_dispatched) {
      ASSERT_EQ(sessions_.turns.size(), 1u);
      EXPECT_EQ(sessions_.turns[0].message_id, id);
      EXPECT_TRUE(chat_doc::schema::read_queue(*entry->doc).empty());
      continue;
    }
    EXPECT_TRUE(sessions_.turns.empty());
    auto queue = chat_doc::schema::read_queue(*entry->doc);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].id, id);
    EXPECT_TRUE(chat_doc::schema::read_messages(*entry->doc).value().empty());
    sessions_.status[chat] = SessionStatus::Idle;
    run(send_queued_row(*host_, entry));
    ASSERT_EQ(sessions_.turns.size(), 1u);
    EXPECT_EQ(sessions_.turns[0].message_id, id);
  }
}

TEST_F(DeliveryTest, QueueWaitsForTheRunningTurnAndSendsOneAtATime) {
  sessions_.status["c1"] = SessionStatus::Working;
  sessions_.start_sets_working = true;
  const std::string first = queue_text("one");
  queue_text("two");
  queue_text("three");
  auto entry = open("c1");
  run(send_queued_row(*host_, entry));
  EXPECT_TRUE(sessions_.turns.empty());
  sessions_.status["c1"] = SessionStatus::Idle;
  run(send_queued_row(*host_, entry));
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, first);
  EXPECT_EQ(chat_doc::schema::read_queue(*entry->doc).size(), 2u);
}

// Regression: stopping a turn answered its pending input requests with empty answers, which an
// adapter may read as approval. They are dropped instead.
TEST_F(DeliveryTest, SendNowStopDropsPendingInputRequests) {
  sessions_.status["c1"] = SessionStatus::AwaitingInput;
  wait_for_input("r1");
  auto entry = open("c1");
  chat_doc::QueuedMessage message{"q1", "now",        {},           false,       "device-a",
                                  1,    std::nullopt, std::nullopt, std::nullopt};
  auto sent = run(send_turn(*host_, entry, message, SendMode::SendNow));
  ASSERT_TRUE(sent) << engine::to_string(sent.error());
  EXPECT_EQ(sessions_.stops_recorded, 1);
  EXPECT_EQ(sessions_.interrupts, 1);
  EXPECT_EQ(sessions_.empty_answers, 0);
  EXPECT_EQ(sessions_.dropped_inputs, 1);
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, "q1");
}

// Regression: who emits InputResolved after an answer was unclear, so the session stayed
// "awaitingInput". The answer goes to the live session, which resolves it as it delivers it.
TEST_F(DeliveryTest, RespondInputResolvesTheRequestWhenTheAnswerIsDelivered) {
  sessions_.status["c1"] = SessionStatus::AwaitingInput;
  wait_for_input("r1");
  SessionCommandPayload::RespondInput answer{
      "r1", {chat_doc::UserInputAnswer{"q1", {"Yes"}}}, std::nullopt};
  const std::string id = queue_command(SessionCommandPayload{answer});
  ASSERT_TRUE(run_until([&] { return resolved(id); }));
  auto c = command(id).value();
  EXPECT_EQ(c.status, SessionCommandStatus::Applied);
  EXPECT_FALSE(c.resolution);
  EXPECT_EQ(sessions_.events, (std::vector<std::string>{"InputResolved:r1"}));
  EXPECT_EQ(sessions_.status["c1"], SessionStatus::Working);
  EXPECT_TRUE(sessions_.turns.empty());
}

// An agent's answer to an approval is refused and the approval stays open for the user, whose
// answer goes through; the agent may still answer a question.
TEST_F(DeliveryTest, AnApprovalIsAnsweredOnlyByTheUser) {
  sessions_.status["c1"] = SessionStatus::AwaitingInput;
  wait_for_input("approval");
  sessions_.live["c1"].pending_input_requests.push_back("question");
  sessions_.live["c1"].pending_approvals = {"approval"};
  EXPECT_EQ(queue_answer("approval", true), chat_doc::kApprovalIsTheUsers);
  auto refused = arrives_unjudged("approval");
  EXPECT_EQ(refused.status, SessionCommandStatus::Rejected);
  EXPECT_EQ(refused.resolution, std::optional<std::string>(chat_doc::kApprovalIsTheUsers));
  EXPECT_TRUE(sessions_.events.empty());
  EXPECT_EQ(respond("question", true).status, SessionCommandStatus::Applied);
  EXPECT_EQ(respond("approval", false).status, SessionCommandStatus::Applied);
  EXPECT_EQ(sessions_.events,
            (std::vector<std::string>{"InputResolved:question", "InputResolved:approval"}));
}

// An agent's answer carries its sandbox: the asking turn acts on it with its own rights, so an
// answer reaches only a turn within that sandbox that asks the user for approvals.
TEST_F(DeliveryTest, AnAgentsAnswerReachesNoTurnBeyondItsSandbox) {
  using proto::SandboxMode;
  sessions_.status["c1"] = SessionStatus::AwaitingInput;
  wait_for_input("r1");
  sessions_.live["c1"].pending_input_requests = {"r1", "r2", "r3"};
  struct Case {
    const char* what;
    std::string request;
    SandboxMode turn;
    bool auto_approve;
    std::optional<std::string> refusal;
  };
  const std::string beyond(chat_doc::kAgentAnswerBeyondCap);
  const Case cases[] = {
      {"a full-access turn", "r1", SandboxMode::DangerFullAccess, false, beyond},
      {"a turn that approves by itself", "r2", SandboxMode::ReadOnly, true, beyond},
      {"a read-only turn that asks the user", "r3", SandboxMode::ReadOnly, false, std::nullopt},
  };
  for (const auto& c : cases) {
    sessions_.last_config->sandbox = c.turn;
    sessions_.last_config->auto_approve = c.auto_approve;
    auto params = answer_params(c.request, true);
    std::get<SessionCommandPayload::RespondInput>(params.command.value).sandbox_cap =
        SandboxMode::WorkspaceWrite;
    const std::string id = std::string(
        run(dispatch::handle_queue_command(*host_, params)).value().at("commandId").as_string());
    ASSERT_TRUE(run_until([&] { return resolved(id); })) << c.what;
    const auto answered = command(id).value();
    EXPECT_EQ(answered.status,
              c.refusal ? SessionCommandStatus::Rejected : SessionCommandStatus::Applied)
        << c.what;
    EXPECT_EQ(answered.resolution, c.refusal) << c.what;
  }
  EXPECT_EQ(sessions_.events, (std::vector<std::string>{"InputResolved:r3"}));
}

// A question whose run has ended is answered by a new turn with the chat's own settings: the
// user's answer starts it, an agent's answer is refused and leaves the question open.
TEST_F(DeliveryTest, AnAgentsAnswerToAnEndedRunsQuestionStartsNoTurn) {
  chat_doc::SessionMessageEntry asked;
  asked.id = "a1";
  asked.role = chat_doc::EntryRole::Assistant;
  asked.status = chat_doc::EntryStatus::Complete;
  asked.device_id = "device-a";
  asked.parts.push_back(
      chat_doc::MessagePart{chat_doc::MessagePart::Input{"p1", "ended", {}, false}});
  ASSERT_TRUE(chat_doc::schema::append_message(*open("c1")->doc, asked));
  RunConfig config;
  config.sandbox = proto::SandboxMode::DangerFullAccess;
  config.auto_approve = true;
  sessions_.last_config = config;

  EXPECT_EQ(queue_answer("ended", true), chat_doc::kAgentAnswerStartsNoTurn);
  auto refused = arrives_unjudged("ended");
  EXPECT_EQ(refused.status, SessionCommandStatus::Rejected);
  EXPECT_EQ(refused.resolution, std::optional<std::string>(chat_doc::kAgentAnswerStartsNoTurn));
  EXPECT_TRUE(sessions_.turns.empty());
  EXPECT_FALSE(std::get<chat_doc::MessagePart::Input>(messages()[0].parts[0].value).resolved);

  auto answered = respond("ended", false);
  EXPECT_EQ(answered.status, SessionCommandStatus::Applied);
  EXPECT_EQ(answered.resolution, std::optional<std::string>("answered as new turn"));
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, answered.id);
}

// A device that follows the chat: another device hosts it and carries out its commands.
class FollowerAnswerTest : public DeliveryTest {
 protected:
  DocHostOptions options() override {
    DocHostOptions o = DeliveryTest::options();
    o.hosts_chat = [](std::string_view) { return false; };
    return o;
  }
  std::size_t commands_queued() {
    return chat_doc::schema::read_commands(*open("c1")->doc)->size();
  }
};

// An agent's answer to a request of a chat hosted elsewhere is taken only where the host's part
// shows an open question; anything else is refused at once and nothing is queued, since the host
// would refuse it after the answer was taken. The user's answer is taken whatever the part says.
TEST_F(FollowerAnswerTest, AnAgentsAnswerIsTakenOnlyForAnOpenQuestionTheHostShows) {
  struct Case {
    const char* name;
    bool has_part;
    std::optional<bool> approval;  // what the host's part says
    bool resolved;
    std::string_view refusal;  // empty: taken
  };
  const Case cases[] = {
      {"an open question", true, false, false, ""},
      {"an open approval", true, true, false, chat_doc::kApprovalIsTheUsers},
      {"a part from a host that does not say", true, std::nullopt, false,
       chat_doc::kAgentAnswerNotAQuestion},
      {"an answered question", true, false, true, chat_doc::kAgentAnswerNotAQuestion},
      {"a request the transcript does not hold", false, false, false,
       chat_doc::kAgentAnswerNotAQuestion},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = "r" + std::to_string(++n);
    if (c.has_part) {
      chat_doc::SessionMessageEntry asked;
      asked.id = "a" + request;
      asked.role = chat_doc::EntryRole::Assistant;
      asked.status = chat_doc::EntryStatus::Streaming;
      asked.device_id = "device-b";
      asked.parts.push_back(chat_doc::MessagePart{
          chat_doc::MessagePart::Input{"in-" + request, request, {}, c.resolved, c.approval}});
      ASSERT_TRUE(chat_doc::schema::append_message(*open("c1")->doc, asked));
    }
    const std::size_t before = commands_queued();
    EXPECT_EQ(queue_answer(request, true), c.refusal);
    EXPECT_EQ(commands_queued(), before + (c.refusal.empty() ? 1 : 0));
    EXPECT_EQ(queue_answer(request, false), "");
    EXPECT_EQ(commands_queued(), before + (c.refusal.empty() ? 2 : 1));
  }
}

}  // namespace
}  // namespace rovedizi::dochost
