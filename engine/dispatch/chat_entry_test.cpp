// WatchDocMessages over the engine's RPC service on a real core: the tail-first opening of a
// long chat against the plain stream's whole transcript; and the chat-document methods, which
// refuse a chat the engine does not know and store nothing for it.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "chat_doc/transcript_delta.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/dispatch/testing/core_rpc.h"
#include "util/sqlite.h"

namespace rovedizi::dispatch {
namespace {

namespace json = boost::json;
using chat_doc::MessagePart;
using chat_doc::SessionMessageEntry;
namespace delta = chat_doc::transcript_delta;

class DocMessagesRpc : public testing::CoreRpc {
 protected:
  void SetUp() override {
    start_core();
    add_chat("c", dir_.path());
  }

  // The chat's 200 entries: one part each, three for every tenth; entry 190 continues 189.
  void write_transcript() {
    auto opened = await(core_->chats->get_chat_doc("c"));
    ASSERT_TRUE(opened);
    for (int i = 0; i < 200; ++i) {
      SessionMessageEntry entry;
      entry.id = "m" + std::to_string(i);
      entry.role = i % 2 == 0 ? chat_doc::EntryRole::User : chat_doc::EntryRole::Assistant;
      entry.created_at = 1000 + i;
      entry.device_id = core_->device_id();
      if (i == 190) entry.continuation_of = "m189";
      for (int k = 0; k < (i % 10 == 0 ? 3 : 1); ++k) {
        entry.parts.push_back(MessagePart{
            MessagePart::Text{entry.id + "-" + std::to_string(k), "text " + std::to_string(i)}});
      }
      ASSERT_TRUE(chat_doc::schema::append_message(*(*opened)->doc, entry));
    }
  }

  // The stream's first `count` frames.
  std::vector<json::value> frames(const std::string& params, std::size_t count) {
    auto reply = raw("WatchDocMessages", json::parse(params));
    EXPECT_TRUE(reply.is_stream());
    if (!reply.is_stream()) return {};
    auto& stream = *std::get<rpc::RpcStreamPtr>(reply.outcome);
    std::vector<json::value> out;
    while (out.size() < count) {
      auto frame = next(stream);
      if (!frame) break;
      out.push_back(std::move(*frame));
    }
    streams_.push_back(std::move(std::get<rpc::RpcStreamPtr>(reply.outcome)));
    return out;
  }
};

std::vector<SessionMessageEntry> reset_entries(const json::value& frame) {
  auto read = delta::read_frame(frame);
  EXPECT_TRUE(read) << json::serialize(frame);
  if (!read) return {};
  return std::get<chat_doc::TranscriptFrame::Reset>(read->frame.value).entries;
}

TEST_F(DocMessagesRpc, OpeningTailSendsTheNewestPartsThenTheWholeTranscript) {
  write_transcript();
  const auto fresh = frames(R"({"chatId":"c"})", 1);
  ASSERT_EQ(fresh.size(), 1u);
  const auto whole = reset_entries(fresh[0]);
  ASSERT_EQ(whole.size(), 199u) << "entry 190 folds into 189";

  const auto opened = frames(R"({"chatId":"c","openingTail":true})", 2);
  ASSERT_EQ(opened.size(), 2u);
  // First the tail, saying the history is still to come.
  ASSERT_TRUE(opened[0].is_object());
  const json::value* pending = opened[0].as_object().if_contains("historyPending");
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(*pending, json::value(true));
  const auto tail = reset_entries(opened[0]);
  std::size_t parts = 0;
  for (const auto& entry : tail) parts += entry.parts.size();
  EXPECT_EQ(parts, 128u);
  ASSERT_GT(tail.size(), 1u);
  ASSERT_LT(tail.size(), whole.size());
  // The tail is the end of the whole transcript; its oldest entry keeps only its last parts.
  const std::size_t offset = whole.size() - tail.size();
  for (std::size_t i = 1; i < tail.size(); ++i) EXPECT_EQ(tail[i], whole[offset + i]) << i;
  const auto& cut = whole[offset];
  EXPECT_EQ(tail[0].id, cut.id);
  ASSERT_LE(tail[0].parts.size(), cut.parts.size());
  EXPECT_TRUE(std::equal(tail[0].parts.begin(), tail[0].parts.end(),
                         cut.parts.end() - static_cast<std::ptrdiff_t>(tail[0].parts.size())));

  // Then the whole transcript, as a fresh read sends it; both applied give the fresh read.
  EXPECT_EQ(opened[1].as_object().if_contains("historyPending"), nullptr);
  EXPECT_EQ(json::serialize(opened[1]), json::serialize(fresh[0]));
  std::vector<SessionMessageEntry> viewer;
  for (const auto& frame : opened) {
    auto read = delta::read_frame(frame);
    ASSERT_TRUE(read);
    ASSERT_TRUE(delta::apply_frame(viewer, read->frame));
  }
  EXPECT_EQ(viewer, whole);
}

TEST_F(DocMessagesRpc, OnlyJsonTrueOpensTailFirst) {
  write_transcript();
  const std::string fresh = json::serialize(frames(R"({"chatId":"c"})", 1).at(0));
  for (const char* params : {R"({"chatId":"c","openingTail":"yes"})",
                             R"({"chatId":"c","openingTail":false})", R"(["c"])"}) {
    auto first = frames(params, 1);
    ASSERT_EQ(first.size(), 1u) << params;
    EXPECT_EQ(json::serialize(first[0]), fresh) << params;
  }
  EXPECT_EQ(call("WatchDocMessages", R"({"openingTail":true})"),
            json::value("error: bad params: missing field `chatId`"));
}

class UnknownChatRpc : public testing::CoreRpc {
 protected:
  void SetUp() override { start_core(); }

  // The rows of docs.sqlite3 that name a document id starting "c-typo", read once the core
  // has stopped and written everything it holds.
  std::int64_t stored_typo_rows() {
    stop_core();
    auto db = util::sqlite::Database::open(
        dir_.path() / "data" / "profiles" / "local" / "docs.sqlite3", false);
    EXPECT_TRUE(db);
    if (!db) return -1;
    std::int64_t rows = 0;
    for (const char* table : {"snapshots", "chat_outbox_initialized", "chat_sync_jobs"}) {
      auto query = db->prepare(std::string("SELECT count(*) FROM ") + table +
                               " WHERE doc_id LIKE 'c-typo%'");
      EXPECT_TRUE(query) << table;
      if (!query) return -1;
      auto row = query->step();
      EXPECT_TRUE(row && *row) << table;
      rows += query->column_int64(0);
    }
    return rows;
  }
};

// WatchPreviews reads a record of its own, whose name its reading errors carry; a chat the
// registry does not hold is refused after the read.
TEST_F(UnknownChatRpc, WatchPreviewsReadsItsOwnRecord) {
  struct Case {
    std::string params;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"null", "bad params: invalid type: null, expected struct WatchPreviewsParams"},
      {"[]", "bad params: invalid length 0, expected struct WatchPreviewsParams with 1 element"},
      {R"({"chatId":5})", "bad params: invalid type: integer `5`, expected a string"},
      {R"({"chatId":"c-typo"})", "Project session not found"},
      {R"(["c-typo"])", "Project session not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("WatchPreviews", c.params), json::value("error: " + c.answer)) << c.params;
}

// A chat row this registry cannot read is refused with its reading error, not taken for a
// chat the registry lacks.
TEST_F(UnknownChatRpc, WatchPreviewsAnswersTheReadingErrorOfAnUnreadableRow) {
  registry::FieldMap broken;
  broken["id"] = "c-broken";
  broken["deviceId"] = 42;
  {
    auto& shared = core_->host->registry();
    std::lock_guard lock(shared.mutex);
    registry::write_field(shared.replica, "chats", "c-broken", registry::OpKind::Upsert,
                          std::move(broken));
  }
  const json::value answer = call("WatchPreviews", R"({"chatId":"c-broken"})");
  ASSERT_TRUE(answer.is_string()) << answer;
  const std::string text(answer.as_string());
  EXPECT_TRUE(text.starts_with("error: doc: ")) << text;
  EXPECT_EQ(text.find("Project session not found"), std::string::npos) << text;
}

// Every method that would open or make a chat's document, in object and array form, refuses a
// made-up id (a fork, its made-up source, with the fork's own text), and nothing of the id is
// stored; a run command may still name a chat it makes.
TEST_F(UnknownChatRpc, AMadeUpChatIsRefusedAndLeavesNothingStored) {
  add_chat("known", dir_.path());
  struct Case {
    std::string method;
    std::string params;
    std::string refusal = "chat not found";
  };
  const std::vector<Case> cases = {
      {"QueueMessage", R"({"chatId":"c-typo-1","text":"hello"})"},
      {"QueueMessage", R"(["c-typo-2","hello"])"},
      {"QueueCommand", R"({"chatId":"c-typo-3","command":{"kind":"interrupt"}})"},
      {"QueueCommand",
       R"({"chatId":"c-typo-4","command":{"kind":"steer","prompt":"p","messageId":"m"}})"},
      {"UpdateQueuedMessage", R"({"chatId":"c-typo-5","id":"q","text":"t"})"},
      {"MoveQueuedMessage", R"({"chatId":"c-typo-6","id":"q","toIndex":0})"},
      {"FocusChat", R"({"chatId":"c-typo-7"})"},
      {"BeginQueuedMessageEdit",
       R"({"chatId":"c-typo-8","id":"q","editorDeviceId":"d","editorInstanceId":"i"})"},
      {"RenewQueuedMessageEdit", R"({"chatId":"c-typo-9","id":"q","leaseId":"l"})"},
      {"FinishQueuedMessageEdit",
       R"({"chatId":"c-typo-10","id":"q","leaseId":"l","action":"cancel"})"},
      {"RemoveQueuedMessage", R"({"chatId":"c-typo-11","id":"q"})"},
      {"SendQueuedMessageNow", R"({"chatId":"c-typo-12","id":"q"})"},
      {"SteerQueuedMessageNow", R"({"chatId":"c-typo-13","id":"q"})"},
      {"WatchQueue", R"({"chatId":"c-typo-14"})"},
      {"WatchDocMessages", R"({"chatId":"c-typo-15"})"},
      {"WatchDocMessages", R"({"chatId":"c-typo-16","openingTail":true})"},
      {"WatchDocMessages", R"(["c-typo-17"])"},
      {"ForkSideChat", R"({"chatId":"known","sourceChatId":"c-typo-18"})",
       "Source chat no longer exists"},
      {"RetryDelivery", R"({"chatId":"c-typo-19"})"},
      {"RetryDelivery", R"(["c-typo-20"])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.method, c.params), json::value("error: " + c.refusal))
        << c.method << " " << c.params;

  // Known chats keep working: one in the registry, and one made just before the message.
  auto queued = call("QueueMessage", R"({"chatId":"known","text":"hello"})");
  EXPECT_TRUE(queued.is_object() && queued.as_object().contains("id")) << queued;
  EXPECT_EQ(call("RetryDelivery", R"({"chatId":"known"})"), json::value(json::object()));
  const std::string create = R"({"op":"createChat","chatId":"made-now","deviceId":")" +
                             core_->device_id() +
                             R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
  auto made = call("Mutate", create);
  EXPECT_FALSE(made.is_string()) << made;
  auto queued_new = call("QueueMessage", R"({"chatId":"made-now","text":"hello"})");
  EXPECT_TRUE(queued_new.is_object() && queued_new.as_object().contains("id")) << queued_new;
  auto watched = raw("WatchQueue", json::parse(R"({"chatId":"made-now"})"));
  EXPECT_TRUE(watched.is_stream());
  if (watched.is_stream())
    streams_.push_back(std::move(std::get<rpc::RpcStreamPtr>(watched.outcome)));

  EXPECT_EQ(stored_typo_rows(), 0);
}

}  // namespace
}  // namespace rovedizi::dispatch
