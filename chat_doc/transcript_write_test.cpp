/*
 * Checks the transcript writers by reading back what they stored. The tests start from a fresh
 * document made by write_schema_version, write through the functions under test and compare the
 * result of read_messages. Where the typed reader would hide the stored shape, they walk the raw
 * map, list and text handles instead. Streaming tests follow the order the handle needs:
 * begin_streaming_entry or reopen_streaming_entry first, then sync_streaming_parts as output
 * grows, then finish_entry, which takes the handle by move. Calling value() on a failed setup step
 * throws, so a broken fixture fails the test at that point.
 */
#include "chat_doc/transcript_write.h"
#include "chat_doc/testing/builders.h"

#include <gtest/gtest.h>

#include "chat_doc/meta.h"
#include "chat_doc/transcript_read.h"
#include "util/json_write.h"

namespace rovedizi::chat_doc::schema {
namespace {

using ::rovedizi::chat_doc::testing::text;

// Fields not given here keep their defaults, so comparing a stored part with this value also
// checks that the writer and reader added no output, diff or sub-agent data. With the default
// flags the part stands for a call that has no result yet.
MessagePart tool(std::string id, ToolCall call, bool resolved = false, bool is_error = false) {
  MessagePart::Tool t;
  t.id = std::move(id);
  t.call = std::move(call);
  t.resolved = resolved;
  t.is_error = is_error;
  return MessagePart{std::move(t)};
}

// One of every part kind, with every optional field of a tool part set.
std::vector<MessagePart> every_kind() {
  // This part ends up at index 5 of the returned list, and AppendedEntriesReadBackUnchanged
  // fetches it by that number. Putting another part before it means changing the index there too.
  MessagePart::Tool full;
  full.id = "tool";
  // The input's keys are out of alphabetical order on purpose: storage that sorted them would give
  // a before b and fail the JSON comparison.
  full.call = ToolCall{ToolCall::Mcp{"srv", "Agent", boost::json::value({{"b", 1}, {"a", 2}})}};
  full.is_error = true;
  full.resolved = true;
  full.output = "out";
  full.diff = ToolDiff{"f.txt", "old\n", "new\n"};
  full.output_ref = "c/tool";
  full.output_bytes = 12;
  full.diff_ref = "c/tool.diff";
  full.diff_stats = std::vector<ToolDiffStat>{{"f.txt", 1, 1}};
  full.subagent_ref = "sub";
  full.subagent_status = SubagentStatus::Failed;
  full.subagent_tail = "tail";
  UserInputQuestion q{"q", "H", "Which?", {"a", "b"}, true, "pre", true, {{"d", std::nullopt}, {}}};
  // The text part holds a character that takes four bytes in UTF-8 and two units in UTF-16, so a
  // mix-up of length units would show. The three input parts share one question and differ in
  // their flags: resolved, and unresolved with the last field once true and once false.
  return {
      text("t", "hello 🌍"),
      MessagePart{MessagePart::Image{"img", "/i.png", "i.png", "image/jpeg"}},
      MessagePart{MessagePart::Visual{"vis", "/v.html", "V"}},
      MessagePart{MessagePart::HtmlPage{"page", "/p.html", "P"}},
      MessagePart{MessagePart::Reasoning{"r", "because"}},
      MessagePart{full},
      tool("pending", ToolCall{ToolCall::Exec{"ls"}}),
      MessagePart{MessagePart::Input{"req", "req", {q}, true}},
      MessagePart{MessagePart::Input{"asks", "asks", {q}, false, true}},
      MessagePart{MessagePart::Input{"tells", "tells", {q}, false, false}},
      MessagePart{MessagePart::Error{"err", "bad"}},
      MessagePart{MessagePart::Fork{"fork", "src", "Title"}},
      MessagePart{MessagePart::Switch{"sw", "a", "b", "codex", std::nullopt}},
  };
}

// Builds an equal value on each call, so a test can write one copy and compare with another. The
// creation time doesn't fit in 32 bits, which makes the round trip cover the full integer width.
SessionMessageEntry full_entry() {
  SessionMessageEntry e;
  e.id = "m1";
  e.role = EntryRole::System;
  e.parts = every_kind();
  e.created_at = 1'700'000'000'000;
  e.device_id = "dev";
  e.status = EntryStatus::Complete;
  e.continuation_of = "m0";
  e.duration_ms = 42;
  return e;
}

TEST(TranscriptWriteTest, AppendedEntriesReadBackUnchanged) {
  auto doc = write_schema_version("c").value();
  SessionMessageEntry plain;
  plain.id = "m0";
  plain.role = EntryRole::User;
  plain.created_at = 5;
  plain.device_id = "dev";
  ASSERT_TRUE(append_message(*doc, plain).has_value());
  ASSERT_TRUE(append_message(*doc, full_entry()).has_value());
  // The copy keeps the unset status and changes just id and role, so an assistant entry without a
  // status is covered beside the user one.
  SessionMessageEntry bare = plain;
  bare.id = "m-bare";
  bare.role = EntryRole::Assistant;
  ASSERT_TRUE(append_message(*doc, bare).has_value());
  auto read = read_messages(*doc).value();
  ASSERT_EQ(read.size(), 3u);
  // An entry keeps exactly the status it was given, none included, so that a copy of a
  // transcript writes back what it read.
  EXPECT_EQ(read[0], plain);
  EXPECT_EQ(read[1], full_entry());
  EXPECT_EQ(read[2], bare);
  // The typed JSON form reads back the same too.
  EXPECT_EQ(SessionMessageEntry::deserialize(SessionMessageEntry::serialize(read[1])).value(),
            full_entry());
  // The stored tool call keeps its input's member order.
  auto part = doc->messages()
                  .get_container<crdt::MapHandle>(1)
                  ->get_container<crdt::ListHandle>("parts")
                  ->get_container<crdt::MapHandle>(5);
  // std::get throws unless the call is stored as a plain value, so this line also fixes that it is
  // not a nested container.
  auto call = std::get<crdt::Value>(*part->get("call"));
  EXPECT_EQ(util::json_compact(crdt::to_json(call)),
            R"({"kind":"mcp","server":"srv","tool":"Agent","input":{"b":1,"a":2}})");
  // The typed read above still returned resolved as true for this part, so the reader has to
  // derive it from other stored data.
  EXPECT_FALSE(part->get("resolved").has_value()) << "tool parts store isError, not resolved";
}

TEST(TranscriptWriteTest, StreamingWritesOnlyDifferences) {
  auto doc = write_schema_version("c").value();
  auto entry = begin_streaming_entry(*doc, "a1", "dev", 1000).value();
  // The document version serves as a write detector: if two readings are equal, nothing was
  // recorded between them, which comparing the contents could not prove.
  auto version = [&] { return doc->document().version(); };

  ASSERT_TRUE(sync_streaming_parts(entry, {text("t0", "Hel")}).has_value());
  auto v1 = version();
  ASSERT_TRUE(sync_streaming_parts(entry, {text("t0", "Hel")}).has_value());
  EXPECT_EQ(version(), v1) << "the same parts write nothing";
  ASSERT_TRUE(sync_streaming_parts(entry, {text("t0", "Hello")}).has_value());
  ASSERT_TRUE(sync_streaming_parts(entry, {text("t0", "Hello, world")}).has_value());
  // Goes through the raw handles and asks for a text container, so it also requires that the key
  // is not stored as a plain string.
  auto stored_text = [&](std::size_t i, const char* key) {
    return doc->messages()
        .get_container<crdt::MapHandle>(0)
        ->get_container<crdt::ListHandle>("parts")
        ->get_container<crdt::MapHandle>(i)
        ->get_container<crdt::TextHandle>(key)
        ->to_string();
  };
  EXPECT_EQ(stored_text(0, "text"), "Hello, world");
  // The new text shares no prefix with the old one, unlike the two extensions before it. Treating
  // it as an append would leave "Hello, worldRewritten".
  ASSERT_TRUE(sync_streaming_parts(entry, {text("t0", "Rewritten")}).has_value());
  EXPECT_EQ(stored_text(0, "text"), "Rewritten");

  // A tool part gains isError once it has a result.
  auto call = ToolCall{ToolCall::Exec{"make"}};
  ASSERT_TRUE(sync_streaming_parts(entry, {text("t0", "Rewritten"), tool("k", call)}).has_value());
  // Same id, position and call as in the previous sync; the flag alone differs, so the stored part
  // must be updated in place and the list stay at two parts.
  ASSERT_TRUE(sync_streaming_parts(entry, {text("t0", "Rewritten"), tool("k", call, true, false)})
                  .has_value());
  auto read = read_messages(*doc).value();
  ASSERT_EQ(read[0].parts.size(), 2u);
  EXPECT_EQ(read[0].parts[1], tool("k", call, true, false));
  EXPECT_EQ(read[0].status, EntryStatus::Streaming);

  // Fewer parts leave the stored ones in place.
  ASSERT_TRUE(sync_streaming_parts(entry, {text("t0", "Rewritten")}).has_value());
  EXPECT_EQ(read_messages(*doc).value()[0].parts.size(), 2u);

  // The duration is the given clock minus the creation time: 1500 - 1000 = 500. The final parts
  // still go through a sync, which is how the added "!" reaches the document.
  ASSERT_TRUE(
      finish_entry(std::move(entry), {text("t0", "Rewritten!")}, EntryOutcome::Aborted, 1500)
          .has_value());
  read = read_messages(*doc).value();
  EXPECT_EQ(read[0].status, EntryStatus::Aborted);
  EXPECT_EQ(read[0].duration_ms, 500);
  EXPECT_EQ(*read[0].parts[0].text(), "Rewritten!");
}

// A reply goes at the end, but before the user's messages at the end written after it began,
// in a chat of 0, 3 or 2,000 entries alike.
TEST(TranscriptWriteTest, AReplyGoesBeforeTheUserMessagesWrittenAfterItBegan) {
  struct Case {
    std::string name;
    std::size_t earlier;  // assistant and user entries, all before the reply began
    std::vector<std::pair<EntryRole, std::int64_t>> tail;
    std::size_t from_end;  // where the reply goes, counted from the end
  };
  // The reply begins at 1000. With user messages at 900, 1001 and 1200, the last two are later, so
  // it lands two from the end. A message at exactly 1000 is not passed. With user 1100, assistant
  // 1150 and user 1200, the assistant entry ends the walk, so 1100 stays before the reply although
  // it is later.
  const std::vector<Case> cases = {
      {"an empty chat", 0, {}, 0},
      {"after an assistant entry", 3, {{EntryRole::Assistant, 2000}}, 0},
      {"after user messages written before it",
       3,
       {{EntryRole::User, 900}, {EntryRole::User, 1000}},
       0},
      {"before user messages written after it",
       3,
       {{EntryRole::User, 900}, {EntryRole::User, 1001}, {EntryRole::User, 1200}},
       2},
      {"not past an assistant entry",
       3,
       {{EntryRole::User, 1100}, {EntryRole::Assistant, 1150}, {EntryRole::User, 1200}},
       1},
      {"in a long chat", 2000, {{EntryRole::User, 990}, {EntryRole::User, 1300}}, 1},
  };
  for (const auto& c : cases) {
    auto doc = write_schema_version("c").value();
    std::size_t n = 0;
    // Appends without a commit, which spares the long case 2,000 of them. A failed ASSERT leaves
    // just this lambda, not the test, but n has already grown by then, so the size check below
    // would catch the lost entry.
    auto add = [&](EntryRole role, std::int64_t at) {
      SessionMessageEntry e;
      e.id = "e" + std::to_string(n++);
      e.role = role;
      e.created_at = at;
      e.device_id = "dev";
      ASSERT_TRUE(append_message_uncommitted(*doc, e).has_value());
    };
    // Creation time 0 puts these entries before the reply, so none of them may be passed, whatever
    // their role.
    for (std::size_t i = 0; i < c.earlier; ++i)
      add(i % 2 ? EntryRole::Assistant : EntryRole::User, 0);
    for (const auto& [role, at] : c.tail) add(role, at);
    auto entry = begin_streaming_entry(*doc, "reply", "dev", 1000).value();
    const auto read = read_messages(*doc).value();
    ASSERT_EQ(read.size(), n + 1) << c.name;
    // Turns the distance from the end into an index. With 3 earlier entries, a tail of 3 and the
    // reply, the size is 7, so from_end 2 gives 7 - 1 - 2 = 4.
    const std::size_t at = read.size() - 1 - c.from_end;
    EXPECT_EQ(entry.index, at) << c.name;
    EXPECT_EQ(read[at].id, "reply") << c.name;
  }
}

TEST(TranscriptWriteTest, VariantChangeKeepsIdAndKind) {
  auto doc = write_schema_version("c").value();
  auto entry = begin_streaming_entry(*doc, "a1", "dev", 1000).value();
  ASSERT_TRUE(sync_streaming_parts(entry, {text("t0", "x")}).has_value());
  // Sync pairs parts by position, so the tool part meets the stored text part at index 0 although
  // the ids differ.
  ASSERT_TRUE(sync_streaming_parts(entry, {tool("k", ToolCall{ToolCall::Exec{"ls"}})}).has_value());
  auto parts = read_messages(*doc).value()[0].parts;
  EXPECT_EQ(parts, std::vector<MessagePart>{text("t0", "x")});
  // The typed read above shows the old text part unchanged, so the raw map is needed to see what
  // the sync added.
  auto map = doc->messages()
                 .get_container<crdt::MapHandle>(0)
                 ->get_container<crdt::ListHandle>("parts")
                 ->get_container<crdt::MapHandle>(0);
  EXPECT_TRUE(map->get("call").has_value()) << "the tool keys are added to the old map";
}

TEST(TranscriptWriteTest, FinishingAndReopening) {
  struct Case {
    EntryOutcome outcome;
    std::int64_t now;
    EntryStatus status;
    std::optional<std::int64_t> duration;
  };
  // The entries begin at 1000. A clock of 1250 gives 250; 900 and -1 lie before the start and
  // would give negative durations, which are held at 0.
  const Case cases[] = {
      {EntryOutcome::Complete, 1250, EntryStatus::Complete, 250},
      {EntryOutcome::Aborted, 900, EntryStatus::Aborted, 0},
      {EntryOutcome::Complete, -1, EntryStatus::Complete, 0},
  };
  for (const auto& c : cases) {
    auto doc = write_schema_version("c").value();
    auto entry = begin_streaming_entry(*doc, "a", "dev", 1000).value();
    ASSERT_TRUE(finish_entry(std::move(entry), {}, c.outcome, c.now).has_value());
    auto read = read_messages(*doc).value();
    EXPECT_EQ(read[0].status, c.status);
    EXPECT_EQ(read[0].duration_ms, c.duration);
  }
  // A reopened entry without a stored createdAt writes no duration.
  auto doc = write_schema_version("c").value();
  auto messages = doc->messages();
  // Built by hand because begin_streaming_entry takes a creation time, and this case needs an
  // entry that has none.
  auto map = messages.insert_container<crdt::MapHandle>(0).value();
  ASSERT_TRUE(map.insert("id", crdt::Value("old")).has_value());
  ASSERT_TRUE(map.insert_container<crdt::ListHandle>("parts").has_value());
  auto reopened = reopen_streaming_entry(*doc, 0, {});
  EXPECT_EQ(reopened.created_at, 0);
  // With the start unknown, subtracting 0 would record a duration of 5000, so the key must be left
  // out while the status is still written.
  ASSERT_TRUE(finish_entry(std::move(reopened), {text("t", "x")}, EntryOutcome::Complete, 5000)
                  .has_value());
  EXPECT_FALSE(map.get("durationMs").has_value());
  EXPECT_EQ(std::get<crdt::Value>(*map.get("status")), crdt::Value("complete"));

  // Reopening returns a plain handle and has no way to report an error, so a position past the end
  // comes to light at the first write.
  auto missing = reopen_streaming_entry(*doc, 7, {});
  auto err = sync_streaming_parts(missing, {text("t", "x")});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "schema: streaming entry map missing");
}

// Regression: the streaming entry is addressed by position; a remote entry that sorts before it
// must not receive its writes.
TEST(TranscriptWriteTest, StreamingEntryFollowsItsIdWhenShifted) {
  auto doc = write_schema_version("c").value();
  auto entry = begin_streaming_entry(*doc, "mine", "dev", 1000).value();
  ASSERT_TRUE(sync_streaming_parts(entry, {text("t0", "a")}).has_value());
  SessionMessageEntry remote;
  remote.id = "remote";
  remote.device_id = "other";
  remote.parts = {text("x", "theirs")};
  // Insert before the streaming entry, as a concurrent remote append can end up.
  auto messages = doc->messages();
  // Puts the entry together from the uncommitted helpers. The entry fields and the parts are
  // separate steps: the list has to exist before write_part can add to it.
  auto map = messages.insert_container<crdt::MapHandle>(0).value();
  ASSERT_TRUE(write_entry_fields(map, remote).has_value());
  auto parts = insert_parts_list(map).value();
  ASSERT_TRUE(write_part(parts, remote.parts[0]).has_value());
  // The helpers above leave the commit to their caller.
  commit(*doc);

  // The handle still holds index 0, where "remote" now sits. The id there doesn't match "mine", so
  // the entry is looked up by id, found at 1, and the handle's index is updated before the text
  // goes in.
  ASSERT_TRUE(sync_streaming_parts(entry, {text("t0", "abc")}).has_value());
  EXPECT_EQ(entry.index, 1u);
  auto read = read_messages(*doc).value();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].parts, remote.parts);
  EXPECT_EQ(read[1].id, "mine");
  EXPECT_EQ(read[1].parts, std::vector<MessagePart>{text("t0", "abc")});
}

// A reply whose first output reaches the transcript after a message was sent into its turn
// goes before that message, so each reply stays between the prompt it answers and the next one.
// Only the user's messages at the end written after the reply began are passed; its own prompt,
// an earlier reply and a message of the same millisecond are not.
TEST(TranscriptWriteTest, AReplyGoesBeforeTheMessagesSentIntoItsTurn) {
  struct Case {
    std::string name;
    std::vector<std::pair<EntryRole, std::int64_t>> before;  // role and createdAt of each entry
    std::size_t want_index;
  };
  // The reply begins at 100, and want_index counts from the front. For user messages at 90, 110
  // and 120 the walk from the end passes 120 and 110 and stops at 90, giving 1. A message at 100
  // is not later, so the reply follows it at 2. The assistant entry at 120 stops the walk after
  // 130 is passed, also giving 2.
  const std::vector<Case> cases = {
      {"no message since it began", {{EntryRole::User, 90}}, 1},
      {"one message sent into its turn", {{EntryRole::User, 90}, {EntryRole::User, 120}}, 1},
      {"two messages sent into its turn",
       {{EntryRole::User, 90}, {EntryRole::User, 110}, {EntryRole::User, 120}},
       1},
      {"a message of the same millisecond", {{EntryRole::User, 90}, {EntryRole::User, 100}}, 2},
      {"an earlier reply is not passed",
       {{EntryRole::User, 90}, {EntryRole::Assistant, 120}, {EntryRole::User, 130}},
       2},
      {"an empty transcript", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = write_schema_version("c").value();
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      SessionMessageEntry e;
      e.id = "e" + std::to_string(i);
      e.role = c.before[i].first;
      e.created_at = c.before[i].second;
      e.device_id = "dev";
      e.parts = {text("t0", "x")};
      ASSERT_TRUE(append_message(*doc, e).has_value());
    }
    auto entry = begin_streaming_entry(*doc, "reply", "dev", 100).value();
    EXPECT_EQ(entry.index, c.want_index);
    // In some cases the reply is not the last entry, so this sync and the finish below show that
    // later writes stay with it in the middle of the list.
    ASSERT_TRUE(sync_streaming_parts(entry, {text("t0", "answer")}).has_value());
    ASSERT_TRUE(finish_entry(std::move(entry), {text("t0", "answer")}, EntryOutcome::Complete, 200)
                    .has_value());
    auto read = read_messages(*doc).value();
    ASSERT_EQ(read.size(), c.before.size() + 1);
    EXPECT_EQ(read[c.want_index].id, "reply");
    EXPECT_EQ(read[c.want_index].parts, std::vector<MessagePart>{text("t0", "answer")});
    EXPECT_EQ(read[c.want_index].status, EntryStatus::Complete);
  }
}

TEST(TranscriptWriteTest, TargetedPartUpdates) {
  auto doc = write_schema_version("c").value();
  SessionMessageEntry older;
  older.id = "e1";
  // The ids collide on purpose. "dup" names an agent call here and an ordinary call in the newer
  // entry; "req" is a tool part's id here and the request id of an input part there.
  older.parts = {tool("dup", ToolCall{ToolCall::Mcp{"s", "Agent", std::nullopt}}),
                 tool("req", ToolCall{ToolCall::Exec{"ls"}})};
  SessionMessageEntry newer;
  newer.id = "e2";
  newer.parts = {tool("dup", ToolCall{ToolCall::Exec{"ls"}}),
                 MessagePart{MessagePart::Input{"in", "req", {}, false}}};
  ASSERT_TRUE(append_message(*doc, older).has_value());
  ASSERT_TRUE(append_message(*doc, newer).has_value());

  EXPECT_TRUE(resolve_input_part(*doc, "req").value())
      << "the tool part with that id is passed over";
  // A missing target is reported as a successful false, not as an error.
  EXPECT_FALSE(resolve_input_part(*doc, "missing").value());
  EXPECT_TRUE(std::get<MessagePart::Input>(read_messages(*doc).value()[1].parts[1].value).resolved);

  // The search stops at the newest part with the id. It doesn't fall back to the older "dup", even
  // though that one is an agent call.
  EXPECT_FALSE(write_subagent_part(*doc, "dup", "ref", SubagentStatus::Running).value())
      << "the latest part with the id is an ordinary call";
  EXPECT_TRUE(write_subagent_part(*doc, "nope", "ref", std::nullopt).value() == false);

  // The repeated call also returns true but adds nothing: the entry had two parts and must end
  // with three. An unknown entry id gives false.
  EXPECT_TRUE(append_error_part(*doc, "e1", "note", "interrupted").value());
  EXPECT_TRUE(append_error_part(*doc, "e1", "note", "interrupted").value());
  EXPECT_FALSE(append_error_part(*doc, "e9", "note", "x").value());
  auto read = read_messages(*doc).value();
  EXPECT_EQ(read[0].parts.size(), 3u);
  EXPECT_EQ(read[0].parts[2], (MessagePart{MessagePart::Error{"note", "interrupted"}}));

  SessionMessageEntry third;
  third.id = "e3";
  // A call of the Unknown kind with the title "Agent: x" counts as a sub-agent call too, so the
  // update below is accepted.
  third.parts = {tool("sub", ToolCall{ToolCall::Unknown{"Agent: x", std::nullopt}})};
  ASSERT_TRUE(append_message(*doc, third).has_value());
  EXPECT_TRUE(write_subagent_part(*doc, "sub", "ref-1", SubagentStatus::Done).value());
  auto after = read_messages(*doc).value();
  const auto& t = std::get<MessagePart::Tool>(after[2].parts[0].value);
  EXPECT_EQ(t.subagent_ref, "ref-1");
  EXPECT_EQ(t.subagent_status, SubagentStatus::Done);
}

}  // namespace
}  // namespace rovedizi::chat_doc::schema
