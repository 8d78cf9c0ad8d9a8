// Subagent tracking: Devin's meta markers, Grok's spawned subagents and their transcripts.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "harness/acp/subagent.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::acp {
namespace {

namespace json = boost::json;

// The update goes in as raw JSON text, so callers must pass a complete object. The default session
// "s" is the one the tests hand to the tracker as its own, so a note counts as foreign only when a
// test names another session.
json::value note(const std::string& update, const std::string& session = "s") {
  return json::parse(R"({"sessionId":")" + session + R"(","update":)" + update + "}");
}

// "parent:type" for nested events, "type" for the session's own.
std::vector<std::string> words(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<event::Subagent>(&e.value)) {
      out.push_back(s->parent_tool_use_id + ":" + std::string(s->event->type()));
    } else {
      out.emplace_back(e.type());
    }
  }
  return out;
}

// One tracker lives through the whole test and each step builds on the bindings made before it, so
// the order of the calls matters. The two launches are both pending when the first start marker
// comes, which forces the tracker to choose between them.
TEST(AcpSubagents, DevinMarkersNestUnderTheLaunchingCall) {
  SubagentTracker tracker(true);
  auto route = [&](const std::string& update, const std::string& session = "s") {
    return tracker.route("session/update", note(update, session), "s").events;
  };
  auto call = [](const char* id, const char* title, const char* status) {
    // The title sits in `rawInput`, where it can be compared with the title in a later
    // `subagent_started` marker. The `_meta` tool name is what marks this call as a launch, since
    // its kind is just "other".
    return std::string(R"({"sessionUpdate":"tool_call","toolCallId":")") + id +
           R"(","kind":"other","status":")" + status + R"(","rawInput":{"title":")" + title +
           R"("},"_meta":{"cognition.ai/inferenceToolName":"run_subagent"}})";
  };
  EXPECT_EQ(words(route(call("A", "alpha", "pending"))), (std::vector<std::string>{"toolCall"}));
  EXPECT_EQ(words(route(call("B", "beta", "pending"))), (std::vector<std::string>{"toolCall"}));
  // Beta starts first although A was launched first, so binding in launch order would give the
  // wrong parent. The equal title ties b1 to B, and the marker itself yields no event.
  EXPECT_TRUE(
      route(
          R"({"sessionUpdate":"plan","_meta":{"cognition.ai/subagent_started":{"agentId":"b1","title":"beta"}}})")
          .empty());
  // No pending call is titled "zzz". With B already taken, A is the one launch left, and a1 falls
  // to it, as the "A:" events further down show.
  EXPECT_TRUE(
      route(
          R"({"sessionUpdate":"plan","_meta":{"cognition.ai/subagent_started":{"agentId":"a1","title":"zzz"}}})")
          .empty());
  auto chunk = [](const char* agent) {
    // The id under `parentAgentId` is the subagent that the text belongs to, not the tool call;
    // the tracker has to translate it, here from b1 to B.
    return std::string(
               R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"},"_meta":{"cognition.ai/subagent_context":{"parentAgentId":")") +
           agent + R"("}}})";
  };
  EXPECT_EQ(words(route(chunk("b1"))), (std::vector<std::string>{"B:textDelta"}));
  // Another session's notification changes nothing.
  EXPECT_TRUE(route(chunk("a1"), "other").empty());
  auto complete = [](const char* agent, const char* extra) {
    // `extra` lands right after the closing quote of the summary, so it must be empty or begin
    // with a comma.
    return std::string(
               R"({"sessionUpdate":"plan","_meta":{"cognition.ai/subagent_completed":{"agentId":")") +
           agent + R"(","summary":"sum")" + extra + "}}}";
  };
  // Streamed text: only Done; no streamed text: the summary first; success false: errored.
  EXPECT_EQ(words(route(complete("b1", ""))), (std::vector<std::string>{"B:done"}));
  // The only chunk for a1 so far came from session "other" and must not count as streamed text.
  // That is why the summary is still put out as a text delta before Done.
  auto a = route(complete("a1", R"(,"success":false)"));
  EXPECT_EQ(words(a), (std::vector<std::string>{"A:textDelta", "A:done"}));
  EXPECT_EQ(std::get<event::Done>(std::get<event::Subagent>(a[1].value).event->value).status,
            DoneStatus::Errored);
  // A completed agent is forgotten: a repeated completion or a late chunk yields nothing, so A
  // can't get a second Done or text after its end.
  EXPECT_TRUE(route(complete("a1", "")).empty());
  EXPECT_TRUE(route(chunk("a1")).empty());

  // A launch without a pending call is its own parent, and is closed at the session's end.
  route(R"({"sessionUpdate":"plan","_meta":{"cognition.ai/subagent_started":{"agentId":"c1"}}})");
  EXPECT_EQ(words(route(chunk("c1"))), (std::vector<std::string>{"c1:textDelta"}));
  // A and B are already done, so c1 is the one subagent left to close; the status passed in is for
  // those still open.
  EXPECT_EQ(words(tracker.close_open(DoneStatus::Interrupted)),
            (std::vector<std::string>{"c1:done"}));
}

// For Grok the link is pieced together from separate messages: the call gives the tool id, its
// result text gives the subagent id, and the notification adds the child session. For sa-1 that
// chain is T1, then sa-1, then child-1.
TEST(AcpSubagents, GrokSpawnsBindAndFinish) {
  SubagentTracker tracker(false);
  auto spawn_call = [](const char* id, const char* description, const char* status,
                       const char* output) {
    // The output is pasted into JSON unescaped, so a line break must be passed as a backslash and
    // an n, written "\\n" in C++; a real line break would make the JSON invalid.
    return std::string(R"({"sessionUpdate":"tool_call","toolCallId":")") + id + R"(","status":")" +
           status + R"(","rawInput":{"description":")" + description +
           R"("},"rawOutput":{"text":")" + output +
           R"("},"_meta":{"x.ai/tool":{"name":"spawn_subagent"}}})";
  };
  auto route = [&](const std::string& method, const std::string& update) {
    return tracker.route(method, note(update), "s");
  };
  // Bound by the spawn result (a bare prefix line binds nothing; the next line does).
  auto first = route(
      "session/update",
      spawn_call("T1", "look", "completed", "started\\nsubagent_id:\\n  subagent_id:  sa-1 \\n"));
  // A call that arrives already completed gives both its start and its result from one update. The
  // id is read from an indented line with spaces around it, and must be trimmed to "sa-1" or the
  // next notification would not find T1.
  EXPECT_EQ(words(first.events), (std::vector<std::string>{"toolCall", "toolResult"}));
  auto spawned = route(
      std::string(kGrokSessionNotification),
      R"({"sessionUpdate":"subagent_spawned","subagent_id":"sa-1","child_session_id":"child-1"})");
  ASSERT_EQ(spawned.follows.size(), 1u);
  EXPECT_EQ(spawned.follows[0].parent, "T1");
  EXPECT_EQ(spawned.follows[0].child_session, "child-1");
  // The slot is kept past this call because the finish of a followed subagent is delivered through
  // it: the later notification fills `finish` on the same object.
  auto slot = spawned.follows[0].slot;
  route(
      std::string(kGrokSessionNotification),
      R"({"sessionUpdate":"subagent_finished","subagent_id":"sa-1","status":"killed","output":"o"})");
  ASSERT_TRUE(slot->finish);
  EXPECT_EQ(slot->finish->outcome, DoneStatus::Interrupted);

  // A child session id that is not one plain folder name is never followed.
  route("session/update", spawn_call("T2", "evil", "pending", ""));
  // The last two names contain no separator, so a check for slashes alone would let them through.
  for (const char* bad : {"../../etc", "a/b", "..", "."}) {
    auto refused = route(
        std::string(kGrokSessionNotification),
        std::string(
            R"({"sessionUpdate":"subagent_spawned","subagent_id":"sa-2","child_session_id":")") +
            bad + R"("})");
    EXPECT_TRUE(refused.follows.empty()) << bad;
  }
  // A bound subagent without a follower is closed with its output.
  route("session/update", spawn_call("T3", "x", "completed", "subagent_id: sa-3"));
  // No `subagent_spawned` was sent for sa-3, so there is no slot to fill and the finish comes back
  // in the result instead. "failed" maps to Errored, where "killed" above mapped to Interrupted.
  auto finished = route(
      std::string(kGrokSessionNotification),
      R"({"sessionUpdate":"subagent_finished","subagent_id":"sa-3","status":"failed","output":"out"})");
  ASSERT_EQ(finished.finishes.size(), 1u);
  EXPECT_EQ(finished.finishes[0].parent, "T3");
  EXPECT_EQ(finished.finishes[0].finish.outcome, DoneStatus::Errored);
  // Parked, then finished before any launch matched it: nothing.
  SubagentTracker other(false);
  // A new tracker knows no launch, so "p" has no parent, and its finish has nobody to be reported
  // to.
  auto parked = other.route(std::string(kGrokSessionNotification),
                            note(R"({"sessionUpdate":"subagent_spawned","subagent_id":"p"})"), "s");
  EXPECT_TRUE(parked.follows.empty());
  auto dropped =
      other.route(std::string(kGrokSessionNotification),
                  note(R"({"sessionUpdate":"subagent_finished","subagent_id":"p"})"), "s");
  EXPECT_TRUE(dropped.finishes.empty());
}

TEST(AcpSubagents, TranscriptIsReadIncrementally) {
  harness::testing::TempDir dir;
  // The same cursor goes through all the reads of this child and remembers how far they got; a new
  // one would start from the beginning.
  HistoryCursor cursor;
  // A missing transcript is not an error, and this early read must leave the cursor usable for
  // when the file appears.
  EXPECT_TRUE(read_history(dir.path(), "child", cursor).empty());
  // This folder has no "child" in it, so the reader must look past it to find the one under
  // "proj".
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "proj" / "child");
  auto file = dir.path() / "proj" / "child" / "chat_history.jsonl";
  {
    // The inner block closes the stream, so the text is in the file before it is read.
    std::ofstream out(file);
    out << R"({"type":"user","content":"  do it "})"
        << "\n"
        << R"({"type":"user","content":"<system>x"})"
        << "\n"
        << "not json\n"
        << R"({"type":"assistant","content":"ok","tool_calls":[{"id":"c1","name":"read_file","arguments":"{\"file_path\":\"f\",\"target_file\":\"\"}"},{"name":"grep"},{"id":"c2","name":"grep","arguments":"nope"}]})"
        << "\n"
        << R"({"type":"tool_result","tool_call_id":"c1","con)";
  }
  auto events = read_history(dir.path(), "child", cursor);
  std::vector<std::string> types;
  for (const auto& e : events) types.emplace_back(e.type());
  // Six lines give four events: the first user line one, the assistant line a text and two calls.
  // The "<system>" line, the line that isn't JSON, the grep call without an id and the cut last
  // line give none.
  EXPECT_EQ(types, (std::vector<std::string>{"userMessage", "textDelta", "toolCall", "toolCall"}));
  EXPECT_EQ(std::get<event::UserMessage>(events[0].value).text, "do it");
  EXPECT_EQ(std::get<event::TextDelta>(events[1].value).text, "ok\n\n");
  // An empty `target_file` still wins over `file_path`, so the path is "" and not "f".
  EXPECT_EQ(json::serialize(std::get<event::ToolCall>(events[2].value).call.value),
            R"({"kind":"readFile","path":""})");
  // Arguments that don't parse as JSON don't lose the call; it is kept with an empty pattern.
  EXPECT_EQ(json::serialize(std::get<event::ToolCall>(events[3].value).call.value),
            R"({"kind":"search","pattern":""})");
  // The unfinished record comes once its line is complete.
  std::ofstream(file, std::ios::app)
      << R"(tent":"done"})"
      << "\n"
      << R"({"type":"reasoning","summary":[{"type":"summary_text","text":"a"},{"type":"other","text":"b"}]})"
      << "\n"
      // A text cut inside an emoji (a lone surrogate escape) is read with U+FFFD in its place.
      << R"({"type":"reasoning","summary":[{"type":"summary_text","text":"cut \ud83d"}]})"
      << "\n";
  // The cut line was "con" and the appended text begins with "tent", so the result can be read
  // only if the first read didn't consume the half line.
  auto more = read_history(dir.path(), "child", cursor);
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(std::get<event::ToolResult>(more[0].value).output, "done");
  // The entry of type "other" is left out, so "b" doesn't appear.
  EXPECT_EQ(std::get<event::ReasoningDelta>(more[1].value).text, "a\n\n");
  EXPECT_EQ(std::get<event::ReasoningDelta>(more[2].value).text, "cut \xef\xbf\xbd\n\n");
  EXPECT_TRUE(read_history(dir.path(), "child", cursor).empty());
  // A child id that climbs out of the sessions folder reads nothing.
  HistoryCursor escape;
  EXPECT_TRUE(read_history(dir.path() / "proj", "../proj/child", escape).empty());
  EXPECT_TRUE(plain_path_component("child-1"));
  // A backslash is refused on every platform, even where it is an ordinary character in a file
  // name.
  EXPECT_FALSE(plain_path_component("a\\b"));
}

}  // namespace
}  // namespace rovedizi::harness::acp
