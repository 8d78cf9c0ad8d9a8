/*
 * Checks the summary rules on their own, then a whole copy, then the failure for a source with no
 * chat id. The whole-copy test fills a source with entries that each take a different path through
 * the tool-part handling, adds state that must stay behind, and compares the target and the
 * sidecars with what went in. Part ids k1 to k5 tie each input to its expectations.
 */
#include "chat_doc/transcript_copy.h"

#include <gtest/gtest.h>

#include "chat_doc/meta.h"
#include "chat_doc/queue.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"

namespace rovedizi::chat_doc::parts {
namespace {

// Builds a resolved tool part in which just the fields that steer the copy vary; an argument left
// out stays empty, as if the source had never stored it.
MessagePart tool_part(std::string id, std::optional<std::string> output,
                      std::optional<ToolDiff> diff = {}, std::optional<std::string> output_ref = {},
                      std::optional<std::string> diff_ref = {}) {
  MessagePart::Tool t;
  t.id = std::move(id);
  t.call = ToolCall{ToolCall::Exec{"cat"}};
  t.resolved = true;
  t.output = std::move(output);
  t.diff = std::move(diff);
  t.output_ref = std::move(output_ref);
  t.diff_ref = std::move(diff_ref);
  return MessagePart{std::move(t)};
}

TEST(TranscriptCopyTest, SummariesOfToolOutputs) {
  std::string ten_lines;
  for (int i = 0; i < 10; ++i) ten_lines += "line " + std::to_string(i) + "\n";
  std::string long_line(400, 'x');
  struct Case {
    std::string output;
    std::optional<std::string> summary;
  };
  // The cases cover both sides of the 160-character limit. Two lines of 100 characters make 201
  // with the newline, so only the first line survives, with an ellipsis although that line itself
  // was not cut. The 200-character line after two newlines shows that outer blanks go before the
  // limit is tested. Fence lines are dropped even when indented, and an output with nothing else
  // gives no summary.
  const Case cases[] = {
      {ten_lines, ten_lines.substr(0, ten_lines.size() - 1)},
      {"```bash\nls -la\n```\nresult\r\n", "ls -la\nresult"},
      {"```\n  ```\n", std::nullopt},
      {"   \n\t", std::nullopt},
      {long_line, std::string(160, 'x') + "\u2026"},
      {"\n\n" + std::string(200, 'y') + "   \nsecond", std::string(160, 'y') + "\u2026"},
      {std::string(100, 'a') + "\n" + std::string(100, 'b'), std::string(100, 'a') + "\u2026"},
      {std::string(161, 'e'), std::string(160, 'e') + "\u2026"},
      {std::string(80, 'e') + "\u00e9\u00e9", std::string(80, 'e') + "\u00e9\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_output(c.output), c.summary) << c.output;
}

TEST(TranscriptCopyTest, CopiesHistoryPendingCommandsAndUsage) {
  auto source = schema::write_schema_version("chat-7").value();
  ASSERT_TRUE(schema::write_context_usage(*source, 10, 100).has_value());
  // The fork session and the queued message below are there to be left out; the key list and the
  // empty queue checked later prove it.
  ASSERT_TRUE(schema::set_fork_history_session(*source, "fork").has_value());
  QueuedMessage queued;
  queued.id = "q";
  queued.text = "later";
  ASSERT_TRUE(schema::queue_message(*source, queued).has_value());

  // Fence lines alone are not blank, so this output loses its summary yet must still reach a
  // sidecar.
  std::string fenced = "```\n```\n";
  ToolDiff diff{"f.txt", "a\nb\n", "a\nc\n"};
  SessionMessageEntry entry;
  entry.id = "m1";
  entry.parts = {
      MessagePart{MessagePart::Text{"t", "hi"}},
      tool_part("k1", "short output"),
      tool_part("k2", fenced),
      tool_part("k3", "kept as is", std::nullopt, "elsewhere/k3"),
      tool_part("k4", std::nullopt, diff, std::nullopt, "old/ref.diff"),
      tool_part("k5", "  "),
  };
  ASSERT_TRUE(schema::append_message(*source, entry).has_value());
  // Only the id and parts change, so the remaining fields match the first entry's.
  SessionMessageEntry second = entry;
  second.id = "m2";
  second.parts = {MessagePart{MessagePart::Text{"t", "bye"}}};
  ASSERT_TRUE(schema::append_message(*source, second).has_value());
  // A user's entry stored without a status is copied without one.
  SessionMessageEntry user = second;
  user.id = "m3";
  user.role = EntryRole::User;
  ASSERT_TRUE(schema::append_message(*source, user).has_value());

  auto pending = [](std::string id, SessionCommandStatus status) {
    SessionCommandEntry e;
    e.id = std::move(id);
    e.payload = SessionCommandPayload{SessionCommandPayload::Interrupt{}};
    e.issued_by = "dev";
    e.issued_at = 5;
    e.status = status;
    return e;
  };
  // Only c1 and c4 are pending. The finished ones between them show that skipping does not stop
  // the loop.
  for (auto [id, status] : {std::pair{"c1", SessionCommandStatus::Pending},
                            std::pair{"c2", SessionCommandStatus::Applied},
                            std::pair{"c3", SessionCommandStatus::Superseded},
                            std::pair{"c4", SessionCommandStatus::Pending},
                            std::pair{"c5", SessionCommandStatus::Expired}}) {
    ASSERT_TRUE(schema::write_command(*source, pending(id, status)).has_value());
  }

  auto copy = copy_transcript(*source);
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_EQ(copy->messages, 3u);
  EXPECT_EQ(copy->commands, 2u);
  ChatDoc& target = *copy->document;
  // Comparing the full key list also catches a key that was copied by mistake, which checks of
  // single values would miss.
  EXPECT_EQ(target.meta().keys(),
            (std::vector<std::string>{"chatId", "contextUsage", "epoch", "schemaVersion"}));
  EXPECT_EQ(schema::read_chat_id(target), "chat-7");
  EXPECT_EQ(schema::read_context_usage(target), (ContextUsage{10, 100}));
  EXPECT_TRUE(schema::read_queue(target).empty());
  auto commands = schema::read_commands(target).value();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].id, "c4");

  auto messages = schema::read_messages(target).value();
  ASSERT_EQ(messages.size(), 3u);
  const auto& parts = messages[0].parts;
  auto tool = [&](std::size_t i) { return std::get<MessagePart::Tool>(parts[i].value); };
  EXPECT_EQ(tool(1).output, "short output");
  EXPECT_EQ(tool(1).output_ref, "chat-7/k1");
  // The size is that of the full output in bytes, and "short output" has 12.
  EXPECT_EQ(tool(1).output_bytes, 12u);
  EXPECT_FALSE(tool(2).output.has_value());
  EXPECT_EQ(tool(2).output_bytes, fenced.size());
  EXPECT_EQ(tool(2).output_ref, "chat-7/k2");
  EXPECT_EQ(tool(3).output, "kept as is");
  EXPECT_EQ(tool(3).output_ref, "elsewhere/k3");
  // An output with its own reference is passed over, so no size is filled in either.
  EXPECT_FALSE(tool(3).output_bytes.has_value());
  EXPECT_FALSE(tool(4).diff.has_value());
  EXPECT_EQ(tool(4).diff_ref, "old/ref.diff");
  // One line stays and one is replaced, which counts as one addition and one deletion.
  EXPECT_EQ(tool(4).diff_stats, (std::vector<ToolDiffStat>{{"f.txt", 1, 1}}));
  EXPECT_FALSE(tool(5).output.has_value());
  EXPECT_FALSE(tool(5).output_ref.has_value());
  // Entries without tool parts must come through unchanged in every compared field.
  EXPECT_EQ(messages[1], second);
  EXPECT_EQ(messages[2], user);

  // k3 is absent because it already had a reference, and k5 because its output is blank. The
  // others keep transcript order.
  std::vector<ToolSidecar> expected = {
      {"k1", "short output", std::nullopt},
      {"k2", fenced, std::nullopt},
      {"k4", std::nullopt, diff},
  };
  EXPECT_EQ(copy->sidecars, expected);
}

TEST(TranscriptCopyTest, SourceWithoutChatIdFails) {
  // A default-built document has had no chat id written to it, so the copy stops at its first
  // check.
  ChatDoc source;
  auto copy = copy_transcript(source);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().message(), "schema: source doc has no chatId");
}

}  // namespace
}  // namespace rovedizi::chat_doc::parts
