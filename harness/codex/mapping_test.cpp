// The pure conversions of the Codex adapter: thread items, notifications, error texts,
// sub-agent threads, slash commands and turn parameters, on hand-made and recorded messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>

#include <boost/json.hpp>

#include "harness/codex/codex_harness.h"
#include "harness/codex/errors.h"
#include "harness/codex/items.h"
#include "harness/codex/models.h"
#include "harness/codex/notifications.h"
#include "harness/codex/read.h"
#include "harness/codex/slash_commands.h"
#include "harness/codex/subagents.h"
#include "harness/codex/turn_params.h"
#include "harness/jsonrpc/peer.h"
#include "harness/testing/event_texts.h"
#include "harness/testing/picked_lines.h"
#include "harness/testing/temp_dir.h"
#include "proto/invocation.h"
#include "util/json_write.h"

namespace rovedizi::harness::codex {
namespace {

namespace json = boost::json;

using harness::testing::event_texts;

// A text delta the peer reads from its members gives the session and the sub-agent tracker
// what the whole line gives, line after line (the children keep state); lines the picker
// cannot read exactly, and other notifications, are left to the whole read.
TEST(CodexNotifications, PickedDeltasGiveWhatTheWholeLineGives) {
  // Each case is one line and whether the picker is expected to take it. The taken ones vary the
  // member order, the two key spellings, escapes, nulls and wrong types such as a number for
  // "delta"; the refused ones hold a duplicate key, a fraction, a request id, another version,
  // another method, a lone surrogate and a byte that is not UTF-8.
  const harness::testing::PickCase cases[] = {
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","turnId":"u1","itemId":"i1","delta":"Hel"}})",
       true},
      {R"({"params":{"delta":"lo \"q\" \u00e9\ud83d\ude00\\","item_id":"i1","thread_id":"t1"},"method":"item/agentMessage/delta"})",
       true},
      {R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"t1","itemId":"i1","textDelta":"x"}})",
       true},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","itemId":"i1","delta":5,"textDelta":"not this"}})",
       true},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","itemId":null,"delta":null}})",
       true},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","itemId":"i2","delta":"","textDelta":"no"}})",
       true},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","itemId":"i2","delta":"z","meta":{"a":[1,{"b":2}]}}})",
       true},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"kid","itemId":"k1","delta":"from a child"}})",
       true},
      {R"({"method":"item/agentMessage/delta","params":{"thread_id":"kid","item_id":7,"delta":["no"]}})",
       true},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":17,"thread_id":"kid","itemId":"i1","delta":"odd thread"}})",
       true},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"","itemId":"i1","delta":"no thread"}})",
       true},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i1","delta":{"text":"x"}}})",
       true},
      // left to the whole read
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","itemId":"i1","delta":"1","delta":"2"}})",
       false},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","delta":"x","cost":0.5}})",
       false},
      {R"({"method":"item/agentMessage/delta","id":"7","params":{"threadId":"t1","delta":"x"}})",
       false},
      {R"({"jsonrpc":"1.0","method":"item/agentMessage/delta","params":{"threadId":"t1","delta":"x"}})",
       false},
      {R"({"method":"item/reasoning/textDelta","params":{"threadId":"t1","itemId":"r1","delta":"b"}})",
       false},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","delta":"\ud800"}})",
       false},
      {"{\"method\":\"item/agentMessage/"
       "delta\",\"params\":{\"threadId\":\"t1\",\"delta\":\"\xFF\"}}",
       false},
  };
  const jsonrpc::PeerPicks picks(delta_picks());
  // Both trackers start alike and see the same child deltas in the same order, one from the picked
  // members and one from the whole notification, so a difference in what they keep comes from the
  // reading.
  SubagentTracker from_members("t1");
  SubagentTracker from_whole("t1");
  for (const auto& c : cases) {
    auto both = harness::testing::read_both_ways(picks, c);
    if (!both) continue;
    const std::string method(both->whole.at("method").as_string());
    const json::value& params = both->whole.at("params");
    auto delta = picked_delta(both->message);
    auto thread = notification_thread_id(method, params);
    // The expected values are computed from the whole message by the ordinary readers, not written
    // in the table, so odd input such as "threadId":17 beside "thread_id":"kid" is held to
    // whatever those readers make of it.
    EXPECT_EQ(delta.thread, thread) << c.line;
    EXPECT_EQ(delta.item_id, text(object_of(params), {"itemId", "item_id"})) << c.line;
    EXPECT_EQ(delta.delta, delta_text(params)) << c.line;
    // "t1" is the main thread given to both trackers; deltas of that thread, or of none, do not go
    // through them.
    if (thread && *thread != "t1") {
      EXPECT_EQ(event_texts(from_members.child_text_delta(*thread, delta.item_id, delta.delta)),
                event_texts(from_whole.normalize_notification(*thread, method, params)))
          << c.line;
    }
  }
  // "kid" is not bound to a call here, so its text has to wait in the backlog. Equal sizes show
  // that both readings stored as much, and the check above 0 keeps the test from passing because
  // neither stored anything.
  EXPECT_EQ(from_members.backlog_bytes(), from_whole.backlog_bytes());
  EXPECT_GT(from_whole.backlog_bytes(), 0u);
}

// json::parse throws on malformed text, so a typo in a case ends the test with an exception rather
// than a wrong value.
json::value parse(std::string_view text) {
  return json::parse(text);
}

// Puts each event on a line of its own with a final newline, so one comparison checks number,
// order and content. No events give "", which the agent message and reasoning cases expect.
std::string events_json(const std::vector<AgentEvent>& events) {
  std::string out;
  for (const auto& e : events) out += e.to_json() + "\n";
  return out;
}

// One item and the exact events it must give. `completed` picks between "item/started" and
// "item/completed", and `expected` is in the form events_json writes.
struct ItemCase {
  const char* name;
  bool completed;
  const char* item;
  const char* expected;
};

class ItemMapping : public ::testing::TestWithParam<ItemCase> {};

// The comparison is of text, so key order and absent keys count too: a result without output must
// have no "output" key at all.
TEST_P(ItemMapping, GivesTheEvents) {
  const auto& c = GetParam();
  EXPECT_EQ(events_json(item_to_tool_call(c.completed, parse(c.item))), c.expected) << c.name;
}

// Commands show a lone call at the start and a lone result at completion; file changes and images
// show both on completion. In the declined file change, two entries lead to an applyPatch without
// a path, and the unknown kind "zap" has no effect on that.
INSTANTIATE_TEST_SUITE_P(
    Items, ItemMapping,
    ::testing::Values(
        ItemCase{"command started", false,
                 R"({"type":"commandExecution","id":"c1","command":"ls"})",
                 "{\"type\":\"toolCall\",\"id\":\"c1\",\"call\":{\"kind\":\"exec\",\"command\":"
                 "\"ls\"}}\n"},
        ItemCase{
            "command exit 0", true,
            R"({"type":"commandExecution","id":"c1","status":"completed","exitCode":0,"aggregatedOutput":"hi\n"})",
            "{\"type\":\"toolResult\",\"id\":\"c1\",\"isError\":false,\"output\":\"hi\\n\"}\n"},
        ItemCase{"command exit -1", true,
                 R"({"type":"command_execution","id":"c1","exit_code":-1})",
                 "{\"type\":\"toolResult\",\"id\":\"c1\",\"isError\":true}\n"},
        ItemCase{"command failed without exit code", true,
                 R"({"type":"commandExecution","id":"c1","status":"failed"})",
                 "{\"type\":\"toolResult\",\"id\":\"c1\",\"isError\":true}\n"},
        // Regression: a declined or interrupted command used to count as a success.
        ItemCase{"declined command is an error", true,
                 R"({"type":"commandExecution","id":"c1","status":"declined","exitCode":null})",
                 "{\"type\":\"toolResult\",\"id\":\"c1\",\"isError\":true}\n"},
        ItemCase{"interrupted command is an error", true,
                 R"({"type":"commandExecution","id":"c1","status":"interrupted"})",
                 "{\"type\":\"toolResult\",\"id\":\"c1\",\"isError\":true}\n"},
        // Regression: the kind is an object {"type": word}; every change used to be an edit.
        ItemCase{
            "file add", false,
            R"({"type":"fileChange","id":"f1","changes":[{"path":"a.txt","kind":{"type":"add"}}]})",
            "{\"type\":\"toolCall\",\"id\":\"f1\",\"call\":{\"kind\":\"writeFile\",\"path\":\"a."
            "txt\"}}\n"},
        ItemCase{
            "file delete", false,
            R"({"type":"fileChange","id":"f1","changes":[{"path":"a.txt","kind":{"type":"delete"}}]})",
            "{\"type\":\"toolCall\",\"id\":\"f1\",\"call\":{\"kind\":\"applyPatch\",\"path\":\"a."
            "txt\"}}\n"},
        ItemCase{
            "file update completed", true,
            R"({"type":"fileChange","id":"f1","status":"completed","changes":[{"path":"a.txt","kind":{"type":"update","move_path":null}}]})",
            "{\"type\":\"toolCall\",\"id\":\"f1\",\"call\":{\"kind\":\"editFile\",\"path\":\"a."
            "txt\"}}\n"
            "{\"type\":\"toolResult\",\"id\":\"f1\",\"isError\":false}\n"},
        ItemCase{
            "file change declined", true,
            R"({"type":"fileChange","id":"f1","status":"declined","changes":[{"path":"a","kind":"add"},{"path":"b","kind":"zap"}]})",
            "{\"type\":\"toolCall\",\"id\":\"f1\",\"call\":{\"kind\":\"applyPatch\"}}\n"
            "{\"type\":\"toolResult\",\"id\":\"f1\",\"isError\":true}\n"},
        ItemCase{"mcp", false,
                 R"({"type":"mcpToolCall","id":"m","server":"s","tool":"t","arguments":{"a":1}})",
                 "{\"type\":\"toolCall\",\"id\":\"m\",\"call\":{\"kind\":\"mcp\",\"server\":\"s\","
                 "\"tool\":\"t\",\"input\":{\"a\":1}}}\n"},
        ItemCase{"image without a file", true,
                 R"({"type":"imageGeneration","id":"i","status":"completed","savedPath":" "})",
                 "{\"type\":\"toolCall\",\"id\":\"i\",\"call\":{\"kind\":\"unknown\",\"name\":"
                 "\"Generate image\"}}\n"
                 "{\"type\":\"toolResult\",\"id\":\"i\",\"isError\":true}\n"
                 "{\"type\":\"error\",\"message\":\"Image generation completed without a saved "
                 "file\"}\n"},
        ItemCase{
            "image saved", true,
            R"({"type":"imageGeneration","id":"i","status":"completed","savedPath":"/x/out.png"})",
            "{\"type\":\"toolCall\",\"id\":\"i\",\"call\":{\"kind\":\"unknown\",\"name\":"
            "\"Generate image\"}}\n"
            "{\"type\":\"toolResult\",\"id\":\"i\",\"isError\":false}\n"
            "{\"type\":\"generatedImage\",\"id\":\"i:image\",\"path\":\"/x/"
            "out.png\",\"name\":\"out.png\",\"mimeType\":\"\"}\n"},
        // Regression: a trailing slash left the name empty, and a path ending in ".." was
        // named "..".
        ItemCase{
            "image saved under a trailing slash", true,
            R"({"type":"imageGeneration","id":"i","status":"completed","savedPath":"/x/shot/./"})",
            "{\"type\":\"toolCall\",\"id\":\"i\",\"call\":{\"kind\":\"unknown\",\"name\":"
            "\"Generate image\"}}\n"
            "{\"type\":\"toolResult\",\"id\":\"i\",\"isError\":false}\n"
            "{\"type\":\"generatedImage\",\"id\":\"i:image\",\"path\":\"/x/shot/./"
            "\",\"name\":\"shot\",\"mimeType\":\"\"}\n"},
        ItemCase{"image saved at a parent folder", true,
                 R"({"type":"imageGeneration","id":"i","status":"completed","savedPath":"/x/.."})",
                 "{\"type\":\"toolCall\",\"id\":\"i\",\"call\":{\"kind\":\"unknown\",\"name\":"
                 "\"Generate image\"}}\n"
                 "{\"type\":\"toolResult\",\"id\":\"i\",\"isError\":false}\n"
                 "{\"type\":\"generatedImage\",\"id\":\"i:image\",\"path\":\"/x/"
                 "..\",\"name\":\"generated.png\",\"mimeType\":\"\"}\n"},
        ItemCase{"agent message", true, R"({"type":"agentMessage","id":"a","text":"x"})", ""},
        ItemCase{"reasoning", true, R"({"type":"reasoning","id":"r"})", ""}),
    [](const auto& info) {
      // GoogleTest accepts just letters, digits and underscores in a parameter's name, and names
      // within a suite must differ. "command exit -1" becomes "command_exit__1", which stays apart
      // from "command_exit_0".
      std::string name = info.param.name;
      for (auto& ch : name) {
        // isalnum is undefined for most negative values, which a plain char can hold; the cast
        // keeps the argument in range.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(ItemNames, CollaborationAndActivityNames) {
  // The trailing slash leaves an empty last segment, which must not hide "reviewer". A path of
  // slashes alone has no segment, so the bare word remains.
  EXPECT_EQ(agent_display_name("/root/reviewer/"), "Agent: reviewer");
  EXPECT_EQ(agent_display_name("/"), "Agent");
  auto wait =
      item_to_tool_call(false, parse(R"({"type":"collabAgentToolCall","id":"w","tool":"wait"})"));
  ASSERT_EQ(wait.size(), 1u);
  EXPECT_EQ(std::get<event::ToolCall>(wait[0].value).call.value.at("name"), "Wait for agents");
  EXPECT_TRUE(is_spawn_agent(parse(R"({"type":"collab_agent_tool_call","tool":"spawn_agent"})")));
}

TEST(CodexNotice, ItsOwnWordsOnTopOfTheProviders) {
  // The first two rows match codex's own phrase tables, the second through the "run codex login"
  // inside kCredentialsText. The usage limit is in neither table, so it has to come from the
  // shared reader. The last row lacks the word codex before login and must not count as the
  // sign-in hint.
  const std::pair<const char*, AgentNotice> cases[] = {
      {"thread not found: 019a", AgentNotice::SessionGone},
      {kCredentialsText, AgentNotice::SignedOut},
      {"You've hit your usage limit (429)", AgentNotice::UsageLimit},
      {"Please run /login", AgentNotice::None},
  };
  for (const auto& [text, notice] : cases) EXPECT_EQ(read_notice(text), notice) << text;
}

TEST(ResumeRefusal, CodexWordingSaysArchivedOrWhyAFreshThreadStarts) {
  struct Case {
    const char* text;
    bool archived;
    std::optional<std::string> fresh;
  } cases[] = {
      {"thread 019a is archived (code -32600)", true, std::nullopt},
      {"no rollout found for thread id 019a (code -32600)", false, "it isn't saved on this device"},
      {"Thread not found: 019a", false, "it isn't saved on this device"},
      {"session not found", false, "it isn't saved on this device"},
      {"conversation not found", false, "it isn't saved on this device"},
      {"failed to read thread: permission denied (os error 13)", false, std::nullopt},
      {"failed to read thread: database is locked", false, std::nullopt},
      {"failed to read thread: resource busy", false, std::nullopt},
      {"failed to read thread: too many open files", false, std::nullopt},
      {"failed to read thread: timed out", false, std::nullopt},
      {"rollout at /x/y.jsonl is empty", false, "its saved history is empty"},
      {"failed to read thread: stream did not contain valid UTF-8", false,
       "its saved history couldn't be read"},
      {"rollout at /x: failed to parse line", false, "its saved history couldn't be read"},
      {"failed to read thread: parse error", false, "its saved history couldn't be read"},
      {"failed to read thread: expected value at line 1", false,
       "its saved history couldn't be read"},
      {"failed to read thread: EOF while parsing", false, "its saved history couldn't be read"},
      {"failed to read thread: invalid JSON", false, "its saved history couldn't be read"},
      {"failed to read thread: something else", false, std::nullopt},
      {"Invalid session id: x", false, "Codex doesn't recognize its id"},
      {"invalid thread id", false, "Codex doesn't recognize its id"},
      {"internal error", false, std::nullopt},
  };
  // Rows with capitals, such as "Thread not found" and "valid UTF-8", pass because the text is
  // lower-cased before the search. Rows that start "failed to read thread" differ by what follows:
  // "permission denied" gives no reason, "parse error" gives one, and an unknown cause gives none,
  // so that a thread is not given up on a guess.
  for (const auto& c : cases) {
    auto refusal = classify_resume_refusal(c.text);
    EXPECT_EQ(refusal.archived, c.archived) << c.text;
    EXPECT_EQ(refusal.fresh_start_reason, c.fresh) << c.text;
  }
}

TEST(ErrorText, ClassesAndResetWording) {
  // A JSON null, as when no rate-limit snapshot has arrived yet.
  json::value none;
  EXPECT_EQ(error_text(parse(R"({"codexErrorInfo":"unauthorized","additionalDetails":"x"})"), none),
            kCredentialsText);
  // "other" is not a known kind, so the status alone decides: 401 means credentials here, 429 the
  // rate limit below.
  EXPECT_EQ(error_text(parse(R"({"codexErrorInfo":{"other":{"httpStatusCode":401}}})"), none),
            kCredentialsText);
  EXPECT_EQ(classify_error(parse(R"({"codexErrorInfo":{"other":{"httpStatusCode":429}}})")),
            ErrorClass::RateLimit);
  // Both limit rules fit this error, and the kind's name has to win over its 429.
  EXPECT_EQ(
      classify_error(parse(R"({"codexErrorInfo":{"usageLimitExceeded":{"httpStatusCode":429}}})")),
      ErrorClass::UsageLimit);
  EXPECT_EQ(error_text(parse(R"({"message":"boom","codexErrorInfo":{"x":{"httpStatusCode":500}}})"),
                       none),
            "boom");
  EXPECT_EQ(error_text(parse(R"({"additionalDetails":"  ","message":"m"})"), none), "m");
  // Blank details and no message leave the whole object as the text, with the spaces inside the
  // string kept.
  EXPECT_EQ(error_text(parse(R"({"additionalDetails":"  "})"), none),
            R"({"additionalDetails":"  "})");

  // A fixed time passed in place of the wall clock makes the wording below repeatable.
  std::int64_t now = 1'000'000;
  // Builds a snapshot with one window. The percentage is a double, which takes the floating-point
  // branch of reset_time, and the missing "secondary" must be passed over.
  auto limits = [&](std::int64_t reset, double used) {
    json::object window{{"usedPercent", used}, {"resetsAt", reset}};
    return json::value(json::object{{"primary", window}});
  };
  auto usage = parse(R"({"codexErrorInfo":"usageLimitExceeded","message":"m"})");
  // 90 s plus 59 is 149 s, and 149 / 60 gives 2 whole minutes.
  EXPECT_EQ(error_text(usage, limits(now + 90, 100), now),
            "Codex usage limit reached \u2014 it resets in 2m.");
  EXPECT_EQ(error_text(usage, limits(now + 5400, 100), now),
            "Codex usage limit reached \u2014 it resets in 1h 30m.");
  EXPECT_EQ(error_text(usage, limits(now - 10, 100), now),
            "Codex usage limit reached \u2014 it resets in under a minute.");
  // 108000 + 59 s is 30 full hours: 1 day, and 30 % 24 leaves 6 hours.
  EXPECT_EQ(wait_wording(now + 30 * 3600, now), "1d 6h");
  // The longest wait written in hours: 86340 + 59 = 86399 s, one second short of a day. One second
  // more gives 86400 and moves to the days form, where a zero hour count is left out.
  EXPECT_EQ(wait_wording(now + 86340, now), "23h 59m");
  EXPECT_EQ(wait_wording(now + 86341, now), "1d");
  // 99.9 is below the limit of 100, so the window gives no time and the message follows the title.
  EXPECT_EQ(error_text(usage, limits(now + 90, 99.9), now), "Codex usage limit reached. m");
  // Both windows are full, and the later one decides when work can go on. These percentages are
  // integers, which covers another branch than the helper's doubles.
  auto both = parse(
      R"({"primary":{"usedPercent":100,"resetsAt":10},"secondary":{"usedPercent":100,"resetsAt":20}})");
  EXPECT_EQ(reset_time(both), 20);
  EXPECT_FALSE(limit_event(parse(R"({"codexErrorInfo":"unauthorized"})"), none));
  // A limit without a snapshot still gives the event, with no "resetsAt" key.
  auto limit = limit_event(usage, none);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->to_json(), R"({"type":"limitReached"})");
  EXPECT_EQ(limit_event(usage, limits(1'700'000'000, 100))->to_json(),
            R"({"type":"limitReached","resetsAt":"2023-11-14T22:13:20Z"})");
  // A reset time beyond what the clock holds gives no time, and a wait that reads as days.
  constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(limit_event(usage, limits(kFar, 100))->to_json(), R"({"type":"limitReached"})");
  EXPECT_EQ(limit_event(usage, limits(-kFar, 100))->to_json(), R"({"type":"limitReached"})");
  // Adding 59 to INT64_MAX would overflow, so the seconds stay at 9223372036854775807, which is
  // 106751991167300 days and 15 full hours.
  EXPECT_EQ(wait_wording(kFar, 0), "106751991167300d 15h");
  // Subtracting `now` from -kFar would overflow; comparing first ends in a wait of 0.
  EXPECT_EQ(wait_wording(-kFar, now), "under a minute");
}

TEST(Notifications, ContextUsageAndPlan) {
  // Without "totalTokens" the input and output counts are added, 1000 + 200 = 1200, and a window
  // of 0 is reported as null rather than as a size.
  auto usage = context_usage(parse(
      R"({"tokenUsage":{"last":{"inputTokens":1000,"outputTokens":200},"modelContextWindow":0}})"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->to_json(), R"({"type":"contextUsage","tokens":1200,"window":null})");
  // A given total is taken as it is, 7, even though the input count beside it is larger.
  auto total = context_usage(parse(
      R"({"tokenUsage":{"last":{"totalTokens":7,"inputTokens":1000},"modelContextWindow":9}})"));
  EXPECT_EQ(total->to_json(), R"({"type":"contextUsage","tokens":7,"window":9})");
  // Two spellings are normalised: "in-progress" is written as "inProgress" beside done false, and
  // "complete" becomes done true with no status. The plan is sent as a finished tool call under
  // the fixed id "acp-plan".
  auto plan = plan_to_todo(
      parse(R"({"plan":[{"step":"a","status":"in-progress"},{"step":"b","status":"complete"}]})"));
  EXPECT_EQ(events_json(plan),
            "{\"type\":\"toolCall\",\"id\":\"acp-plan\",\"call\":{\"kind\":\"todo\",\"items\":["
            "{\"text\":\"a\",\"done\":false,\"status\":\"inProgress\"},{\"text\":\"b\",\"done\":"
            "true}]}}\n"
            "{\"type\":\"toolResult\",\"id\":\"acp-plan\",\"isError\":false}\n");
}

TEST(Notifications, ErrorsAndTurnFailures) {
  json::value none;
  auto retry = error_notification(parse(R"({"error":{"message":"x"},"willRetry":true})"), none);
  EXPECT_TRUE(retry.will_retry);
  // An "error" that is a string, not an object, gives the general text.
  EXPECT_EQ(error_notification(parse(R"({"error":"x"})"), none).message, "Codex error");
  // turn_failure takes its fallback through `last`: a failed turn without its own error uses
  // "earlier" and empties it, so the next failure cannot show the same words again and gets the
  // general text.
  std::optional<std::string> last = "earlier";
  EXPECT_EQ(turn_failure(parse(R"({"turn":{"status":"failed"}})"), last, none), "earlier");
  EXPECT_FALSE(last);
  EXPECT_EQ(turn_failure(parse(R"({"turn":{"status":"failed"}})"), last, none),
            "Codex turn failed");
  // A completed turn is no failure and must leave the remembered error alone.
  last = "kept";
  EXPECT_FALSE(turn_failure(parse(R"({"turn":{"status":"completed"}})"), last, none));
  EXPECT_EQ(last, "kept");
}

TEST(Notifications, ReasoningSectionsAreSeparatedByABlankLine) {
  // The state carries the position from one delta to the next. Moving from summary index 0 to 1
  // puts "\n\n" out as an event of its own before the text of the new section.
  ReasoningState state;
  auto a = reasoning_deltas(state, "item/reasoning/summaryTextDelta",
                            parse(R"({"itemId":"r","summaryIndex":0,"delta":"first"})"));
  auto b = reasoning_deltas(state, "item/reasoning/summaryTextDelta",
                            parse(R"({"itemId":"r","summaryIndex":1,"delta":"second"})"));
  EXPECT_EQ(events_json(a), "{\"type\":\"reasoningDelta\",\"text\":\"first\"}\n");
  EXPECT_EQ(events_json(b),
            "{\"type\":\"reasoningDelta\",\"text\":\"\\n\\n\"}\n{\"type\":\"reasoningDelta\","
            "\"text\":\"second\"}\n");
  // The first delta has no index and already ends with a newline, so one more "\n" is enough for
  // the blank line.
  ReasoningState one;
  reasoning_deltas(one, "item/reasoning/summaryTextDelta",
                   parse(R"({"itemId":"r","delta":"first\n"})"));
  auto c = reasoning_deltas(one, "item/reasoning/summaryTextDelta",
                            parse(R"({"itemId":"r","summaryIndex":1,"delta":"second"})"));
  EXPECT_EQ(events_json(c),
            "{\"type\":\"reasoningDelta\",\"text\":\"\\n\"}\n{\"type\":\"reasoningDelta\",\"text\":"
            "\"second\"}\n");
}

// Any "item/reasoning/..." method once counted as a summary delta, so a notification of
// another kind showed its text as reasoning and moved the section position.
TEST(Notifications, OnlyTheThreeReasoningMethodsMakeReasoning) {
  // Each name shares the prefix of the real methods but is not one of them: another word, a longer
  // word, nothing after the slash, and a different letter case.
  for (const char* method : {"item/reasoning/contentDelta", "item/reasoning/summaryTextDeltaV2",
                             "item/reasoning/", "item/reasoning/textdelta"}) {
    SCOPED_TRACE(method);
    ReasoningState state;
    // Sets the position to section 0 first, so that a stray change to it by the call under test
    // would show.
    reasoning_deltas(state, "item/reasoning/summaryTextDelta",
                     parse(R"({"itemId":"r","summaryIndex":0,"delta":"first"})"));
    EXPECT_TRUE(
        reasoning_deltas(state, method, parse(R"({"itemId":"r","summaryIndex":1,"delta":"other"})"))
            .empty());
    // The position stays that of the first section: no separator before its next text.
    EXPECT_EQ(
        events_json(reasoning_deltas(state, "item/reasoning/summaryTextDelta",
                                     parse(R"({"itemId":"r","summaryIndex":0,"delta":" more"})"))),
        "{\"type\":\"reasoningDelta\",\"text\":\" more\"}\n");
  }
}

TEST(TurnBook, KeepsThe32LatestFinishedTurns) {
  TurnBook book;
  // Ids t0 to t32 are finished, one more than the book keeps, so t0 is the one forgotten.
  for (int i = 0; i < 33; ++i) finish_turn_id(book, "t" + std::to_string(i));
  // With no turn recorded in flight, a forgotten id is taken for a running one, while t1, still
  // among the 32, is known to be over.
  EXPECT_TRUE(is_turn_in_flight(book, "t0"));
  EXPECT_FALSE(is_turn_in_flight(book, "t1"));
  // Remembering a finished id must not make it current again, or a late message about t1 would
  // reopen it.
  remember_turn_id(book, "t1");
  EXPECT_FALSE(book.in_flight);
  // Once "n" is recorded as in flight, an unknown id no longer passes for the running turn.
  remember_turn_id(book, "n");
  EXPECT_FALSE(is_turn_in_flight(book, "other"));
}

// Regression: an inline review's turn ends under its own id, linked by rootTurnId.
TEST(TurnBook, AReviewTurnEndsTheTurnItBelongsTo) {
  TurnBook book;
  remember_turn_id(book, "root");
  EXPECT_EQ(ending_turn_id(book, parse(R"({"turn":{"id":"review","rootTurnId":"root"}})")), "root");
  // Here the root id names the turn itself and is not the one in flight, so the id comes back
  // unchanged.
  EXPECT_EQ(ending_turn_id(book, parse(R"({"turn":{"id":"x","rootTurnId":"x"}})")), "x");
}

TEST(Subagents, BacklogIsDeliveredWhenTheChildIsBound) {
  SubagentTracker tracker("main");
  // "child" belongs to no call yet, so its text is held and nothing is returned.
  EXPECT_TRUE(
      tracker
          .normalize_notification("child", "item/agentMessage/delta",
                                  parse(R"({"threadId":"child","itemId":"m","delta":"hi"})"))
          .empty());
  auto spawn = parse(
      R"({"type":"collabAgentToolCall","id":"call1","tool":"spawnAgent","status":"completed","receiverThreadIds":["child"]})");
  auto out = tracker.track_subagent(true, spawn);
  // Three events: the held text, then the call and the result of the completed spawn. The held
  // text comes first and is already wrapped with the parent id "call1", which "receiverThreadIds"
  // tied to the child.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(
      out[0].to_json(),
      R"({"type":"subagent","parentToolUseId":"call1","event":{"type":"textDelta","text":"hi"}})");
  EXPECT_EQ(std::get<event::ToolCall>(out[1].value).call.value.at("name"), "Agent");
  // The activity item of the same child takes the call's id; its duplicates are dropped.
  auto activity = parse(
      R"({"type":"subAgentActivity","id":"act","kind":"started","agentPath":"/root/x","agentThreadId":"child"})");
  EXPECT_TRUE(tracker.track_subagent(true, activity).empty());
  // The child's error is kept back until its turn ends; the completion then gives the error
  // followed by a done event with no error text of its own.
  auto done =
      tracker.normalize_notification("child", "error", parse(R"({"error":{"message":"bad"}})"));
  EXPECT_TRUE(done.empty());
  done = tracker.normalize_notification("child", "turn/completed",
                                        parse(R"({"turn":{"id":"t","status":"completed"}})"));
  EXPECT_EQ(events_json(done),
            "{\"type\":\"subagent\",\"parentToolUseId\":\"call1\",\"event\":{\"type\":\"error\","
            "\"message\":\"bad\"}}\n"
            "{\"type\":\"subagent\",\"parentToolUseId\":\"call1\",\"event\":{\"type\":\"done\","
            "\"status\":\"completed\",\"result\":null,\"error\":null,\"sessionId\":\"child\"}}\n");
  // The same turn ending a second time must not produce a second done event.
  EXPECT_TRUE(
      tracker.normalize_notification("child", "turn/completed", parse(R"({"turn":{"id":"t"}})"))
          .empty());
  // A new turn after the child was done reopens it, which is told by a "steered" event.
  auto reopened =
      tracker.normalize_notification("child", "turn/started", parse(R"({"turn":{"id":"t2"}})"));
  EXPECT_EQ(events_json(reopened),
            "{\"type\":\"subagent\",\"parentToolUseId\":\"call1\",\"event\":{\"type\":\"steered\","
            "\"assistantMessageId\":null,\"nextAssistantMessageId\":null}}\n");
  auto aborted =
      tracker.normalize_notification("child", "turn/aborted", parse(R"({"turn":{"id":"t2"}})"));
  EXPECT_NE(events_json(aborted).find("\"interrupted\""), std::string::npos);
}

TEST(Subagents, BacklogBudgetDropsWithOneWarning) {
  SubagentTracker tracker("main");
  // Eight deltas of 600 KiB make 4800 KiB for a thread that is not bound to a call, enough to pass
  // the budget. What does not fit is dropped, so the held size must stay within it.
  std::string big(600 * 1024, 'x');
  json::object params{{"itemId", "m"}, {"delta", big}};
  for (int i = 0; i < 8; ++i)
    tracker.normalize_notification("c", "item/agentMessage/delta", params);
  EXPECT_TRUE(tracker.backlog_warned());
  EXPECT_LE(tracker.backlog_bytes(), SubagentTracker::kBacklogBudget);
  EXPECT_EQ(route_notification("thread/tokenUsage/updated"), Route::Dropped);
  EXPECT_EQ(route_notification("account/rateLimits/updated"), Route::Own);
}

TEST(SlashCommands, MapsCompactAndReviewAndRefusesTerminalCommands) {
  // std::get throws when the answer is of another kind, so it also checks that the command was
  // mapped.
  auto compact = std::get<MappedRequest>(run_slash_command("/compact", "t"));
  EXPECT_EQ(compact.method, "thread/compact/start");
  EXPECT_EQ(util::json_compact(compact.params), R"({"threadId":"t"})");
  EXPECT_EQ(std::get<Refusal>(run_slash_command("/compact now", "t")).text,
            "/compact takes no arguments; send other text separately");
  // Without words /review looks at uncommitted changes; with words they become the instructions of
  // a custom target.
  auto review = std::get<MappedRequest>(run_slash_command("/review", "t"));
  EXPECT_EQ(util::json_compact(review.params),
            R"({"threadId":"t","delivery":"inline","target":{"type":"uncommittedChanges"}})");
  auto custom = std::get<MappedRequest>(run_slash_command("/review check the tests", "t"));
  EXPECT_EQ(util::json_compact(custom.params.at("target")),
            R"({"type":"custom","instructions":"check the tests"})");
  EXPECT_EQ(std::get<Refusal>(run_slash_command("/status", "t")).text,
            "/status is not mapped in Rovedizi's Codex integration. Available commands: /compact "
            "and /review.");
  // A capital letter, or other text before the slash, makes the prompt ordinary text and not a
  // refused command.
  EXPECT_TRUE(std::holds_alternative<NotACommand>(run_slash_command("/Compact", "t")));
  EXPECT_TRUE(std::holds_alternative<NotACommand>(run_slash_command("hello /compact", "t")));
  // A skill picked beside a command is refused before the command's own checks.
  auto skill = proto::invocation::canonical_link(
      proto::Invocation{proto::Invocation::Skill{"lint", "/skills/lint", std::nullopt}});
  // "/compact" followed by a link would also break its no-arguments rule; the skill text must come
  // up instead.
  for (std::string prompt : {"/review " + skill, "/compact " + skill}) {
    EXPECT_EQ(std::get<Refusal>(run_slash_command(prompt, "t")).text, kSkillSelectionText)
        << prompt;
  }
}

// One model/list entry as a model: which id, label and description it gets, its reasoning
// levels, its service tiers (deduplicated after normalising) and whether it is the default.
TEST(ModelEntries, BecomeModelsWithTheirTiers) {
  // `entry` is the JSON of one list entry and the rest is what it must become; `options` is
  // compact JSON, "[]" when the entry has no tiers.
  struct Case {
    const char* entry;
    const char* id;  // empty: the entry is skipped
    const char* label;
    std::optional<std::string> description;
    const char* options;
    bool is_default;
  } cases[] = {
      {R"({"model":"  ","id":"gpt-5.5"})", "", "", std::nullopt, "", false},
      {R"({"model":"gpt-5.5","hidden":true})", "", "", std::nullopt, "", false},
      {R"(["gpt-5.5"])", "", "", std::nullopt, "", false},
      {R"({"id":" m ","displayName":"","description":" Fast ","upgrade":"gpt-6"})", "m", "m",
       "Fast (upgrade: gpt-6)", "[]", false},
      {R"({"model":"m","displayName":" M ","upgrade":"gpt-6","isDefault":true})", "m", "M",
       "(upgrade: gpt-6)", "[]", true},
      {R"({"model":"m","serviceTiers":[{"id":"priority"},{"id":"fast","name":"Quick"},{"x":1}],)"
       R"("additionalSpeedTiers":["flex","fast",3],"defaultServiceTier":"priority"})",
       "m", "m", std::nullopt,
       R"([{"id":"serviceTier","label":"Service Tier","choices":[{"id":"default","label":"Standard"},)"
       R"({"id":"fast","label":"Fast"},{"id":"flex","label":"Flex"}],"defaultChoice":"fast"}])",
       false},
      {R"({"model":"m","serviceTiers":[{"id":"ultrafast","name":""}],"defaultServiceTier":"slow"})",
       "m", "m", std::nullopt,
       R"([{"id":"serviceTier","label":"Service Tier","choices":[{"id":"default","label":"Standard"},)"
       R"({"id":"ultrafast","label":"Ultra Fast"}],"defaultChoice":"default"}])",
       false},
  };
  // In the first tier row, "priority" is the same tier as "fast", so the two and the extra "fast"
  // make one choice labelled "Fast", and the name "Quick" is not used. The tier without an id and
  // the number 3 are passed over. In the last row the default "slow" is not among the choices, so
  // the default choice falls back to "default".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    bool is_default = false;
    auto model = model_from_entry(parse(c.entry), is_default);
    // Skipped entries are a blank "model" even beside a usable "id", a hidden one, and one that is
    // not an object.
    if (std::string_view(c.id).empty()) {
      EXPECT_FALSE(model);
      continue;
    }
    ASSERT_TRUE(model);
    EXPECT_EQ(model->id, c.id);
    EXPECT_EQ(model->label, c.label);
    EXPECT_EQ(model->description, c.description);
    EXPECT_EQ(util::json_compact(model->options), c.options);
    EXPECT_EQ(is_default, c.is_default);
  }
  bool is_default = false;
  // Levels come as strings or as objects with "reasoningEffort". "x-high", the key "effort" and
  // the number 7 are not understood and are left out without losing the others or their order.
  auto levels = model_from_entry(
      parse(R"({"model":"m","supportedReasoningEfforts":["high",{"reasoningEffort":"minimal"},)"
            R"("x-high",{"effort":"low"},7,"ultrathink"]})"),
      is_default);
  ASSERT_TRUE(levels);
  EXPECT_EQ(levels->reasoning_levels,
            (std::vector<ReasoningEffort>{ReasoningEffort::High, ReasoningEffort::Minimal,
                                          ReasoningEffort::Ultrathink}));
}

// A skills/list reply as skills: valid names and paths only, each (name, path) once, the short
// description first, and disabled only by a JSON false.
TEST(SkillEntries, ComeFromTheReplyInOrder) {
  // The first "lint" has an empty description because its short one is present though empty. The
  // second has the same name and path and is dropped; the third has another path and stays, and
  // "no" does not switch it off as it is not a JSON false. Names with a space or tab, a path with
  // a newline and an entry without a path are refused, while a path may hold a space.
  auto skills = skills_from_reply(parse(
      R"({"data":[{"skills":[)"
      R"({"name":"lint","path":"/s/lint","description":"long","interface":{"shortDescription":""}},)"
      R"({"name":"lint","path":"/s/lint","description":"again"},)"
      R"({"name":"lint","path":"/t/lint dir","enabled":"no"},)"
      R"({"name":"two words","path":"/s/x"},{"name":"tab\tname","path":"/s/x"},)"
      R"({"name":"nl","path":"/s/a\nb"},{"name":"nopath"},7,)"
      R"({"name":"off","path":"/s/off","description":"d","enabled":false}]},)"
      R"("x",{"skills":"none"},{"skills":[{"name":"last","path":"p"}]}]})"));
  std::vector<std::string> shown;
  for (const auto& s : skills) {
    shown.push_back(s.name + "|" + s.path + "|" + s.description + "|" + (s.enabled ? "on" : "off") +
                    (s.command ? "|command" : ""));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"lint|/s/lint||on", "lint|/t/lint dir||on",
                                             "off|/s/off|d|off", "last|p||on"}));
  EXPECT_TRUE(skills_from_reply(parse(R"({"other":[]})")).empty());
}

// Whether a parked session serves a new configuration as it is, takes it live, or restarts.
TEST(ParkedSession, KeptAppliedLiveOrRestarted) {
  RunConfig base;
  base.cwd = "/w";
  base.model = "gpt-5.5";
  base.reasoning = ReasoningEffort::Low;
  // `same` means the parked session serves the new configuration unchanged; `live` means it can
  // take it without a restart. Rows that are the same are live too.
  struct Case {
    const char* what;
    std::function<void(RunConfig&)> change;
    bool same;
    bool live;
  };
  const Case cases[] = {
      {"nothing", [](RunConfig&) {}, true, true},
      {"minimal is low", [](RunConfig& c) { c.reasoning = ReasoningEffort::Minimal; }, true, true},
      {"another model", [](RunConfig& c) { c.model = "gpt-5.4"; }, false, true},
      {"back to the default model", [](RunConfig& c) { c.model.reset(); }, false, false},
      {"another effort", [](RunConfig& c) { c.reasoning = ReasoningEffort::High; }, false, true},
      {"no effort", [](RunConfig& c) { c.reasoning.reset(); }, false, false},
      {"a tier", [](RunConfig& c) { c.model_options["serviceTier"] = "fast"; }, false, true},
      {"the default tier", [](RunConfig& c) { c.model_options["serviceTier"] = "default"; }, true,
       true},
      {"other options", [](RunConfig& c) { c.model_options["other"] = 1; }, true, true},
      {"automatic approval", [](RunConfig& c) { c.bypass_permissions = true; }, false, false},
      {"another folder", [](RunConfig& c) { c.cwd = "/v"; }, false, false},
  };
  // Minimal equals Low since both are sent as "low". Another model, effort or tier can go live,
  // but going back to no model or effort cannot: turn parameters leave an unset value out, so
  // there is nothing to send. Options other than "serviceTier" make no difference.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto next = base;
    c.change(next);
    EXPECT_EQ(codex_same_run_config(base, next), c.same);
    EXPECT_EQ(codex_can_apply_live(base, next), c.live);
  }
  auto ultra = base;
  ultra.reasoning = ReasoningEffort::Xhigh;
  auto thinking = base;
  thinking.reasoning = ReasoningEffort::Ultrathink;
  EXPECT_TRUE(codex_same_run_config(ultra, thinking));
  // A tier chosen on the parked session cannot be dropped back to the default live.
  auto fast = base;
  fast.model_options["serviceTier"] = "fast";
  auto standard = base;
  standard.model_options["serviceTier"] = "default";
  EXPECT_FALSE(codex_same_run_config(fast, standard));
  EXPECT_FALSE(codex_can_apply_live(fast, standard));
}

// A title run keeps only what names the chat: no thread to resume, no attachments, no MCP
// server, no options and no automatic approval.
TEST(ParkedSession, TitleRunsDropWhatATitleDoesNotNeed) {
  // The fields that have to go are set first, because an empty one in the result would otherwise
  // prove nothing.
  RunConfig c;
  c.prompt = "name this";
  c.cwd = "/w";
  c.model = "gpt-5.5";
  c.resume_session = "thread-1";
  c.image_paths = {"/w/shot.png"};
  c.mcp_server = McpServerEntry{"rovedizi", "mcp", {}, {}};
  c.model_options["serviceTier"] = "fast";
  c.bypass_permissions = true;
  auto title = title_run_config(c);
  EXPECT_EQ(title.prompt, "name this");
  EXPECT_EQ(title.cwd, "/w");
  EXPECT_EQ(title.model, "gpt-5.5");
  EXPECT_FALSE(title.resume_session);
  EXPECT_TRUE(title.image_paths.empty());
  EXPECT_FALSE(title.mcp_server);
  EXPECT_TRUE(title.model_options.empty());
  EXPECT_FALSE(title.bypass_permissions);
}

TEST(TurnParams, KeysAndWords) {
  RunConfig config;
  // "default" as the tier leaves "serviceTier" out of the parameters, as the exact JSON shows.
  config.model_options["serviceTier"] = "default";
  config.sandbox = SandboxMode::WorkspaceWrite;
  auto params = turn_start_params("t", "never", config, "hi");
  EXPECT_EQ(util::json_compact(params),
            R"({"threadId":"t","input":[{"type":"text","text":"hi"}],"approvalPolicy":"never",)"
            R"("sandboxPolicy":{"type":"workspaceWrite","networkAccess":true},"summary":"auto"})");
  config.sandbox = SandboxMode::ReadOnly;
  config.reasoning = ReasoningEffort::Minimal;
  config.model_options["serviceTier"] = "fast";
  params = turn_start_params("t", "never", config, "hi");
  EXPECT_EQ(util::json_compact(params.at("sandboxPolicy")), R"({"type":"readOnly"})");
  EXPECT_EQ(params.at("effort"), "low");
  EXPECT_EQ(params.at("serviceTier"), "fast");
  EXPECT_EQ(effort_word(ReasoningEffort::Ultrathink), "xhigh");
  // One skill item per skill picked, however often its link appears; native skills stay out.
  auto lint = proto::invocation::canonical_link(
      proto::Invocation{proto::Invocation::Skill{"lint", "/skills/lint", std::nullopt}});
  auto native = proto::invocation::canonical_link(
      proto::Invocation{proto::Invocation::Skill{"n", "harness-skill:n", std::nullopt}});
  // The prompt holds two links to lint and one native skill: one text item plus one skill item
  // make 2.
  auto items = turn_input_items(lint + " and " + lint + " " + native);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(util::json_compact(items[1]),
            R"({"type":"skill","name":"lint","path":"/skills/lint"})");
}

// Regression: every run was sent approval policy "never" and full access, whatever the chat
// asked for.
TEST(TurnParams, SandboxAndApprovalComeFromTheChat) {
  RunConfig config;
  config.cwd = "/w";
  config.sandbox = SandboxMode::ReadOnly;
  auto params = thread_params(config, false);
  EXPECT_EQ(params.at("approvalPolicy"), "on-request");
  EXPECT_EQ(params.at("sandbox"), "read-only");
  config.bypass_permissions = true;
  EXPECT_EQ(thread_params(config, false).at("approvalPolicy"), "never");
  // The server's name becomes part of dotted config keys, such as "mcp_servers.eng.command".
  config.mcp_server = McpServerEntry{"eng", "run", {"a"}, {{"K", "V"}}};
  EXPECT_EQ(util::json_compact(thread_params(config, false)),
            R"({"cwd":"/w","config":{"mcp_servers.eng.command":"run","mcp_servers.eng.args":["a"],)"
            R"("mcp_servers.eng.env":{"K":"V"}},"approvalPolicy":"never","sandbox":"read-only"})");
  // The title run puts its own instructions first and leaves the MCP server out even though it is
  // set. Boost.JSON objects keep insertion order, so begin() is the key written first.
  auto title = thread_params(config, true);
  EXPECT_EQ(title.begin()->key(), "baseInstructions");
  EXPECT_FALSE(title.at("config").as_object().contains("mcp_servers.eng.command"));
}

// A read-only thread marks its folders untrusted projects, in one table (a folder's name may
// hold dots); a chat that may write keeps the user's trust.
TEST(TurnParams, AReadOnlyThreadDistrustsItsFolders) {
  RunConfig config;
  config.cwd = "/w/a.b";
  config.sandbox = SandboxMode::ReadOnly;
  // "a.b" holds a dot, which a dotted key like those of the MCP server would split; as a key
  // inside "projects" it stays whole.
  const std::vector<std::string> folders{"/w/a.b", "/w", "/"};
  EXPECT_EQ(util::json_compact(thread_params(config, false, folders).at("config")),
            R"({"projects":{"/w/a.b":{"trust_level":"untrusted"},"/w":{"trust_level":)"
            R"("untrusted"},"/":{"trust_level":"untrusted"}}})");
  EXPECT_TRUE(thread_params(config, true, folders).at("config").as_object().contains("projects"));
  config.sandbox = SandboxMode::WorkspaceWrite;
  // With write access and no MCP server there is nothing to configure, so the whole "config" key
  // is absent.
  EXPECT_FALSE(thread_params(config, false, folders).contains("config"));
}

// The folders are the working folder and those above it, through its links too.
TEST(TurnParams, TheFoldersUpFromALinkIncludeTheResolvedOnes) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real/sub");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The temporary folder may itself lie behind a link, so the resolved paths are built from its
  // canonical form.
  auto root = std::filesystem::canonical(dir.path());
  auto folders = folders_up_from((dir.path() / "link/sub/").string());
  // Wanted are the path as given with its parent, then the resolved path up to the root. Extra
  // folders are allowed, as each wanted one is looked up on its own.
  for (const auto& want : {dir.path() / "link/sub", dir.path() / "link", root / "real/sub",
                           root / "real", root, std::filesystem::path("/")}) {
    EXPECT_NE(std::find(folders.begin(), folders.end(), want.string()), folders.end())
        << want << " in " << ::testing::PrintToString(folders);
  }
  // The folder itself comes first, without the trailing slash it was given with.
  EXPECT_EQ(folders.front(), (dir.path() / "link/sub").string());
  EXPECT_TRUE(folders_up_from("").empty());
}

// A command's completion as the real app server (0.177.3) sends it.
TEST(RecordedMessages, CompletedCommandGivesItsOutput) {
  auto message = parse(
      R"REC({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"call_1","pluginId":null,"scriptPath":null,"command":"/bin/bash -lc 'echo hi-from-tool'","cwd":"/work/wt/codex/build/san/explore/work-auto2","processId":"69456","source":"unifiedExecStartup","status":"completed","commandActions":[{"type":"unknown","command":"echo hi-from-tool"}],"aggregatedOutput":"pyenv: cannot rehash: /root/.pyenv/shims isn't writable\nhi-from-tool\n","exitCode":0,"durationMs":4445,"startedAtMs":1797355564638,"completedAtMs":1797355569087},"threadId":"01a27abd-6610-7710-bffe-2505a3606bde","turnId":"01a27abd-6827-7822-8d31-5998f733f700","contentTokenCount":null,"completedAtMs":1797355569087},"emittedAtMs":1797355569093})REC");
  auto events = item_to_tool_call(true, message.at("params").at("item"));
  ASSERT_EQ(events.size(), 1u);
  const auto& result = std::get<event::ToolResult>(events[0].value);
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.id, "call_1");
  ASSERT_TRUE(result.output);
  // Searched for, not compared whole, because the recorded output begins with a line that the echo
  // did not write.
  EXPECT_NE(result.output->find("hi-from-tool\n"), std::string::npos);
  // The tracker is made for the item's own thread and lets a plain command through as one event,
  // as it is no sub-agent call.
  SubagentTracker tracker(std::string(message.at("params").at("threadId").as_string()));
  EXPECT_EQ(tracker.track_subagent(true, message.at("params").at("item")).size(), 1u);
}

}  // namespace
}  // namespace rovedizi::harness::codex
