// What counts as an answer to a cut-off message when a resumed turn is sent again.
#include "engine/chats/sessions/auto_resume.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_doc/message_part.h"

namespace rovedizi::sessions {
namespace {

using chat_doc::MessagePart;
using chat_doc::SessionMessageEntry;

SessionMessageEntry transcript_entry(std::string id, chat_doc::EntryRole role,
                                     std::vector<MessagePart> parts) {
  SessionMessageEntry out;
  out.id = std::move(id);
  out.role = role;
  out.status = chat_doc::EntryStatus::Complete;
  out.parts = std::move(parts);
  return out;
}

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
      {"text", {MessagePart{MessagePart::Text{"t", "on it"}}}, true},
      {"reasoning", {MessagePart{MessagePart::Reasoning{"r", "thinking"}}}, true},
      {"tool", {exec_tool_part()}, true},
      {"question", {open_question_part()}, true},
      {"blank text", {MessagePart{MessagePart::Text{"t", "  \n"}}}, false},
      {"error", {MessagePart{MessagePart::Error{"e0", "agent crashed"}}}, false},
      {"error then blank text",
       {MessagePart{MessagePart::Error{"e0", "agent crashed"}},
        MessagePart{MessagePart::Text{"t", " "}}},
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
        transcript_entry("a0", chat_doc::EntryRole::Assistant,
                         {MessagePart{MessagePart::Text{"t0", "old"}}}),
        transcript_entry("m1", chat_doc::EntryRole::User,
                         {MessagePart{MessagePart::Text{"t1", "fix it"}}}),
        transcript_entry("a1", chat_doc::EntryRole::Assistant, c.reply),
    };
    EXPECT_EQ(answered_after(messages, "m1"), c.answered);
  }
}

TEST(AnsweredAfter, AnAnswerBeforeTheMessageOrAnUnknownMessageIsNoAnswer) {
  const std::vector<SessionMessageEntry> messages = {
      transcript_entry("a0", chat_doc::EntryRole::Assistant,
                       {MessagePart{MessagePart::Text{"t0", "old"}}}),
      transcript_entry("m1", chat_doc::EntryRole::User,
                       {MessagePart{MessagePart::Text{"t1", "fix it"}}}),
  };
  EXPECT_FALSE(answered_after(messages, "m1"));
  EXPECT_FALSE(answered_after(messages, "m9"));
}

}  // namespace
}  // namespace rovedizi::sessions
