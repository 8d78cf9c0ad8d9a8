// The tail frame of a tail-first transcript stream, built from real chat documents: the part
// budget, what malformed messages cost, continuations at the cut, and the frame's keys.
#include "engine/chats/dochost/transcript_tail.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "chat_doc/transcript_delta.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "crdt/handles.h"
#include "engine/chats/dochost/command_exec.h"

namespace rovedizi::dochost {
namespace {

namespace json = boost::json;
using chat_doc::MessagePart;
using chat_doc::SessionMessageEntry;

SessionMessageEntry message(const std::string& id, std::size_t parts,
                            std::optional<std::string> continues = std::nullopt) {
  SessionMessageEntry entry;
  entry.id = id;
  entry.created_at = 1;
  entry.device_id = "d";
  entry.continuation_of = std::move(continues);
  for (std::size_t k = 0; k < parts; ++k) {
    entry.parts.push_back(MessagePart{MessagePart::Text{id + "-" + std::to_string(k), "t"}});
  }
  return entry;
}

void append(chat_doc::ChatDoc& doc, const SessionMessageEntry& entry) {
  ASSERT_TRUE(chat_doc::schema::append_message(doc, entry));
}

// "id:first part index-last part index" per entry of the frame's reset, oldest first.
std::vector<std::string> outline(const json::value& frame) {
  auto read = chat_doc::transcript_delta::read_frame(frame);
  EXPECT_TRUE(read) << json::serialize(frame);
  if (!read) return {};
  std::vector<std::string> out;
  for (const auto& entry : std::get<chat_doc::TranscriptFrame::Reset>(read->frame.value).entries) {
    auto index = [&](const MessagePart& part) {
      return part.id().substr(part.id().rfind('-') + 1);
    };
    std::string row = entry.id + (entry.continuation_of ? "(cont)" : "") + ":";
    if (!entry.parts.empty()) {
      row += index(entry.parts.front()) + "-" + index(entry.parts.back()) + "/" +
             std::to_string(entry.parts.size());
    }
    out.push_back(row);
  }
  return out;
}

std::vector<std::string> ones(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("m" + std::to_string(i) + ":0-0/1");
  return out;
}

TEST(TranscriptTail, AnEmptyChatIsAnEmptyResetWithHistoryPending) {
  chat_doc::ChatDoc doc;
  EXPECT_EQ(json::serialize(transcript_tail_frame(doc)),
            R"({"reset":[],"contextUsage":null,"replayBaseline":{"entries":{}},)"
            R"("historyPending":true})");
}

TEST(TranscriptTail, TheNewestPartsWithinTheBudget) {
  struct Case {
    const char* name;
    std::vector<SessionMessageEntry> messages;
    std::vector<std::string> tail;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"one message of 200 parts: its last 128", {message("big", 200)}, {"big:72-199/128"}});
  {
    Case c{"300 messages of one part: the newest 128", {}, ones(172, 299)};
    for (int i = 0; i < 300; ++i) c.messages.push_back(message("m" + std::to_string(i), 1));
    cases.push_back(std::move(c));
  }
  {
    // 127 parts after it leave one part of the five of m0; what came before is not sent.
    Case c{"a message cut at the budget", {message("old", 3), message("m0", 5)}, {"m0:4-4/1"}};
    for (int i = 1; i <= 127; ++i) c.messages.push_back(message("m" + std::to_string(i), 1));
    auto rest = ones(1, 127);
    c.tail.insert(c.tail.end(), rest.begin(), rest.end());
    cases.push_back(std::move(c));
  }
  {
    // A message without parts costs one part of the budget all the same.
    Case c{"an empty message costs one",
           {message("a", 2), message("empty", 0)},
           {"a:1-1/1", "empty:"}};
    for (int i = 1; i <= 126; ++i) c.messages.push_back(message("m" + std::to_string(i), 1));
    auto rest = ones(1, 126);
    c.tail.insert(c.tail.end(), rest.begin(), rest.end());
    cases.push_back(std::move(c));
  }
  {
    // The oldest kept entry continues "x": it is sent as "x", and the later continuation of
    // "x" folds into it, as a whole read folds both into "x".
    Case c{"a continuation at the cut",
           {message("x", 200), message("c1", 127, "x"), message("c2", 1, "x")},
           {"x:0-0/128"}};
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    chat_doc::ChatDoc doc;
    for (const auto& m : c.messages) append(doc, m);
    EXPECT_EQ(outline(transcript_tail_frame(doc)), c.tail) << c.name;
  }
}

TEST(TranscriptTail, WhatMalformedMessagesCost) {
  chat_doc::ChatDoc doc;
  append(doc, message("a", 2));
  // Parts that are no list: left out, at the cost of one part.
  auto broken = doc.messages().insert_container<crdt::MapHandle>(doc.messages().size());
  ASSERT_TRUE(broken);
  ASSERT_TRUE(broken->insert("id", crdt::Value(std::string("broken"))));
  ASSERT_TRUE(broken->insert("parts", crdt::Value(std::string("not a list"))));
  // Elements that are no map: skipped at no cost.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(doc.messages().push(crdt::Value(std::string("x"))));
  for (int i = 1; i <= 126; ++i) append(doc, message("m" + std::to_string(i), 1));
  auto expected = std::vector<std::string>{"a:1-1/1"};
  auto rest = ones(1, 126);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(outline(transcript_tail_frame(doc)), expected);
}

TEST(TranscriptTail, TheBaselineCountsTheTextOfTheKeptParts) {
  chat_doc::ChatDoc doc;
  SessionMessageEntry entry = message("m", 1);
  std::get<MessagePart::Text>(entry.parts[0].value).text = "héllo";
  append(doc, entry);
  const json::value frame = transcript_tail_frame(doc);
  EXPECT_EQ(json::serialize(frame.at("replayBaseline")), R"({"entries":{"m":{"m-0":6}}})");
  const auto& keys = frame.as_object();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ((keys.end() - 1)->key(), "historyPending");
}

// User entries are written on one thread while the tail frame is read on another: no frame
// holds an entry half made (its part not written yet).
TEST(TranscriptTail, AFrameReadDuringUserEntryWritesHoldsEachEntryWhole) {
  constexpr int kEntries = 400;
  chat_doc::ChatDoc doc;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int i = 0; i < kEntries; ++i) {
      const std::string id = "u" + std::to_string(i);
      EXPECT_TRUE(write_user_message(doc, id, id, 1, "d").value_or(false)) << id;
    }
    written.store(true);
  });
  std::vector<std::string> torn;
  for (bool last = false; !last;) {
    last = written.load();
    auto read = chat_doc::transcript_delta::read_frame(transcript_tail_frame(doc));
    ASSERT_TRUE(read);
    for (const auto& e : std::get<chat_doc::TranscriptFrame::Reset>(read->frame.value).entries) {
      const auto* text =
          e.parts.size() == 1 ? std::get_if<MessagePart::Text>(&e.parts[0].value) : nullptr;
      if (!text || text->text != e.id) torn.push_back(e.id);
    }
  }
  writer.join();
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn entries, first: " << torn.front();
}

}  // namespace
}  // namespace rovedizi::dochost
