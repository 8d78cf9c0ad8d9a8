/*
 * Drives the queue, command and viewport handlers and the queue and transcript streams over a
 * fixture host, running each coroutine through run(). Results are checked in the reply JSON, in
 * the chat's open document read through chat_doc::schema and, for the storing test, in the copy
 * taken from the store. Tests that follow a change on a stream read its first item before making
 * the change. Where serialized JSON is compared as a string, key order and null fields are pinned
 * too.
 */
#include "engine/dispatch/chat_handlers.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/queue.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "engine/dispatch/chat_streams.h"

namespace rovedizi::dispatch {
namespace {

using dochost::make_user_entry;
using dochost::SessionStatus;
using dochost::ViewportFocus;

namespace json = boost::json;

// The helpers unwrap replies with value(), which throws on an error, so they suit only calls
// expected to succeed; a test of a refusal calls the handler itself and looks at error(), as the
// blank-message test does.
class ChatHandlersTest : public dochost::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // A running turn holds queued messages, so the tests see them stay in the queue.
    sessions_.status["c1"] = SessionStatus::Working;
  }
  std::string queue_text(const std::string& text) {
    rpc_types::QueueMessageParams p;
    p.chatId = "c1";
    p.text = text;
    auto reply = run(handle_queue_message(*host_, p));
    return std::string(reply.value().at("id").as_string());
  }
  // Ids in the order the open document holds them, so one comparison covers both membership and
  // order.
  std::vector<std::string> queue_ids() {
    std::vector<std::string> ids;
    for (const auto& m : chat_doc::schema::read_queue(*open("c1")->doc)) ids.push_back(m.id);
    return ids;
  }
  json::value update(const std::string& id, const std::string& text) {
    rpc_types::QueuedMessageParams p;
    p.chatId = "c1";
    p.id = id;
    p.text = text;
    return run(handle_update_queued_message(*host_, p)).value();
  }
  json::value move(const std::string& id, std::size_t to) {
    rpc_types::QueuedMessageParams p;
    p.chatId = "c1";
    p.id = id;
    p.toIndex = rpc_types::Usize(to);
    return run(handle_move_queued_message(*host_, p)).value();
  }
};

// No change is made before the read: the first next() answers at once instead of waiting.
TEST_F(ChatHandlersTest, WatchQueueFirstItemIsTheEmptyQueue) {
  auto stream = run(QueueStream::open(*host_, rpc_types::ChatParams{"c1"})).value();
  auto item = run(stream.next());
  ASSERT_TRUE(item);
  EXPECT_EQ(json::serialize(*item), R"({"items":[]})");
}

TEST_F(ChatHandlersTest, WatchDocMessagesFirstItemOnAnEmptyChat) {
  auto stream = run(TranscriptStream::open(*host_, rpc_types::ChatParams{"c1"})).value();
  auto item = run(stream.next());
  ASSERT_TRUE(item);
  EXPECT_EQ(json::serialize(*item),
            R"({"reset":[],"contextUsage":null,"replayBaseline":{"entries":{}}})");
}

TEST_F(ChatHandlersTest, QueuedMessageShowsLastInWatchQueue) {
  auto stream = run(QueueStream::open(*host_, rpc_types::ChatParams{"c1"})).value();
  // Takes the immediate first item, so that the next read depends on a change being signalled.
  run(stream.next());
  queue_text("first");
  const std::string id = queue_text("second");
  // Two messages arrived since the last read, yet one read must show both: an item is the whole
  // current queue, not a single change.
  auto item = run(stream.next()).value();
  const auto& items = item.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].at("id").as_string(), id);
  EXPECT_EQ(items[1].at("text").as_string(), "second");
  EXPECT_EQ(items[1].at("issuedBy").as_string(), "device-a");
  // Unset optional fields are left out of the item rather than sent as null or false.
  EXPECT_FALSE(items[1].as_object().contains("attachments"));
  EXPECT_FALSE(items[1].as_object().contains("holdForTurnEnd"));
}

TEST_F(ChatHandlersTest, BlankMessageFailsAndLeavesTheQueue) {
  rpc_types::QueueMessageParams p;
  p.chatId = "c1";
  p.text = "   ";
  auto reply = run(handle_queue_message(*host_, p));
  ASSERT_FALSE(reply);
  EXPECT_EQ(engine::to_string(reply.error()), "doc: schema: queued message text required");
  EXPECT_TRUE(queue_ids().empty());
}

// Regression: the snapshot worker saves about a second after a change, so an acknowledged
// message could be lost to a crash in that second. The reply now waits for the save.
TEST_F(ChatHandlersTest, AcknowledgedMessageIsStoredBeforeTheReply) {
  const std::string id = queue_text("hello");
  // Read the store as a restarted engine would, without letting the host run any further.
  auto stored = stored_doc("c1");
  ASSERT_NE(stored, nullptr);
  auto queue = chat_doc::schema::read_queue(*stored);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].id, id);
}

TEST_F(ChatHandlersTest, QueueCommandStoresAPendingCommandThatExpiresInADay) {
  rpc_types::QueueCommandParams p;
  p.chatId = "c1";
  p.command = chat_doc::SessionCommandPayload{chat_doc::SessionCommandPayload::Interrupt{}};
  // Replaces the Working status from SetUp, so the command is queued on an idle session.
  sessions_.status["c1"] = SessionStatus::Idle;
  auto reply = run(handle_queue_command(*host_, p)).value();
  const std::string id(reply.at("commandId").as_string());
  auto commands = chat_doc::schema::read_commands(*open("c1")->doc).value();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].id, id);
  EXPECT_EQ(commands[0].issued_by, "device-a");
  // Times are in milliseconds: 24 * 60 * 60 * 1000 = 86,400,000.
  EXPECT_EQ(*commands[0].expires_at, commands[0].issued_at + 86'400'000);
  // An empty transcript gives the command no base at all.
  EXPECT_FALSE(commands[0].based_on);
  // Otherwise it is based on the transcript's last message.
  chat_doc::ChatDoc& doc = *open("c1")->doc;
  ASSERT_TRUE(chat_doc::schema::append_message(doc, make_user_entry("m1", "hi", 1, "device-a")));
  auto second = run(handle_queue_command(*host_, p)).value();
  const std::string second_id(second.at("commandId").as_string());
  commands = chat_doc::schema::read_commands(doc).value();
  // Found by id, so the check does not depend on where the second command stands in the list.
  auto based = std::find_if(commands.begin(), commands.end(),
                            [&](const auto& c) { return c.id == second_id; });
  ASSERT_NE(based, commands.end());
  ASSERT_TRUE(based->based_on);
  EXPECT_EQ(based->based_on->turn_id, "m1");
  EXPECT_FALSE(based->based_on->frontier);
}

TEST_F(ChatHandlersTest, UpdateQueuedMessageCases) {
  const std::string id = queue_text("draft");
  // Writing the same text counts as no change and must not stamp edited_at.
  EXPECT_EQ(json::serialize(update(id, "draft")), R"({"changed":false})");
  EXPECT_FALSE(chat_doc::schema::read_queue(*open("c1")->doc)[0].edited_at);
  EXPECT_EQ(json::serialize(update(id, "final")), R"({"changed":true})");
  auto queue = chat_doc::schema::read_queue(*open("c1")->doc);
  EXPECT_EQ(queue[0].text, "final");
  EXPECT_TRUE(queue[0].edited_at);
  // An unknown id is answered as unchanged, not as an error.
  EXPECT_EQ(json::serialize(update("unknown", "x")), R"({"changed":false})");
  // Empty text removes the message, and the removal is reported as a change.
  EXPECT_EQ(json::serialize(update(id, "")), R"({"changed":true})");
  EXPECT_TRUE(queue_ids().empty());
  // Only Unicode white space (a no-break and an ideographic space) counts as blank too.
  const std::string other = queue_text("draft");
  EXPECT_EQ(json::serialize(update(other, "\u00a0\u3000 ")), R"({"changed":true})");
  EXPECT_TRUE(queue_ids().empty());
}

TEST_F(ChatHandlersTest, MoveQueuedMessageCases) {
  const std::string a = queue_text("a");
  const std::string b = queue_text("b");
  const std::string c = queue_text("c");
  // The queue is a, b, c and a already stands at index 0, so nothing moves.
  EXPECT_EQ(json::serialize(move(a, 0)), R"({"changed":false})");
  // An index past the end is taken as the last place: 1000 in a queue of three gives b, c, a.
  EXPECT_EQ(json::serialize(move(a, 1000)), R"({"changed":true})");
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{b, c, a}));
  EXPECT_EQ(json::serialize(move(c, 0)), R"({"changed":true})");
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{c, b, a}));
  EXPECT_EQ(json::serialize(move("unknown", 0)), R"({"changed":false})");
}

// Works on a table of its own, without the host. Turning v1 off drops its entry and turning off an
// id that was never on adds none, so just v2 is left.
TEST_F(ChatHandlersTest, ViewportFocusTable) {
  ViewportFocus table;
  EXPECT_EQ(json::serialize(set_viewport_focus(table, {"v1", true})), "{}");
  set_viewport_focus(table, {"v2", true});
  set_viewport_focus(table, {"v1", false});
  set_viewport_focus(table, {"absent", false});
  auto focused = table.snapshot();
  ASSERT_EQ(focused.size(), 1u);
  EXPECT_TRUE(focused.contains("v2"));
}

TEST_F(ChatHandlersTest, TranscriptStreamSendsAppendsAsTextStreams) {
  auto stream = run(TranscriptStream::open(*host_, rpc_types::ChatParams{"c1"})).value();
  // Takes the reset frame, so the frames below are deltas.
  run(stream.next());
  auto entry = open("c1");
  auto streaming =
      chat_doc::schema::begin_streaming_entry(*entry->doc, "a1", "device-a", 5).value();
  std::vector<chat_doc::MessagePart> parts{
      chat_doc::MessagePart{chat_doc::MessagePart::Text{"p1", "Hel"}}};
  ASSERT_TRUE(chat_doc::schema::sync_streaming_parts(streaming, parts));
  auto first = run(stream.next()).value();
  // The stream has not sent entry a1 yet, so it comes as an upsert before an append can refer to
  // it.
  ASSERT_TRUE(first.as_object().contains("upsert")) << json::serialize(first);
  // Same part id, and a text that starts with the old one: just the added "lo" is sent, with len
  // 5, the length of the whole text "Hello" after the append.
  parts[0] = chat_doc::MessagePart{chat_doc::MessagePart::Text{"p1", "Hello"}};
  ASSERT_TRUE(chat_doc::schema::sync_streaming_parts(streaming, parts));
  auto second = run(stream.next()).value();
  EXPECT_EQ(
      json::serialize(second),
      R"({"upsert":[],"append":[{"entry":"a1","part":"p1","text":"lo","len":5}],"remove":[],"count":1,"contextUsage":null})");
}

}  // namespace
}  // namespace rovedizi::dispatch
