/*
 * Checks how a transcript becomes the text an agent reads, using entries built in memory by small
 * helpers. Entries are folded into messages, messages are rendered to views, and the views are
 * compared by field or as serialized JSON. Two tests hold one route against another: a message
 * rendered alone against the full rendering, and outlined entries against built ones. The others
 * pin exact strings for tool lines, cuts, media lines and reasoning.
 */
#include "mcp/transcript/render.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace rovedizi::mcp::transcript {
namespace {
using chat_doc::MessagePart;
using chat_doc::SessionMessageEntry;
using chat_doc::ToolCall;

// Role, time and status keep their defaults and the device is fixed, which is why an expected JSON
// text can spell out "assistant", 0 and "d".
SessionMessageEntry entry(std::string id, std::vector<MessagePart> parts,
                          std::optional<std::string> continues = std::nullopt) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.parts = std::move(parts);
  e.device_id = "d";
  e.continuation_of = std::move(continues);
  return e;
}

MessagePart text(std::string t) {
  return {MessagePart::Text{"t", std::move(t)}};
}

MessagePart tool(ToolCall call, std::optional<std::string> output, bool resolved, bool error) {
  MessagePart::Tool part;
  part.id = "p";
  part.call = std::move(call);
  part.output = std::move(output);
  part.resolved = resolved;
  part.is_error = error;
  return {part};
}

// The blank middle part of "a" leaves no gap in the joined text, and "b" adds its text and tool
// line to the view of "a". The command has 161 characters, one over the cut, so 160 remain before
// the ellipsis. The output's leading empty lines are passed over and "first" is shown.
TEST(Render, FoldsContinuationsAndSummarisesTools) {
  const auto views = render_transcript_text(
      {entry("a", {text("a"), text("   "), text("b")}),
       entry("b",
             {text("more"),
              tool({ToolCall::Exec{std::string(161, 'x')}}, "\n\nfirst\nsecond\n", true, false)},
             "a"),
       entry("c", {text("own")}, "b")},
      false, true);
  // Three entries give two messages: "b" joins "a", while "c" names "b", which is no longer a
  // message of its own, and so starts one.
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].text, "a\n\nb\n\nmore");
  ASSERT_EQ(views[0].tools.size(), 1u);
  EXPECT_EQ(views[0].tools[0], "exec: " + std::string(160, 'x') + "… → first");
  EXPECT_EQ(views[1].id, "c");  // its target was folded away
  // The exact string also pins the order of the members, and that an absent status, reasoning or
  // question and empty lists are left out rather than written as null or [].
  EXPECT_EQ(
      boost::json::serialize(render_transcript_json(views[1])),
      R"({"id":"c","role":"assistant","createdAt":0,"createdAtIso":"1970-01-01T00:00:00Z","deviceId":"d","text":"own"})");
}

MessagePart question(std::string request, bool resolved) {
  MessagePart::Input input;
  input.id = "q";
  input.request_id = std::move(request);
  input.resolved = resolved;
  return {input};
}

// The open question is the last one of the latest message that holds one, also when it came in
// a continuation folded into an earlier message; a message is rendered alone as it is in full.
TEST(Render, FoldedMessagesRenderAloneAndFindTheLatestOpenQuestion) {
  const std::vector<SessionMessageEntry> entries{
      entry("a", {text("ask"), question("r1", false)}),
      entry("b", {text("later"), question("r0", true)}),
      entry("a2", {text("again"), question("r2", false)}, "a"),
      entry("c", {text("last")}),
  };
  const auto messages = fold_transcript(entries);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].entries, (std::vector<std::size_t>{0, 2}));
  const auto views = render_transcript_text(entries, true, true);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(boost::json::serialize(
                  render_transcript_json(render_message(entries, messages[i], true, true))),
              boost::json::serialize(render_transcript_json(views[i])));
  }
  // Message "c" has no question and "b" only a resolved one, so the answer comes from the first
  // message, made of entries 0 and 2. There r1 and r2 are both open, and the later one wins.
  const auto pending = latest_pending_input(entries, messages);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->at("requestId"), "r2");
  EXPECT_EQ(pending, latest_pending_input(views));
  // Folded afresh, because a FoldedMessage holds indexes into the vector it was made from.
  const std::vector<SessionMessageEntry> answered{entries[1], entries[3]};
  EXPECT_FALSE(latest_pending_input(answered, fold_transcript(answered)));
}

// Outlined entries fold into the same messages, render the same and find the same open
// question as the entries built whole.
TEST(Render, OutlinedEntriesRenderAsBuiltOnes) {
  // In turn: a continuation folded past another message, an open question in the last message, a
  // continuation whose target is absent, and no entries at all.
  const std::vector<std::vector<SessionMessageEntry>> transcripts{
      {entry("a", {text("ask"), question("r1", false)}),
       entry("b", {text("later"), question("r0", true)}),
       entry("a2", {text("again"), question("r2", false)}, "a"), entry("c", {text("last")})},
      {entry("x", {text("one")}), entry("y", {text("two"), question("r", false)})},
      {entry("orphan", {text("continues nothing here")}, "gone"),
       entry("z", {tool({ToolCall::ReadFile{"f"}}, "out", true, false)})},
      {},
  };
  for (const auto& entries : transcripts) {
    boost::json::array stored;
    // The array is filled before the first outline is taken: outlines point into these values, and
    // a later push_back could move them. It must also outlive the outlines.
    for (const auto& e : entries) stored.push_back(SessionMessageEntry::serialize(e));
    std::vector<chat_doc::EntryOutline> outlines;
    for (const auto& v : stored) outlines.push_back(chat_doc::EntryOutline::read(v).value());
    const auto messages = fold_transcript(entries);
    const auto outlined = fold_transcript(outlines);
    ASSERT_EQ(outlined.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(outlined[i].entries, messages[i].entries);
      for (const bool reasoning : {false, true}) {
        auto view = render_message(outlines, outlined[i], reasoning, !reasoning);
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(boost::json::serialize(render_transcript_json(*view)),
                  boost::json::serialize(render_transcript_json(
                      render_message(entries, messages[i], reasoning, !reasoning))));
      }
    }
    // The outer expected says whether building the entries worked, the inner optional whether a
    // question is open; for the empty transcript the inner one is empty on both sides.
    auto pending = latest_pending_input(outlines, outlined);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(*pending, latest_pending_input(entries, messages));
  }
}

TEST(Render, ToolLineSuffixesAndCuts) {
  MessagePart::Tool running;
  running.call = {ToolCall::ReadFile{"a.txt"}};
  EXPECT_EQ(tool_line(running), "read: a.txt (running)");
  // An error outranks an unfinished call: `resolved` is still false here, yet the suffix is
  // (error).
  running.is_error = true;
  EXPECT_EQ(tool_line(running), "read: a.txt (error)");
  running.is_error = false;
  running.resolved = true;
  running.output = "   ";
  EXPECT_EQ(tool_line(running), "read: a.txt");
  // Each é takes two bytes in UTF-8, so a limit of 2 counted in bytes would keep only one;
  // characters are counted instead. A text exactly at the limit gets no ellipsis.
  EXPECT_EQ(ellipsize("ééé", 2), "éé…");
  EXPECT_EQ(ellipsize("ab", 2), "ab");
}

TEST(Render, EachCallKindHasItsLine) {
  // A command of exactly 160 characters is kept whole, the other side of the 161 tried above.
  // Where an optional value is absent its separator goes too: "patch" has no colon, and the first
  // search has no " in ".
  const std::vector<std::pair<ToolCall, std::string>> cases = {
      {{ToolCall::Exec{"ls -la"}}, "exec: ls -la"},
      {{ToolCall::Exec{std::string(160, 'x')}}, "exec: " + std::string(160, 'x')},
      {{ToolCall::ReadFile{"a.txt"}}, "read: a.txt"},
      {{ToolCall::WriteFile{"b.txt", "body"}}, "write: b.txt"},
      {{ToolCall::EditFile{"c.txt", "x", "y"}}, "edit: c.txt"},
      {{ToolCall::ApplyPatch{"d.diff"}}, "patch: d.diff"},
      {{ToolCall::ApplyPatch{std::nullopt}}, "patch"},
      {{ToolCall::Search{"needle", std::nullopt}}, "search: needle"},
      {{ToolCall::Search{"needle", "src"}}, "search: needle in src"},
      {{ToolCall::Glob{"*.md"}}, "glob: *.md"},
      {{ToolCall::WebFetch{"https://example.com", std::nullopt}}, "fetch: https://example.com"},
      {{ToolCall::WebSearch{"weather"}}, "web search: weather"},
      {{ToolCall::Mcp{"files", "list", std::nullopt}}, "mcp: files/list"},
      {{ToolCall::Unknown{"Frobnicate", std::nullopt}}, "Frobnicate"},
  };
  for (const auto& [call, line] : cases) {
    MessagePart::Tool part;
    part.call = call;
    part.resolved = true;
    EXPECT_EQ(tool_line(part), line);
  }
  // An output's first line, its carriage return dropped, cut to 200 characters.
  MessagePart::Tool long_output;
  long_output.call = {ToolCall::Glob{"*"}};
  long_output.resolved = true;
  long_output.output = "  " + std::string(201, 'o') + "\r\nrest";
  EXPECT_EQ(tool_line(long_output), "glob: * → " + std::string(200, 'o') + "…");
  // Nothing is cut here, so a carriage return left behind would show; above, the cut at 200 would
  // have hidden it.
  long_output.output = "one\r\ntwo";
  EXPECT_EQ(tool_line(long_output), "glob: * → one");
}

// Without tool lines the image, visual and page lines stay; reasoning only when asked for.
TEST(Render, MediaLinesStayWithoutToolLinesAndReasoningIsJoined) {
  const std::vector<MessagePart> parts = {
      {MessagePart::Image{"i", "/tmp/i.png", "shot.png", "image/png"}},
      tool({ToolCall::ReadFile{"a.txt"}}, std::nullopt, true, false),
      {MessagePart::Visual{"v", "/tmp/v", "Chart"}},
      {MessagePart::HtmlPage{"h", "/tmp/h", "Report"}},
      {MessagePart::Reasoning{"r1", "think"}},
      {MessagePart::Reasoning{"r2", "  "}},
      {MessagePart::Reasoning{"r3", "again"}},
  };
  const auto plain = render_transcript_text({entry("a", parts)}, false, false);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].tools,
            (std::vector<std::string>{"image: shot.png", "visual: Chart", "page: Report"}));
  EXPECT_FALSE(plain[0].reasoning.has_value());
  const auto full = render_transcript_text({entry("a", parts)}, true, true);
  ASSERT_EQ(full.size(), 1u);
  // The file read takes its place among the parts, between image and visual, rather than following
  // the media lines.
  EXPECT_EQ(full[0].tools, (std::vector<std::string>{"image: shot.png", "read: a.txt",
                                                     "visual: Chart", "page: Report"}));
  // The blank r2 is dropped before joining, so a single blank line separates the other two.
  EXPECT_EQ(full[0].reasoning, "think\n\nagain");
}

// Adapters mark a finished item with its done flag and give a status only to the item in progress,
// so the count follows the flag alone.
TEST(Render, TodoLineCountsItemsMarkedDone) {
  using chat_doc::TodoItem;
  using chat_doc::TodoStatus;
  MessagePart::Tool todo;
  todo.resolved = true;
  // Items 1, 2 and 4 carry the flag, which gives 3 of 6. Counting the Completed status would give
  // 2 and accepting either sign would give 4, so the result tells these rules apart.
  todo.call = {ToolCall::Todo{{
      TodoItem{"written", true, std::nullopt},
      TodoItem{"also written", true, TodoStatus::Completed},
      TodoItem{"writing", false, TodoStatus::InProgress},
      TodoItem{"tested", true, std::nullopt},
      TodoItem{"next", false, std::nullopt},
      TodoItem{"stale status", false, TodoStatus::Completed},
  }}};
  EXPECT_EQ(tool_line(todo), "todo: 3/6 done");
  todo.call = {ToolCall::Todo{}};
  EXPECT_EQ(tool_line(todo), "todo: 0/0 done");
}

}  // namespace
}  // namespace rovedizi::mcp::transcript
