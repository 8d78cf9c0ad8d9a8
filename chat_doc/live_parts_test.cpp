/*
 * Drives part lists through sequences of agent events and checks the ids, kinds, flags and
 * statuses that result, then checks line counts and model lookup directly. Small builders wrap
 * plain values into events, including events nested inside a sub-agent event. Within a test the
 * steps share one list and build on each other, so moving or removing a fold changes the
 * positional ids and sizes expected further down.
 */
#include "chat_doc/live_parts.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "chat_doc/line_diff.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::chat_doc::parts {
namespace {

namespace ev = harness::event;
using harness::AgentEvent;

AgentEvent text_delta(std::string t) {
  return AgentEvent{ev::TextDelta{std::move(t)}};
}
AgentEvent reasoning_delta(std::string t) {
  return AgentEvent{ev::ReasoningDelta{std::move(t)}};
}

// A template so that only the branch matching the event's call type is compiled.
template <class E = ev::ToolCall>
AgentEvent tool_event(std::string id, const ToolCall& call) {
  E e;
  e.id = std::move(id);
  using CallField = decltype(e.call);
  if constexpr (std::is_same_v<CallField, ToolCall>) {
    e.call = call;
  } else {
    // When the event holds its own call type, the call goes through JSON, which also exercises the
    // parsing branch of the fold.
    e.call = CallField{ToolCall::serialize(call).as_object()};
  }
  return AgentEvent{std::move(e)};
}

// The output is filled in on purpose, so that a test can show the fold does not keep it.
AgentEvent result_event(std::string id, bool is_error, std::optional<ToolDiff> diff = {}) {
  ev::ToolResult r;
  r.id = std::move(id);
  r.is_error = is_error;
  r.output = "out";
  if (diff) r.diff = {diff->path, diff->old_text, diff->new_text};
  return AgentEvent{std::move(r)};
}

// The inner event is copied into shared ownership, because the sub-agent event refers to it by
// pointer; the caller can go on changing and reusing its own event.
AgentEvent subagent(std::string parent, AgentEvent inner) {
  return AgentEvent{ev::Subagent{std::move(parent), std::make_shared<const AgentEvent>(inner)}};
}

// This name makes the call count as a sub-agent's, while the shell call below serves as the
// ordinary tool that must not gain a status.
const ToolCall kAgentCall{ToolCall::Mcp{"claude", "Agent: explore", std::nullopt}};
const ToolCall kShellCall{ToolCall::Exec{"ls"}};

std::vector<std::string> ids(const std::vector<MessagePart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.id());
  return out;
}

TEST(LivePartsTest, TextReasoningAndToolsGetPositionalIds) {
  std::vector<MessagePart> parts;
  // Three deltas merge into "t0", so the list has length 1 when the tool is added and length 2
  // when the next text becomes "t2".
  for (const char* t : {"a", "b", "c"}) fold_event(parts, text_delta(t));
  fold_event(parts, tool_event("call1", kShellCall));
  fold_event(parts, text_delta("d"));
  // Were this empty delta to open a part, it would be the one holding "r3", and "hm" would merge
  // into it unnoticed in the ids; the list of ids alone shows just one reasoning part.
  fold_event(parts, reasoning_delta(""));
  fold_event(parts, reasoning_delta("hm"));
  fold_event(parts, AgentEvent{ev::Error{"boom"}});
  EXPECT_EQ(ids(parts), (std::vector<std::string>{"t0", "call1", "t2", "r3", "e4"}));
  EXPECT_EQ(*parts[0].text(), "abc");
  EXPECT_EQ(*parts[3].text(), "hm");
  // The last part is an error, so even an empty text has nothing to extend and becomes the sixth
  // part.
  fold_event(parts, text_delta(""));
  EXPECT_EQ(parts.size(), 6u) << "an empty text delta still adds a part";
  fold_event(parts, AgentEvent{ev::Steered{}});
  EXPECT_TRUE(parts.empty());
}

TEST(LivePartsTest, ToolCallsAndResults) {
  std::vector<MessagePart> parts;
  fold_event(parts, tool_event("k", kShellCall));
  fold_event(parts, result_event("k", true));
  // Sending the call again under the same id after its result must swap the command in place,
  // without a second part and without losing the error and resolved flags.
  fold_event(parts, tool_event("k", ToolCall{ToolCall::Exec{"pwd"}}));
  ASSERT_EQ(parts.size(), 1u);
  const auto& tool = std::get<MessagePart::Tool>(parts[0].value);
  EXPECT_EQ(tool.call, ToolCall{ToolCall::Exec{"pwd"}});
  EXPECT_TRUE(tool.is_error);
  EXPECT_TRUE(tool.resolved);
  EXPECT_FALSE(tool.output.has_value()) << "the result's output is not kept";

  // A result for an unknown id must change nothing and add no part.
  fold_event(parts, result_event("nobody", false));
  // The second result overwrites the first: the error flag goes back to false, and three lines
  // with no old text count as 3 additions and 0 deletions.
  fold_event(parts, result_event("k", false, ToolDiff{"f", std::nullopt, "1\n2\n3\n"}));
  const auto& after = std::get<MessagePart::Tool>(parts[0].value);
  ASSERT_TRUE(after.diff_stats.has_value());
  EXPECT_EQ(*after.diff_stats, (std::vector<ToolDiffStat>{{"f", 3, 0}}));
  EXPECT_FALSE(after.is_error);
}

TEST(LivePartsTest, MediaInputsAndDone) {
  std::vector<MessagePart> parts;
  fold_event(parts, text_delta("x"));
  fold_event(parts, AgentEvent{ev::Visual{"v", "/a.html", "A"}});
  // The image has the id of the visual before it, so it takes over that place although its kind
  // differs, and the length stays 2.
  fold_event(parts, AgentEvent{ev::GeneratedImage{"v", "/i.png", "i.png", "image/png"}});
  EXPECT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1], (MessagePart{MessagePart::Image{"v", "/i.png", "i.png", "image/png"}}));

  ev::InputRequested request;
  request.request_id = "r1";
  request.questions.resize(1);
  request.questions[0].id = "q";
  request.questions[0].options = {"yes"};
  fold_event(parts, AgentEvent{request});
  // Folding the same request twice must leave one input part, hence three parts in all.
  fold_event(parts, AgentEvent{request});
  ASSERT_EQ(parts.size(), 3u);
  const auto& input = std::get<MessagePart::Input>(parts[2].value);
  EXPECT_EQ(input.id, "in-r1");
  EXPECT_EQ(input.questions.at(0).options, std::vector<std::string>{"yes"});
  fold_event(parts, AgentEvent{ev::InputResolved{"r1"}});
  EXPECT_TRUE(std::get<MessagePart::Input>(parts[2].value).resolved);

  ev::Done done;
  fold_event(parts, AgentEvent{done});
  EXPECT_EQ(parts.size(), 3u);
  // A normal end added nothing, so three parts are present when the error arrives and its id is
  // "e3".
  done.error = "limit";
  fold_event(parts, AgentEvent{done});
  EXPECT_EQ(parts.back(), (MessagePart{MessagePart::Error{"e3", "limit"}}));
}

TEST(LivePartsTest, SubagentStatusFollowsInnerEvents) {
  std::vector<MessagePart> parts;
  fold_event(parts, tool_event("sub", kAgentCall));
  fold_event(parts, tool_event("plain", kShellCall));
  auto status = [&](std::size_t i) {
    return std::get<MessagePart::Tool>(parts[i].value).subagent_status;
  };
  // Any inner event marks a sub-agent with no status yet as running; plain text is enough.
  fold_event(parts, subagent("sub", text_delta("x")));
  EXPECT_EQ(status(0), SubagentStatus::Running);
  ev::Done done;
  fold_event(parts, subagent("sub", AgentEvent{done}));
  EXPECT_EQ(status(0), SubagentStatus::Done);
  fold_event(parts, subagent("sub", text_delta("more")));
  EXPECT_EQ(status(0), SubagentStatus::Done) << "other inner events do not revive a finished agent";
  // A user message, unlike more text, does restart a finished sub-agent.
  fold_event(parts, subagent("sub", AgentEvent{ev::UserMessage{"again"}}));
  EXPECT_EQ(status(0), SubagentStatus::Running);
  done.status = harness::DoneStatus::Errored;
  fold_event(parts, subagent("sub", AgentEvent{done}));
  EXPECT_EQ(status(0), SubagentStatus::Failed);
  fold_event(parts, subagent("plain", text_delta("x")));
  EXPECT_FALSE(status(1).has_value()) << "an ordinary tool call is no sub-agent";
}

// The cases cover absent and empty old text, a last line gaining its line feed and lines shared at
// either end. For "a\nb\nc\n" against "c\n" the common suffix removes one line, leaving |a| = 2,
// |b| = 0 and D = 2, so additions are (2 + 0 - 2) / 2 = 0 and deletions 2.
TEST(LivePartsTest, DiffStats) {
  struct Case {
    std::optional<std::string> old_text;
    std::string new_text;
    std::uint64_t additions;
    std::uint64_t deletions;
  };
  const Case cases[] = {
      {std::nullopt, "", 0, 0},     {std::nullopt, "a\nb\nc\n", 3, 0},
      {std::nullopt, "a\nb", 2, 0}, {"a\nb\n", "a\nc\n", 1, 1},
      {"a\nb", "a\nb\n", 1, 1},     {"a\nb\nc\n", "c\n", 0, 2},
      {"x\n", "x\ny\nx\n", 2, 0},   {"", "", 0, 0},
  };
  for (const auto& c : cases) {
    ToolDiff diff{"p", c.old_text, c.new_text};
    EXPECT_EQ(diff_stat(diff), (ToolDiffStat{"p", c.additions, c.deletions})) << c.new_text;
  }
}

// Both texts consist of 4000 lines with none in common, so keeping no line is the best any
// difference can do. The leading "k" line is trimmed before the search, which is why the fallback
// reports 4000 and not 4001 for each side.
TEST(LivePartsTest, HugeDiffsFallBackToWholeReplacement) {
  std::string old_text;
  std::string new_text;
  for (int i = 0; i < 4000; ++i) {
    old_text += "old " + std::to_string(i) + "\n";
    new_text += "new " + std::to_string(i) + "\n";
  }
  // With a tiny budget the search gives up and counts a whole replacement...
  EXPECT_EQ(count_line_changes("k\n" + old_text, "k\n" + new_text, 1000),
            (LineChangeCounts{4000, 4000}));
  // ...which for these texts is also the minimal answer the full search finds.
  EXPECT_EQ(count_line_changes(old_text, new_text), (LineChangeCounts{4000, 4000}));
  // Here the sizes are large but trimming does the work: the prefix takes "a", the suffix takes
  // the 4001 lines from "old 0" on, and a single added line is left to search.
  EXPECT_EQ(count_line_changes("a\n" + old_text + "z\n", "a\nb\n" + old_text + "z\n"),
            (LineChangeCounts{1, 0}));
}

TEST(LivePartsTest, SubagentModel) {
  auto call = [](const char* input) {
    return ToolCall{ToolCall::Mcp{"s", "Agent", util::json_parse(input).value()}};
  };
  // The blank model is skipped, the unknown member "x" is ignored and the remaining value is
  // trimmed.
  auto model = subagent_model(call(R"({"model":"   ","subagent_type":" explorer ","x":"y"})"));
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(util::json_compact(*model), R"({"subagent_type":"explorer"})");
  // The numeric "modelId" is passed over, and the result lists "model_id" first because the lookup
  // order decides, not the order in the input.
  auto all = subagent_model(ToolCall{ToolCall::Unknown{
      "Agent: x",
      util::json_parse(R"({"subagent_type":"t","model_id":"m","modelId":1})").value()}});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(util::json_compact(*all), R"({"model_id":"m","subagent_type":"t"})");
  EXPECT_FALSE(subagent_model(call(R"({"model":""})")).has_value());
  EXPECT_FALSE(subagent_model(call(R"(["model"])")).has_value());
  // Names are matched closely: "Agents" and lower-case "agent" do not count as a sub-agent call,
  // while "Agent" and "Agent: x" do.
  EXPECT_FALSE(subagent_model(ToolCall{ToolCall::Mcp{"s", "Agents",
                                                     util::json_parse(R"({"model":"m"})").value()}})
                   .has_value());
  EXPECT_FALSE(is_agent_tool_call(ToolCall{ToolCall::Mcp{"s", "agent", std::nullopt}}));
  EXPECT_TRUE(is_agent_tool_call(ToolCall{ToolCall::Unknown{"Agent", std::nullopt}}));
}

}  // namespace
}  // namespace rovedizi::chat_doc::parts
