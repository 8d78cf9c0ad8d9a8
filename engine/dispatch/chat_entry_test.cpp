// WatchDocMessages over the engine's RPC service on a real core: the tail-first opening of a
// long chat against the plain stream's whole transcript.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "chat_doc/transcript_delta.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/dispatch/testing/core_rpc.h"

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

}  // namespace
}  // namespace rovedizi::dispatch
