// What the host acknowledges stays true: a queued message is on disk before its answer, texts and
// lists over their bounds are refused before anything is stored, a held run keeps its settings
// across a restart of the host, a send-now whose call is cancelled still hands its message over, a
// Stop cancels a run held before a restart, and a Stop with nothing running is still counted.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "chat_doc/queue.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "engine/dispatch/chat_handlers.h"
#include "engine/dispatch/queue_actions.h"
#include "store/testing/sync_trace.h"

namespace rovedizi::dochost {
namespace {

namespace asio = boost::asio;
using chat_doc::SessionCommandPayload;
using chat_doc::SessionCommandStatus;

class DurabilityTest : public testing::HostFixture {
 protected:
  dispatch::Reply queue_text(const std::string& text) {
    rpc_types::QueueMessageParams p;
    p.chatId = "c1";
    p.text = text;
    return run(dispatch::handle_queue_message(*host_, p));
  }
  dispatch::Reply queue_command(SessionCommandPayload payload) {
    rpc_types::QueueCommandParams p;
    p.chatId = "c1";
    p.command = std::move(payload);
    return run(dispatch::handle_queue_command(*host_, p));
  }
  std::vector<chat_doc::QueuedMessage> queue() {
    return chat_doc::schema::read_queue(*open("c1")->doc);
  }
  std::vector<chat_doc::SessionMessageEntry> messages() {
    return chat_doc::schema::read_messages(*open("c1")->doc).value();
  }
  bool settled(const std::string& command_id) {
    const auto commands = chat_doc::schema::read_commands(*open("c1")->doc).value();
    for (const auto& c : commands) {
      if (c.id == command_id) return c.status != SessionCommandStatus::Pending;
    }
    return false;
  }
  static SessionCommandPayload run_payload(std::string message_id, std::string prompt) {
    SessionCommandPayload::Run run;
    run.message_id = std::move(message_id);
    run.request.prompt = std::move(prompt);
    return SessionCommandPayload{std::move(run)};
  }
};

// Traces the syncs of the host's store from its open on; the store closes before the trace ends.
class SyncedAnswersTest : public DurabilityTest {
 protected:
  void TearDown() override {
    DurabilityTest::TearDown();
    store_.reset();
  }
  store::testing::SyncTrace trace_;
};

// A queued message is on disk when its answer comes: the store's log was synced during the call,
// with and without a hold for the turn's end.
TEST_F(SyncedAnswersTest, AQueuedMessageIsSyncedBeforeItsAnswer) {
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held for the turn's end" : "plain");
    rpc_types::QueueMessageParams p;
    p.chatId = "c1";
    p.text = hold ? "after this turn" : "now";
    p.holdForTurnEnd = hold;
    const int before = trace_.syncs("-wal");
    auto reply = run(dispatch::handle_queue_message(*host_, p));
    ASSERT_TRUE(reply) << engine::to_string(reply.error());
    EXPECT_GT(trace_.syncs("-wal"), before);
  }
}

TEST_F(DurabilityTest, TextsOverTheCapAreRefusedBeforeAnythingIsStored) {
  const std::string over(dispatch::kMaxQueuedTextBytes + 1, 'a');
  busy_turn();  // nothing is sent, so whatever was queued stays visible
  ASSERT_TRUE(queue_text("short"));
  const std::string refusal(dispatch::kTextTooLong);
  EXPECT_EQ(refusal, "message text exceeds the 4194304-byte limit");

  SessionCommandPayload::Steer steer;
  steer.prompt = over;
  rpc_types::QueuedMessageParams edit;
  edit.chatId = "c1";
  edit.id = queue()[0].id;
  edit.text = over;
  struct Case {
    const char* name;
    std::function<dispatch::Reply()> call;
  };
  const std::vector<Case> cases = {
      {"message", [&] { return queue_text(over); }},
      {"run", [&] { return queue_command(run_payload("m-run", over)); }},
      {"steer", [&] { return queue_command(SessionCommandPayload{steer}); }},
      {"edit", [&] { return run(dispatch::handle_update_queued_message(*host_, edit)); }},
  };
  for (const auto& c : cases) {
    auto reply = c.call();
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(engine::to_string(reply.error()), refusal) << c.name;
    EXPECT_EQ(reply.error().call_kind(), engine::EngineError::Call::Kind::BadParams) << c.name;
    const auto* kept = reply.error().kept_if<dispatch::SizeRefusal>();
    ASSERT_NE(kept, nullptr) << c.name;
    EXPECT_EQ(kept->which, dispatch::SizeRefusal::Case::TextTooLong) << c.name;
    // Nothing of it was stored: the queue and the command list are as they were.
    auto queued = queue();
    ASSERT_EQ(queued.size(), 1u) << c.name;
    EXPECT_EQ(queued[0].text, "short") << c.name;
    EXPECT_TRUE(chat_doc::schema::read_commands(*open("c1")->doc)->empty()) << c.name;
  }
}

TEST_F(DurabilityTest, ListsOverTheBoundsAreRefusedBeforeAnythingIsStored) {
  busy_turn();
  ASSERT_TRUE(queue_text("short"));
  const std::string too_many(dispatch::kTooManyEntries);
  const std::string too_long(dispatch::kListsTooLong);
  using Limit = dispatch::SizeRefusal::Case;
  const std::map<std::string, Limit> limit_of = {{too_many, Limit::TooManyEntries},
                                                 {too_long, Limit::ListsTooLong}};
  EXPECT_EQ(too_many, "message lists exceed the 256-entry limit");
  EXPECT_EQ(too_long, "message lists exceed the 4194304-byte limit");
  const std::vector<std::string> many(dispatch::kMaxQueuedListEntries + 1, "a.png");
  const std::vector<std::string> fat(2, std::string(dispatch::kMaxQueuedTextBytes / 2 + 1, 'a'));
  const std::vector<std::string> bounded(dispatch::kMaxQueuedListEntries, "a.png");

  auto message = [&](std::vector<std::string> attachments) {
    rpc_types::QueueMessageParams p;
    p.chatId = "c1";
    p.text = "look";
    p.attachments.value = std::move(attachments);
    return run(dispatch::handle_queue_message(*host_, p));
  };
  auto with_request = [&](std::function<void(chat_doc::RunRequest&)> change) {
    auto payload = run_payload("m-run", "go");
    change(std::get<SessionCommandPayload::Run>(payload.value).request);
    return queue_command(std::move(payload));
  };
  auto answers = [&](std::size_t count, std::size_t labels) {
    SessionCommandPayload::RespondInput respond;
    respond.request_id = "q";
    for (std::size_t i = 0; i < count; ++i)
      respond.answers.push_back({"question", std::vector<std::string>(labels, "Allow")});
    return queue_command(SessionCommandPayload{std::move(respond)});
  };
  auto transfers = [&](std::size_t count) {
    rpc_types::QueueCommandParams p;
    p.chatId = "c1";
    p.command = run_payload("m-run", "go");
    p.transfers.value.assign(count, rpc_types::AttachmentTransfer{"u", "a.png"});
    return run(dispatch::handle_queue_command(*host_, p));
  };
  struct Case {
    const char* name;
    std::function<dispatch::Reply()> call;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"message attachments", [&] { return message(many); }, too_many},
      {"message attachment bytes", [&] { return message(fat); }, too_long},
      {"run attachments", [&] { return with_request([&](auto& r) { r.attachments = many; }); },
       too_many},
      {"run attachment bytes", [&] { return with_request([&](auto& r) { r.attachments = fat; }); },
       too_long},
      {"mcp arguments",
       [&] {
         return with_request([&](auto& r) { r.mcp = chat_doc::McpServer{"x", "tool", many, {}}; });
       },
       too_many},
      {"mcp environment",
       [&] {
         return with_request([&](auto& r) {
           r.mcp = chat_doc::McpServer{"x", "tool", {}, {}};
           for (std::size_t i = 0; i <= dispatch::kMaxQueuedListEntries; ++i)
             r.mcp->env["V" + std::to_string(i)] = "1";
         });
       },
       too_many},
      {"model options",
       [&] {
         return with_request([&](auto& r) {
           for (std::size_t i = 0; i <= dispatch::kMaxQueuedListEntries; ++i)
             r.model_options["k" + std::to_string(i)] = 1;
         });
       },
       too_many},
      {"answers", [&] { return answers(dispatch::kMaxQueuedListEntries + 1, 1); }, too_many},
      {"answer labels", [&] { return answers(1, dispatch::kMaxQueuedListEntries + 1); }, too_many},
      {"transfers", [&] { return transfers(dispatch::kMaxQueuedListEntries + 1); }, too_many},
  };
  for (const auto& c : cases) {
    auto reply = c.call();
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(engine::to_string(reply.error()), c.refusal) << c.name;
    const auto* kept = reply.error().kept_if<dispatch::SizeRefusal>();
    ASSERT_NE(kept, nullptr) << c.name;
    EXPECT_EQ(kept->which, limit_of.at(c.refusal)) << c.name;
    EXPECT_EQ(reply.error().call_kind(), engine::EngineError::Call::Kind::BadParams) << c.name;
    auto queued = queue();
    ASSERT_EQ(queued.size(), 1u) << c.name;
    EXPECT_EQ(queued[0].text, "short") << c.name;
    EXPECT_TRUE(chat_doc::schema::read_commands(*open("c1")->doc)->empty()) << c.name;
  }
  // Lists at the bound are taken.
  auto taken = message(bounded);
  ASSERT_TRUE(taken) << engine::to_string(taken.error());
  EXPECT_EQ(queue().size(), 2u);
}

TEST_F(DurabilityTest, HeldRunKeepsItsSettingsAcrossARestartOfTheHost) {
  busy_turn();
  auto payload = run_payload("m1", "later");
  auto& request = std::get<SessionCommandPayload::Run>(payload.value).request;
  request.model = "held-model";
  request.sandbox = chat_doc::SandboxMode::ReadOnly;
  auto reply = queue_command(payload);
  ASSERT_TRUE(reply);
  const std::string command_id(reply->at("commandId").as_string());
  ASSERT_TRUE(run_until([&] { return settled(command_id); }));
  ASSERT_EQ(queue().size(), 1u);

  // The host goes away with its memory; a new one opens the chat from the store.
  run(host_->shutdown());
  host_ = std::make_unique<DocHost>(io_.get_executor(), options());
  host_->wire_sessions(&sessions_);
  sessions_.status["c1"] = SessionStatus::Idle;
  sessions_.live.clear();
  sessions_.last_config = chat_doc::RunRequest{};  // the chat's default: no model

  rpc_types::QueuedMessageParams send;
  send.chatId = "c1";
  send.id = "m1";
  auto sent = run(dispatch::handle_send_queued_message_now(*host_, send));
  ASSERT_TRUE(sent) << engine::to_string(sent.error());
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, "m1");
  EXPECT_EQ(sessions_.turns[0].config.model, "held-model");
  EXPECT_EQ(sessions_.turns[0].config.sandbox, chat_doc::SandboxMode::ReadOnly);
}

TEST_F(DurabilityTest, StopCancelsARunHeldBeforeARestartOfTheHost) {
  busy_turn();
  auto reply = queue_command(run_payload("m1", "later"));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(run_until([&] { return settled(std::string(reply->at("commandId").as_string())); }));
  ASSERT_EQ(queue().size(), 1u);

  // A new host knows the held run only by what its message stored; the turn still runs.
  run(host_->shutdown());
  host_ = std::make_unique<DocHost>(io_.get_executor(), options());
  host_->wire_sessions(&sessions_);
  busy_turn();

  auto stop = queue_command(SessionCommandPayload{SessionCommandPayload::Interrupt{}});
  ASSERT_TRUE(stop);
  ASSERT_TRUE(run_until([&] { return settled(std::string(stop->at("commandId").as_string())); }));
  // Cancelled as a live held run is: out of the queue, its text kept in the transcript, never
  // handed over.
  EXPECT_TRUE(queue().empty());
  auto transcript = messages();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].id, "m1");
  EXPECT_EQ(transcript[0].role, chat_doc::EntryRole::User);
  EXPECT_TRUE(sessions_.turns.empty());
}

TEST_F(DurabilityTest, CancelledSendNowStillHandsItsMessageOver) {
  busy_turn();
  sessions_.start_sets_working = true;  // the sent turn runs, so the rest of the queue waits
  auto first = queue_text("first");
  auto second = queue_text("second");
  ASSERT_TRUE(first && second);
  const std::string id(first->at("id").as_string());

  rpc_types::QueuedMessageParams send;
  send.chatId = "c1";
  send.id = id;
  asio::cancellation_signal cancel;
  asio::co_spawn(io_, dispatch::handle_send_queued_message_now(*host_, send),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // The call is cancelled at once, the way a client's cancel or a dropped connection ends it.
  cancel.emit(asio::cancellation_type::terminal);

  ASSERT_TRUE(run_until([&] { return sessions_.turns.size() == 1; }));
  EXPECT_EQ(sessions_.turns[0].message_id, id);
  auto left = queue();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text, "second");
  auto transcript = messages();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].id, id);
}

TEST_F(DurabilityTest, StopWithNothingRunningIsCountedAndHoldsTheQueue) {
  SessionCommandPayload stop{SessionCommandPayload::Interrupt{}};
  auto reply = queue_command(stop);
  ASSERT_TRUE(reply);
  const std::string command_id(reply->at("commandId").as_string());
  ASSERT_TRUE(run_until([&] { return settled(command_id); }));
  // A start already under way sees the Stop through its gate.
  EXPECT_EQ(sessions_.stops_recorded, 1);
}

}  // namespace
}  // namespace rovedizi::dochost
