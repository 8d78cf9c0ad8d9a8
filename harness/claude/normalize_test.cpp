/*
 * Feeds Claude Code's output lines, recorded or written inline, through the decoder and normalizer
 * and checks the events that come out. `feed` handles one line and `feed_recording` replays a
 * whole log through it; both work on the caller's `NormalizerState`, so what one line leaves there
 * changes what a later line gives. Several tests therefore depend on the order of their lines: a
 * result ends a turn and lets per-turn notices appear again, and a task's start must precede its
 * end. Tests of independent cases make a new state for each one.
 */
#include "harness/claude/normalize.h"

#include <gtest/gtest.h>

#include "harness/claude/testing/events.h"
#include "harness/claude/testing/recorded.h"

namespace rovedizi::harness::claude {
namespace {

using testing::of_type;

// Decodes `line` and returns the events it gives against `state`. A line that does not decode to a
// frame fails the test, with the line in the message, and gives an empty list, so the caller goes
// on. The check is EXPECT because gtest's ASSERT macros need a function returning void.
std::vector<AgentEvent> feed(NormalizerState& state, std::string_view line,
                             bool interrupted = false) {
  // `decoded` has to stay a named local: `frame` points into it and is read until the return.
  auto decoded = decode_frame_line(line);
  auto* frame = std::get_if<ClaudeFrame>(&decoded);
  EXPECT_NE(frame, nullptr) << line;
  if (!frame) return {};
  return normalize_frame(state, *frame, interrupted);
}

// Replays a recording line by line against one state and joins the events in order, so a test sees
// the whole run as the session would.
std::vector<AgentEvent> feed_recording(NormalizerState& state, const std::string& name) {
  std::vector<AgentEvent> out;
  for (const auto& line : testing::recorded_stdout(name)) {
    for (auto& e : feed(state, line)) out.push_back(std::move(e));
  }
  return out;
}

TEST(ClaudeNormalize, RecordedTextTurn) {
  NormalizerState state;
  // Copied before any line is fed, because the id in the state can be replaced by a fresh one
  // while the turn runs.
  std::string first_id = state.assistant_message_id;
  auto events = feed_recording(state, "bypass_sandbox.log");
  std::vector<std::string> types;
  for (const auto& e : events) types.emplace_back(e.type());
  // The whole order is compared, not just membership: the session starts first, the first context
  // reading comes before the message is completed, and `done` closes the turn after the final
  // usage figures.
  std::vector<std::string> expected = {
      "sessionStarted", "textDelta", "contextUsage", "assistantMessageCompleted",
      "contextUsage",   "usage",     "done"};
  EXPECT_EQ(types, expected);
  auto started = of_type<event::SessionStarted>(events).at(0);
  EXPECT_EQ(started.assistant_message_id, first_id);
  EXPECT_EQ(of_type<event::TextDelta>(events).at(0).text, "hello from the fake server");
  EXPECT_EQ(of_type<event::AssistantMessageCompleted>(events).at(0).assistant_message_id, first_id);
  auto done = of_type<event::Done>(events).at(0);
  EXPECT_EQ(done.status, DoneStatus::Completed);
  EXPECT_EQ(done.result, "hello from the fake server");
  EXPECT_EQ(of_type<event::ContextUsage>(events).at(0).tokens, 12u);
}

// The recording holds two turns, each with its own init frame. The later init must not start the
// session again, while completion and `done` still come once per turn, hence one start against two
// of the others.
TEST(ClaudeNormalize, RecordedTurnsAtEveryInitGiveOneSessionStart) {
  NormalizerState state;
  auto events = feed_recording(state, "ctl.log");
  EXPECT_EQ(of_type<event::SessionStarted>(events).size(), 1u);
  EXPECT_EQ(of_type<event::Done>(events).size(), 2u);
  EXPECT_EQ(of_type<event::AssistantMessageCompleted>(events).size(), 2u);
}

TEST(ClaudeNormalize, RecordedUsageLimitFromSyntheticFrame) {
  NormalizerState state;
  auto events = feed_recording(state, "LIMIT429.log");
  auto errors = of_type<event::Error>(events);
  // ASSERT stops the test here, since the next line indexes the first element and would read past
  // an empty list.
  ASSERT_EQ(errors.size(), 1u);
  // With no rate_limit_event in the recording to name a window, the general wording is expected,
  // unlike the weekly or 5-hour texts in the tests below.
  EXPECT_EQ(errors[0].message, "Claude usage limit reached — try again after the limit resets.");
  EXPECT_EQ(of_type<event::LimitReached>(events).size(), 1u);
  auto done = of_type<event::Done>(events).at(0);
  EXPECT_EQ(done.status, DoneStatus::Errored);
  EXPECT_FALSE(done.error);  // the limit was already shown
  // The made-up frame's model is not the session's model.
  EXPECT_FALSE(state.model);
}

TEST(ClaudeNormalize, RecordedApiErrorShowsTheProgramsText) {
  NormalizerState state;
  auto events = feed_recording(state, "ERR400.log");
  auto errors = of_type<event::Error>(events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "API Error: 400 fake bad request");
  EXPECT_EQ(of_type<event::Done>(events).at(0).status, DoneStatus::Errored);
}

// Both frames carry message id m1, so the second one continues the open message and completes
// nothing. The `message_stop` completes it, and a repeated stop finds no open message and gives no
// event at all.
TEST(ClaudeNormalize, OneMessageInSeveralFramesCompletesOnce) {
  NormalizerState state;
  auto a =
      feed(state,
           R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"x"}]}})");
  auto b = feed(
      state,
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})");
  EXPECT_TRUE(of_type<event::AssistantMessageCompleted>(a).empty());
  EXPECT_TRUE(of_type<event::AssistantMessageCompleted>(b).empty());
  ASSERT_EQ(of_type<event::ToolCall>(b).size(), 1u);
  // The tool's name, Bash, is turned into the call kind "exec".
  EXPECT_EQ(of_type<event::ToolCall>(b)[0].call.value.at("kind"), "exec");
  auto stop = feed(state, R"({"type":"stream_event","event":{"type":"message_stop"}})");
  EXPECT_EQ(of_type<event::AssistantMessageCompleted>(stop).size(), 1u);
  auto again = feed(state, R"({"type":"stream_event","event":{"type":"message_stop"}})");
  EXPECT_TRUE(again.empty());
}

// The notice appears once per turn. Attempt 2 gives a single event, attempt 3 shows the error, and
// attempt 4 stays silent because the notice was already shown. Status 529 picks the "overloaded"
// wording and `max_retries` adds "of 10"; without them the text says the API could not be reached
// and gives the attempt alone.
TEST(ClaudeNormalize, ApiRetryNotice) {
  NormalizerState state;
  auto second = feed(state, R"({"type":"system","subtype":"api_retry","attempt":2})");
  EXPECT_EQ(second.size(), 1u);
  auto third = feed(
      state,
      R"({"type":"system","subtype":"api_retry","attempt":3,"max_retries":10,"error_status":529})");
  ASSERT_EQ(of_type<event::Error>(third).size(), 1u);
  EXPECT_EQ(of_type<event::Error>(third)[0].message,
            "The Claude API is overloaded — still retrying (attempt 3 of 10).");
  auto fourth = feed(state, R"({"type":"system","subtype":"api_retry","attempt":4})");
  EXPECT_TRUE(of_type<event::Error>(fourth).empty());
  // The result ends the turn and clears the mark that the notice was shown; without that, attempt
  // 5 would be as silent as attempt 4.
  feed(state, R"({"type":"result","subtype":"success"})");
  auto after = feed(state, R"({"type":"system","subtype":"api_retry","attempt":5})");
  EXPECT_EQ(of_type<event::Error>(after).at(0).message,
            "The Claude API could not be reached — still retrying (attempt 5).");
}

TEST(ClaudeNormalize, RateLimitEvent) {
  NormalizerState state;
  auto events = feed(
      state,
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"seven_day_opus","resetsAt":1700000000}})");
  // The error comes before the limit event, and the checks below read the two by position.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      std::get<event::Error>(events[0].value).message,
      "Claude weekly (Opus) limit reached — the turn was blocked. Try again after it resets.");
  EXPECT_TRUE(std::get<event::LimitReached>(events[1].value).resets_at);
  // The turn still ends as errored, but its `done` carries no text, because the rejected limit has
  // already been shown.
  auto done =
      of_type<event::Done>(feed(state, R"({"type":"result","subtype":"error_during_execution"})"));
  EXPECT_EQ(done.at(0).status, DoneStatus::Errored);
  EXPECT_FALSE(done.at(0).error);
  // The status is "rejected" here too, yet `overageStatus` is "allowed", so the turn is not
  // blocked and nothing is reported.
  auto overage = feed(
      state,
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","overageStatus":"allowed"}})");
  EXPECT_TRUE(overage.empty());
}

// Signed in to a subscription, the program gives a 429 as a rate_limit_event with the reset
// time and then as a made-up error frame (its frames, shortened): one error, one limit, and
// the limit keeps its reset time.
TEST(ClaudeNormalize, SubscriptionLimitKeepsItsResetTime) {
  NormalizerState state;
  std::vector<AgentEvent> events;
  for (
      const char* line : {
          R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1797378698,"rateLimitType":"five_hour","overageStatus":"rejected","isUsingOverage":false}})",
          R"({"type":"assistant","message":{"id":"d9d3","model":"<synthetic>","role":"assistant","content":[{"type":"text","text":"You've hit your limit · resets 11:51pm"}]},"error":"rate_limit","is_api_error_message":true,"api_error_status":429})",
          R"({"type":"result","subtype":"success","is_error":true,"api_error_status":429,"terminal_reason":"api_error","result":"You've hit your limit · resets 11:51pm"})",
      }) {
    for (auto& e : feed(state, line)) events.push_back(std::move(e));
  }
  auto errors = of_type<event::Error>(events);
  ASSERT_EQ(errors.size(), 1u);
  // The text comes from the rate_limit_event, which names the five_hour window; the words of the
  // made-up frame and of the result are not shown again.
  EXPECT_EQ(errors[0].message,
            "Claude 5-hour limit reached — the turn was blocked. Try again after it resets.");
  auto limits = of_type<event::LimitReached>(events);
  ASSERT_EQ(limits.size(), 1u);
  ASSERT_TRUE(limits[0].resets_at);
  // `resetsAt` counts seconds since the epoch, so converting the time point back to `time_t` must
  // give the same number.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*limits[0].resets_at), 1797378698);
  auto done = of_type<event::Done>(events).at(0);
  EXPECT_EQ(done.status, DoneStatus::Errored);
  EXPECT_FALSE(done.error);
  // The next turn's made-up limit frame, with no event before it, still reports the limit.
  auto next = feed(
      state,
      R"({"type":"assistant","message":{"id":"e1","model":"<synthetic>","content":[]},"error":"rate_limit"})");
  // The frame has no content, so the limit is recognised from its `error` field. It is reported
  // only because the result above cleared the marks of the previous turn.
  EXPECT_EQ(of_type<event::LimitReached>(next).size(), 1u);
}

// One result line, the session's interrupt flag, and the `done` it must give. `line` is borrowed,
// so its text must outlive the case; an empty `error` means `done` must carry none.
struct ResultCase {
  const char* line;
  bool interrupted;
  DoneStatus status;
  std::optional<std::string> error;
};

TEST(ClaudeNormalize, ResultOutcomes) {
  std::string long_text(600, 'a');
  // A long result text is cut to 500 characters plus an ellipsis: 600 in, 500 and the mark out.
  std::string cut = std::string(500, 'a') + "…";
  std::string long_line =
      R"({"type":"result","subtype":"success","is_error":true,"result":")" + long_text + R"("})";
  // The cases show which sign wins. "Prompt Is Too Long x" matches despite its capitals and tail;
  // status 429 or terminal reason api_error makes a "success" an error; an `[ede_diagnostic]`
  // entry is skipped, leaving "real" or no text. An interrupt gives Interrupted whether the
  // caller's flag or an aborted_streaming reason tells of it.
  std::vector<ResultCase> cases = {
      {R"({"type":"result","subtype":"success","is_error":true,"result":"Prompt Is Too Long x"})",
       false, DoneStatus::Errored,
       "The conversation no longer fits the model's context window. Run /compact or start a new "
       "chat."},
      {R"({"type":"result","subtype":"success","api_error_status":429,"result":"r"})", false,
       DoneStatus::Errored, "Claude rate limit reached — try again after it resets. r"},
      {R"({"type":"result","subtype":"success","terminal_reason":"api_error"})", false,
       DoneStatus::Errored, "Claude gave up after repeated API errors."},
      {R"({"type":"result","subtype":"success","terminal_reason":"api_error","result":"boom"})",
       false, DoneStatus::Errored, "boom"},
      {long_line.c_str(), false, DoneStatus::Errored, cut},
      {R"({"type":"result","subtype":"error_during_execution","errors":["[ede_diagnostic] x"]})",
       false, DoneStatus::Errored, std::nullopt},
      {R"({"type":"result","subtype":"error_during_execution","errors":["[ede_diagnostic] x","real"]})",
       false, DoneStatus::Errored, "real"},
      {R"({"type":"result","subtype":"error_max_turns"})", false, DoneStatus::Errored,
       "The run hit the maximum number of turns."},
      {R"({"type":"result","subtype":"success","result":"ok"})", true, DoneStatus::Interrupted,
       std::nullopt},
      {R"({"type":"result","subtype":"success","terminal_reason":"aborted_streaming"})", false,
       DoneStatus::Interrupted, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new state for each case, so that the limit reported by the 429 case cannot silence the
    // error of a later one.
    NormalizerState state;
    auto done = of_type<event::Done>(feed(state, c.line, c.interrupted));
    ASSERT_EQ(done.size(), 1u) << c.line;
    EXPECT_EQ(done[0].status, c.status) << c.line;
    EXPECT_EQ(done[0].error, c.error) << c.line;
  }
}

// The frame is built by hand and passed straight to `normalize_frame`, bypassing the decoder.
// `unreadable` must give its own message, as there is no result text to show.
TEST(ClaudeNormalize, UnreadableResult) {
  NormalizerState state;
  ResultFrame r;
  r.unreadable = true;
  r.is_error = true;
  auto events = normalize_frame(state, ClaudeFrame{r}, false);
  auto done = of_type<event::Done>(events).at(0);
  EXPECT_EQ(done.status, DoneStatus::Errored);
  EXPECT_EQ(done.error, "Claude's result for this turn could not be read.");
}

// Follows one subagent from call to end. The Task call gives the tool call and then the prompt as
// the subagent's first user message; later frames reach it through `parent_tool_use_id`.
TEST(ClaudeNormalize, SubagentActivity) {
  NormalizerState state;
  auto call = feed(
      state,
      R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"task1","name":"Task","input":{"description":"D","prompt":"do it"}}]}})");
  ASSERT_EQ(call.size(), 2u);
  EXPECT_EQ(std::get<event::ToolCall>(call[0].value).call.value.at("name"), "Agent: D");
  const auto& sub = std::get<event::Subagent>(call[1].value);
  EXPECT_EQ(sub.parent_tool_use_id, "task1");
  EXPECT_EQ(std::get<event::UserMessage>(sub.event->value).text, "do it");
  // Links task id k1 to tool use task1. The closing notification below names just k1, so without
  // this line it could not be tied to the subagent.
  feed(
      state,
      R"({"type":"system","subtype":"task_started","tool_use_id":"task1","task_id":"k1","subagent_type":"general"})");
  auto text = feed(
      state,
      R"({"type":"assistant","parent_tool_use_id":"task1","message":{"content":[{"type":"text","text":"hi  "}]}})");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(std::get<event::TextDelta>(std::get<event::Subagent>(text[0].value).event->value).text,
            "hi\n\n");
  auto reminder = feed(
      state,
      R"({"type":"user","parent_tool_use_id":"task1","message":{"content":[{"type":"text","text":" <system-reminder>x"}]}})");
  EXPECT_TRUE(reminder.empty());
  // White space is Unicode's: a text's end loses it, and a user text is judged without it.
  const struct {
    const char* frame;
    const char* text;  // the subagent's text or user message; none: no event
  } blocks[] = {
      {R"({"type":"assistant","parent_tool_use_id":"task1","message":{"content":[{"type":"text","text":"hi\u00a0\u3000"}]}})",
       "hi\n\n"},
      {R"({"type":"assistant","parent_tool_use_id":"task1","message":{"content":[{"type":"text","text":" \u2003"}]}})",
       "\n\n"},
      {R"({"type":"user","parent_tool_use_id":"task1","message":{"content":[{"type":"text","text":"\u00a0<system-reminder>x"}]}})",
       nullptr},
      {R"({"type":"user","parent_tool_use_id":"task1","message":{"content":[{"type":"text","text":"\u3000[Request interrupted by user]"}]}})",
       nullptr},
      {R"({"type":"user","parent_tool_use_id":"task1","message":{"content":[{"type":"text","text":"\u2003"}]}})",
       nullptr},
      {R"({"type":"user","parent_tool_use_id":"task1","message":{"content":[{"type":"text","text":"\u00a0go on"}]}})",
       "\u00a0go on"},
  };
  for (const auto& c : blocks) {
    auto events = feed(state, c.frame);
    if (!c.text) {
      EXPECT_TRUE(events.empty()) << c.frame;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.frame;
    const auto& inner = *std::get<event::Subagent>(events[0].value).event;
    if (const auto* delta = std::get_if<event::TextDelta>(&inner.value))
      EXPECT_EQ(delta->text, c.text) << c.frame;
    else
      EXPECT_EQ(std::get<event::UserMessage>(inner.value).text, c.text) << c.frame;
  }
  auto end = feed(
      state,
      R"({"type":"system","subtype":"task_notification","task_id":"k1","status":"completed"})");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(std::get<event::Done>(std::get<event::Subagent>(end[0].value).event->value).status,
            DoneStatus::Completed);
  // Task k9 was never started, so its end belongs to no known subagent and is dropped.
  EXPECT_TRUE(
      feed(state,
           R"({"type":"system","subtype":"task_notification","task_id":"k9","status":"completed"})")
          .empty());
}

}  // namespace
}  // namespace rovedizi::harness::claude
