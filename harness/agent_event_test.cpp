#include "harness/agent_event.h"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace rovedizi::harness {
namespace {

using namespace std::chrono_literals;

AgentEvent ev(AgentEvent::Variant v) {
  return AgentEvent{std::move(v)};
}

TEST(AgentEventJson, WrittenForms) {
  auto whole = std::chrono::system_clock::time_point(1700000000s);
  UserInputQuestion question{"q1", "Pick", "Which?", {"a", "b"}, true, std::nullopt, false, {}};
  UserInputQuestion detailed = question;
  detailed.prefill = "a";
  detailed.option_details = {{std::nullopt, std::nullopt}, {"more", "pre"}};
  struct Case {
    AgentEvent event;
    const char* json;
  } cases[] = {
      {ev(event::Steered{}),
       R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})"},
      {ev(event::LimitReached{}), R"({"type":"limitReached"})"},
      {ev(event::LimitReached{whole}),
       R"({"type":"limitReached","resetsAt":"2023-11-14T22:13:20Z"})"},
      {ev(event::LimitReached{whole + 250ms}),
       R"({"type":"limitReached","resetsAt":"2023-11-14T22:13:20.250Z"})"},
      {ev(event::ToolResult{"t1", false, std::nullopt, std::nullopt}),
       R"({"type":"toolResult","id":"t1","isError":false})"},
      {ev(event::ToolResult{"t1", true, "out", ToolDiff{"/a", std::nullopt, "new"}}),
       R"({"type":"toolResult","id":"t1","isError":true,"output":"out","diff":{"path":"/a","newText":"new"}})"},
      {ev(event::Done{DoneStatus::Interrupted, std::nullopt, std::nullopt, std::nullopt}),
       R"({"type":"done","status":"interrupted","result":null,"error":null,"sessionId":null})"},
      {ev(event::ContextUsage{10, std::nullopt}),
       R"({"type":"contextUsage","tokens":10,"window":null})"},
      {ev(event::InputRequested{"r", {question, detailed}}),
       R"({"type":"inputRequested","requestId":"r","questions":[)"
       R"({"id":"q1","header":"Pick","question":"Which?","options":["a","b"],"multiSelect":true,"multiline":false},)"
       R"({"id":"q1","header":"Pick","question":"Which?","options":["a","b"],"multiSelect":true,"prefill":"a","multiline":false,"optionDetails":[{},{"description":"more","preview":"pre"}]}]})"},
      {ev(event::TextDelta{"say \"hi\"\n\tnaïve /"}),
       R"({"type":"textDelta","text":"say \"hi\"\n\tnaïve /"})"},
      {ev(event::SessionStarted{HarnessKind::ClaudeCode, "m", {}, "/w", "s", "a"}),
       R"({"type":"sessionStarted","harness":"claude-code","model":"m","tools":[],"cwd":"/w","sessionId":"s","assistantMessageId":"a"})"},
      {ev(event::AvailableCommands{
           {{"/compact", "Compact", std::nullopt}, {"/review", "Review", "<ref>"}}}),
       R"({"type":"availableCommands","commands":[{"name":"/compact","description":"Compact"},{"name":"/review","description":"Review","inputHint":"<ref>"}]})"},
      {ev(event::Usage{1, 18446744073709551615ull}),
       R"({"type":"usage","inputTokens":1,"outputTokens":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.to_json(), c.json);
    auto back = AgentEvent::parse(c.json);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, c.event) << c.json;
  }
}

TEST(AgentEventJson, NestedSubagentsRoundTrip) {
  auto inner = std::make_shared<const AgentEvent>(ev(event::UserMessage{"hi"}));
  auto middle = std::make_shared<const AgentEvent>(ev(event::Subagent{"t2", inner}));
  AgentEvent outer = ev(event::Subagent{"t1", middle});
  std::string text = outer.to_json();
  EXPECT_EQ(
      text,
      R"({"type":"subagent","parentToolUseId":"t1","event":{"type":"subagent","parentToolUseId":"t2","event":{"type":"userMessage","text":"hi"}}})");
  auto back = AgentEvent::parse(text);
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_EQ(*back, outer);
  auto call =
      AgentEvent::parse(R"({"id":"c","type":"toolCall","call":{"kind":"exec","command":"ls"}})");
  ASSERT_TRUE(call) << to_string(call.error());
  EXPECT_EQ(call->to_json(),
            R"({"type":"toolCall","id":"c","call":{"kind":"exec","command":"ls"}})");
}

TEST(AgentEventJson, ReadingRules) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"type":"sessionStarted","harness":"codex","model":"m","cwd":"/","sessionId":"s","assistantMessageId":"a"})",
       true},
      {R"({"type":"sessionStarted","harness":"codex","model":"m","sessionId":"s","assistantMessageId":"a"})",
       false},
      {R"({"type":"contextUsage","window":null,"extra":1})", true},
      {R"({"type":"textDelta","text":"a","text":"b"})", false},
      {R"({"type":"nope"})", false},
      {R"({"text":"a"})", false},
      {R"({"type":"done","status":"finished"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentEvent::parse(c.json).has_value(), c.ok) << c.json;
  auto started = AgentEvent::parse(cases[0].json);
  ASSERT_TRUE(started);
  EXPECT_TRUE(std::get<event::SessionStarted>(started->value).tools.empty());
  auto missing = AgentEvent::parse(cases[1].json);
  EXPECT_EQ(missing.error().kind, EventReadError::Kind::Missing);
  EXPECT_EQ(to_string(missing.error()), "missing field `cwd`");
}

// Each refusal is its case, with the text the journal's and the reader's callers show.
TEST(AgentEventJson, RefusalsAreTheirCasesWithTheirTexts) {
  using Kind = EventReadError::Kind;
  const std::string question = R"({"id":"q","header":"h","question":"?","options":["a"])";
  const struct {
    std::string json;
    Kind kind;
    std::string text;
  } cases[] = {
      {"[1]", Kind::NotAnEvent, "invalid type: expected an event object"},
      {R"({"text":"a"})", Kind::Missing, "missing field `type`"},
      {R"({"type":7})", Kind::WrongType, "invalid type for `type`: expected string"},
      {R"({"type":"nope"})", Kind::UnknownVariant, "unknown variant `nope`"},
      {R"({"type":"textDelta","text":1})", Kind::WrongType,
       "invalid type for `text`: expected string"},
      {R"({"type":"toolResult","id":"t","isError":"no"})", Kind::WrongType,
       "invalid type for `isError`: expected boolean"},
      {R"({"type":"usage","inputTokens":-1,"outputTokens":1})", Kind::WrongType,
       "invalid type for `inputTokens`: expected unsigned integer"},
      {R"({"type":"usage","inputTokens":1})", Kind::Missing, "missing field `outputTokens`"},
      {R"({"type":"toolCall","id":"c","call":[]})", Kind::WrongType,
       "invalid type for `call`: expected object"},
      {R"({"type":"availableCommands","commands":{}})", Kind::WrongType,
       "invalid type for `commands`: expected array"},
      {R"({"type":"availableCommands","commands":[1]})", Kind::WrongItem,
       "invalid type in `commands`: expected object"},
      {R"({"type":"availableCommands","commands":[{"name":"/a","description":null}]})", Kind::Null,
       "invalid type for `description`: expected string, found null"},
      {R"({"type":"sessionStarted","harness":"codex","model":"m","tools":null})", Kind::Null,
       "invalid type for `tools`: expected array, found null"},
      {R"({"type":"sessionStarted","harness":"codex","model":"m","tools":[1]})", Kind::WrongItem,
       "invalid type in `tools`"},
      {R"({"type":"sessionStarted","harness":"teleport"})", Kind::UnknownVariant,
       "unknown variant `teleport` for `harness`"},
      {R"({"type":"done","status":"finished"})", Kind::UnknownVariant,
       "unknown variant `finished` for `status`"},
      {R"({"type":"limitReached","resetsAt":"soon"})", Kind::BadTimestamp,
       "invalid timestamp for `resetsAt`"},
      {R"({"type":"inputRequested","requestId":"r","questions":[)" + question +
           R"(,"multiSelect":null}]})",
       Kind::Null, "invalid type for `multiSelect`: expected boolean, found null"},
      {R"({"type":"inputRequested","requestId":"r","questions":[)" + question +
           R"(,"optionDetails":[1]}]})",
       Kind::WrongItem, "invalid type in `optionDetails`: expected object"},
      // A key the event, or a record inside it, reads given twice in the text, whatever the
      // values; inside a tool call any key.
      {R"({"type":"textDelta","text":"a","text":"a"})", Kind::Duplicate, "duplicate field `text`"},
      {R"({"type":"textDelta","type":"textDelta","text":"a"})", Kind::Duplicate,
       "duplicate field `type`"},
      {R"({"type":"done","status":"completed","error":null,"error":"x"})", Kind::Duplicate,
       "duplicate field `error`"},
      {R"({"type":"toolResult","id":"t","isError":false,"diff":{"path":"a","path":"b","newText":""}})",
       Kind::Duplicate, "duplicate field `path`"},
      {R"({"type":"availableCommands","commands":[{"name":"/a"},{"name":"/b","name":"/c"}]})",
       Kind::Duplicate, "duplicate field `name`"},
      {R"({"type":"inputRequested","requestId":"r","questions":[)" + question +
           R"(,"optionDetails":[{"preview":"p","preview":"q"}]}]})",
       Kind::Duplicate, "duplicate field `preview`"},
      {R"({"type":"toolCall","id":"c","call":{"kind":"mcp","server":"s","tool":"t","arguments":{"a":1,"a":2}}})",
       Kind::Duplicate, "duplicate field `a`"},
      {R"({"type":"subagent","parentToolUseId":"p","event":{"type":"error","message":"a","message":"b"}})",
       Kind::Duplicate, "duplicate field `message`"},
  };
  for (const auto& c : cases) {
    auto read = AgentEvent::parse(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().kind, c.kind) << c.json;
    EXPECT_EQ(to_string(read.error()), c.text) << c.json;
  }
  // A key that nothing reads may be given twice, whatever it holds.
  for (
      const char* json :
      {R"({"type":"textDelta","text":"a","x":1,"x":{"y":1,"y":2}})",
       R"({"type":"error","message":"m","text":"a","text":"b"})",
       R"({"type":"subagent","parentToolUseId":"p","event":{"type":"textDelta","text":"a","id":1,"id":2}})"}) {
    auto read = AgentEvent::parse(json);
    EXPECT_TRUE(read) << json << ": " << to_string(read.error());
  }
  // The JSON reader's own error is kept whole.
  auto cut = AgentEvent::parse(R"({"type":"textDe)");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::Json);
  EXPECT_FALSE(cut.error().json.message.empty());
  EXPECT_EQ(to_string(cut.error()), cut.error().json.message);
}

}  // namespace
}  // namespace rovedizi::harness
