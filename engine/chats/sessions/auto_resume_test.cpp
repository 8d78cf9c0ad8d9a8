// What counts as an answer to a cut-off message when a resumed turn is sent again.
#include "engine/chats/sessions/auto_resume.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_doc/message_part.h"
#include "chat_doc/testing/builders.h"

namespace rovedizi::sessions {
namespace {

using chat_doc::MessagePart;
using chat_doc::SessionMessageEntry;
namespace doc_builders = chat_doc::testing;

MessagePart open_question_part() {
  MessagePart::Input input;
  input.id = "input-1";
  input.request_id = "q-1";
  return MessagePart{std::move(input)};
}

MessagePart exec_tool_part() {
  MessagePart::Tool tool;
  tool.id = "tool-1";
  tool.call = chat_doc::ToolCall{chat_doc::ToolCall::Exec{"make"}};
  return MessagePart{std::move(tool)};
}

TEST(AnsweredAfter, OnlyWhatTheAgentSaidOrDidCountsAsAnAnswer) {
  struct Case {
    const char* name;
    std::vector<MessagePart> reply;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"text", {doc_builders::text("t", "on it")}, true},
      {"reasoning", {MessagePart{MessagePart::Reasoning{"r", "thinking"}}}, true},
      {"tool", {exec_tool_part()}, true},
      {"question", {open_question_part()}, true},
      {"blank text", {doc_builders::text("t", "  \n")}, false},
      {"error", {MessagePart{MessagePart::Error{"e0", "agent crashed"}}}, false},
      {"error then blank text",
       {MessagePart{MessagePart::Error{"e0", "agent crashed"}}, doc_builders::text("t", " ")},
       false},
      {"image",
       {MessagePart{MessagePart::Image{"img", "/tmp/a.png", "a.png", "image/png"}}},
       false},
      {"page", {MessagePart{MessagePart::HtmlPage{"h", "/tmp/a.html", "A"}}}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SessionMessageEntry> messages = {
        doc_builders::entry("a0", chat_doc::EntryRole::Assistant,
                            {doc_builders::text("t0", "old")}),
        doc_builders::entry("m1", chat_doc::EntryRole::User, {doc_builders::text("t1", "fix it")}),
        doc_builders::entry("a1", chat_doc::EntryRole::Assistant, c.reply),
    };
    EXPECT_EQ(answered_after(messages, "m1"), c.answered);
  }
}

TEST(AnsweredAfter, AnAnswerBeforeTheMessageOrAnUnknownMessageIsNoAnswer) {
  const std::vector<SessionMessageEntry> messages = {
      doc_builders::entry("a0", chat_doc::EntryRole::Assistant, {doc_builders::text("t0", "old")}),
      doc_builders::entry("m1", chat_doc::EntryRole::User, {doc_builders::text("t1", "fix it")}),
  };
  EXPECT_FALSE(answered_after(messages, "m1"));
  EXPECT_FALSE(answered_after(messages, "m9"));
}

}  // namespace
}  // namespace rovedizi::sessions
