/*
 * Writes small chats through the schema functions, exports them and checks the JSON text itself,
 * so key order, escaping and omitted keys are part of what is fixed. The cases cover an empty
 * chat, the cut to 64 entries, folding, and the uncut array.
 */
#include "chat_doc/transcript_export.h"

#include <string>

#include <gtest/gtest.h>

#include "chat_doc/meta.h"
#include "chat_doc/transcript_write.h"

namespace rovedizi::chat_doc {
namespace {

// Leaves the optional fields unset, so a key such as durationMs appears in the output just when a
// test sets it.
SessionMessageEntry text_entry(std::string id, std::string text) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.role = EntryRole::Assistant;
  e.created_at = 5;
  e.device_id = "d";
  e.parts.push_back(MessagePart{MessagePart::Text{"t0", std::move(text)}});
  return e;
}

TEST(TranscriptExport, EmptyChatGivesTheEmptyShape) {
  auto doc = schema::write_schema_version("chat-1").value();
  EXPECT_EQ(
      transcript_summary(*doc, 42).value(),
      R"({"chatId":"chat-1","schemaVersion":1,"messages":[],"totalMessages":0,"updatedAt":42})");
}

// With e0 to e64 written, one entry is over the limit: the oldest, e0, is dropped, the array
// starts at e1, and the total still says 65.
TEST(TranscriptExport, KeepsTheLastSixtyFourEntriesAndCountsAll) {
  auto doc = schema::write_schema_version("c").value();
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(schema::append_message(*doc, text_entry("e" + std::to_string(i), "x")));
  }
  const std::string summary = transcript_summary(*doc, 1).value();
  EXPECT_EQ(summary.find(R"({"id":"e0",)"), std::string::npos);
  EXPECT_NE(summary.find(R"("messages":[{"id":"e1",)"), std::string::npos);
  EXPECT_NE(summary.find(R"("totalMessages":65,)"), std::string::npos);
}

// Entry b continues a, so its part is added to a, even with the same part id t0, and a takes its
// duration of 900. Entry c names an entry that does not exist, so it stays separate and keeps
// continuationOf. Three messages thus count as 2.
TEST(TranscriptExport, EntryFormFoldsContinuationsAndOmitsAbsentKeys) {
  auto doc = schema::write_schema_version("c").value();
  auto first = text_entry("a", "one\u0001\"");
  auto more = text_entry("b", "two");
  more.continuation_of = "a";
  more.duration_ms = 900;
  auto orphan = text_entry("c", "three");
  orphan.continuation_of = "later";
  ASSERT_TRUE(schema::append_message(*doc, first));
  ASSERT_TRUE(schema::append_message(*doc, more));
  ASSERT_TRUE(schema::append_message(*doc, orphan));
  EXPECT_EQ(
      transcript_summary(*doc, 7).value(),
      R"({"chatId":"c","schemaVersion":1,"messages":[)"
      R"({"id":"a","role":"assistant","parts":[{"kind":"text","id":"t0","text":"one\u0001\""},)"
      R"({"kind":"text","id":"t0","text":"two"}],"createdAt":5,"deviceId":"d","durationMs":900},)"
      R"({"id":"c","role":"assistant","parts":[{"kind":"text","id":"t0","text":"three"}],)"
      R"("createdAt":5,"deviceId":"d","continuationOf":"later"}],"totalMessages":2,"updatedAt":7})");
}

TEST(TranscriptExport, WholeTranscriptIsEveryFoldedEntryUncut) {
  auto doc = schema::write_schema_version("c").value();
  EXPECT_EQ(transcript_messages(*doc).value(), "[]");
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(schema::append_message(*doc, text_entry("e" + std::to_string(i), "x")));
  }
  // This 66th message continues e64, so its text becomes a second part there and its own id m is
  // not found in the output.
  auto more = text_entry("m", "y");
  more.continuation_of = "e64";
  ASSERT_TRUE(schema::append_message(*doc, more));
  const std::string all = transcript_messages(*doc).value();
  EXPECT_TRUE(all.starts_with(R"([{"id":"e0",)")) << all.substr(0, 40);
  EXPECT_NE(
      all.find(R"({"id":"e64","role":"assistant","parts":[{"kind":"text","id":"t0","text":"x"},)"
               R"({"kind":"text","id":"t0","text":"y"}])"),
      std::string::npos);
  EXPECT_EQ(all.find(R"("id":"m")"), std::string::npos);
  EXPECT_TRUE(all.ends_with("}]"));
}

}  // namespace
}  // namespace rovedizi::chat_doc
