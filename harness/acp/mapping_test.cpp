// The pure parts of the ACP adapter: update normalization, tool-call mapping, the catalog and
// option rules, the system-message filter and launch resolution.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "harness/acp/acp_harness.h"
#include "harness/acp/agent_spec.h"
#include "harness/acp/catalog.h"
#include "harness/acp/json_view.h"
#include "harness/acp/normalize.h"
#include "harness/acp/session.h"
#include "harness/acp/subagent.h"
#include "harness/acp/system_message.h"
#include "harness/jsonrpc/peer.h"
#include "harness/testing/event_texts.h"
#include "harness/testing/picked_lines.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::acp {
namespace {

namespace json = boost::json;

// Both calls throw, on malformed JSON or on a value that is not an object, so a mistyped fixture
// ends its test instead of reading as empty input.
json::object obj(std::string_view text) {
  return json::parse(text).as_object();
}

// Throws when event `i` is missing or is not a tool call. Boost.JSON writes members in insertion
// order, so the strings compared with this also fix the order of the call's members.
std::string call_text(const std::vector<AgentEvent>& events, std::size_t i = 0) {
  const auto& call = std::get<event::ToolCall>(events.at(i).value);
  return json::serialize(call.call.value);
}

using harness::testing::event_texts;

// A chunk the peer reads from its members gives the session what the whole line gives: the
// same session id and kind, and the router's events. Lines the picker cannot read exactly,
// and other updates, are left to the whole read.
TEST(AcpNormalize, PickedChunksGiveWhatTheWholeLineGives) {
  // The flag beside each line says whether the picks read it. Absent, mistyped or empty content
  // still counts as readable, since both readings can agree on it. A repeated key, a fractional
  // number, an `id`, another method or version, a lone surrogate, a cut UTF-8 sequence or text
  // after the closing brace must go to the whole read.
  const harness::testing::PickCase cases[] = {
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}}}})",
       true},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}}}})",
       true},
      // key order, escapes, unicode, extra and nested members
      {R"({"params":{"update":{"content":{"text":"a\"b\\c\u00e9\ud83d\ude00\n","type":"text","annotations":{"audience":["user"]}},"_meta":{"claudeCode":{"parentToolUseId":null}},"sessionUpdate":"agent_message_chunk"},"sessionId":"s1"},"method":"session/update","jsonrpc":"2.0"})",
       true},
      {"{\"method\":\"session/"
       "update\",\"params\":{\"sessionId\":\"s1\",\"update\":{\"sessionUpdate\":\"agent_thought_"
       "chunk\",\"content\":{\"type\":\"text\",\"text\":\"\xE6\x97\xA5\xE6\x9C\xAC\"}}}}",
       true},
      {R"({"method":"session/update","params":{"sessionId":"other","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
       true},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
       true},
      {R"({"method":"session/update","params":{"sessionId":7,"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
       true},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}}}})",
       true},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}}}})",
       true},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":null}}}})",
       true},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":12}}}})",
       true},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":"flat"}}})",
       true},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":[{"type":"text","text":"x"}]}}})",
       true},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk"}}})",
       true},
      // left to the whole read
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read","kind":"read"}}})",
       false},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"1","text":"2"}}}})",
       false},
      {R"({"method":"session/update","params":{"sessionId":"s1","sessionId":"s2","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
       false},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"},"_meta":{"cost":0.5}}}})",
       false},
      {R"({"method":"session/update","id":4,"params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
       false},
      {R"({"jsonrpc":"1.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
       false},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":"flat"}})", false},
      {R"({"method":"session/update","params":[1]})", false},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":null}}})",
       false},
      {R"({"method":"session/prompt","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk"}}})",
       false},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\udc00"}}}})",
       false},
      {"{\"method\":\"session/"
       "update\",\"params\":{\"sessionId\":\"s1\",\"update\":{\"sessionUpdate\":\"agent_message_"
       "chunk\",\"content\":{\"type\":\"text\",\"text\":\"\xC3\"}}}}",
       false},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}} [])",
       false},
  };
  const jsonrpc::PeerPicks picks(chunk_picks());
  // One `picks` serves every line, so a line that fails to read must not disturb the next one.
  for (const auto& c : cases) {
    auto both = harness::testing::read_both_ways(picks, c);
    // Without a pair of readings there is nothing to compare, and the checks below would have no
    // picked message to look at.
    if (!both) continue;
    auto* picked = &both->message;
    const json::value& params = both->whole.at("params");
    auto kind = string_if_present(object_at(object_at(params), "update"), "sessionUpdate");
    // `pick` is an index into what chunk_picks() returned: 0 stands for message chunks and any
    // other value is taken as a thought chunk. Reordering that list changes the meaning of the
    // index.
    EXPECT_EQ(kind, picked->pick == 0 ? "agent_message_chunk" : "agent_thought_chunk") << c.line;
    // A fresh tracker for each line keeps what one line routed from affecting the next.
    SubagentTracker router(false);
    auto routed = router.route(picked->method, params, "s1");
    // A plain chunk neither starts nor ends the following of a subagent. picked_chunk is compared
    // by its session id and events alone, so these two lists have to be empty for the two ways to
    // be equal.
    EXPECT_TRUE(routed.follows.empty() && routed.finishes.empty());
    auto chunk = picked_chunk(*picked, "s1");
    // A missing `sessionId` and the number 7 both read as none on the whole line, so the picked
    // chunk must report none for them too.
    EXPECT_EQ(chunk.session_id, string_if_present(object_at(params), "sessionId")) << c.line;
    // The line for session "other" is covered as well: both ways are given "s1" as the current
    // session and must treat the foreign id alike.
    EXPECT_EQ(event_texts(chunk.events), event_texts(routed.events)) << c.line;
  }
}

// Checks which events an update gives and in what order, by type name alone; the contents of the
// events are checked in the tests that follow.
TEST(AcpNormalize, UpdatesBecomeEvents) {
  struct Case {
    const char* update;
    std::vector<std::string> types;
  };
  // Two spaces are still a text delta, while an empty text gives nothing. A call that arrives
  // already completed gives its call and its result together. For a tool_call_update, the mere
  // presence of `title`, even null, or a diff with a path gives a new call, but a diff with an
  // empty path does not. Unknown kinds, a numeric kind and a value that is not an object give no
  // events rather than an error.
  std::vector<Case> cases = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"  "}})",
       {"textDelta"}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})", {}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})", {}},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})",
       {"reasoningDelta"}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"a","kind":"execute","status":"completed"})",
       {"toolCall", "toolResult"}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"a","kind":"execute","status":"pending"})",
       {"toolCall"}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"failed"})",
       {"toolResult"}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"in_progress"})", {}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"a","title":null})", {"toolCall"}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"a","content":[{"type":"diff","path":"f","newText":"x"}]})",
       {"toolCall"}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"a","content":[{"type":"diff","path":"","newText":"x"}]})",
       {}},
      {R"({"sessionUpdate":"plan"})", {"toolCall", "toolResult"}},
      {R"({"sessionUpdate":"usage_update","max":0,"size":200000})", {}},
      {R"({"sessionUpdate":"usage_update","used":5.5})", {}},
      {R"({"sessionUpdate":"available_commands_update"})", {"availableCommands"}},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})", {}},
      {R"({"sessionUpdate":"something_new"})", {}},
      {R"({"sessionUpdate":7})", {}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    auto events = normalize_session_update(json::parse(c.update));
    std::vector<std::string> types;
    // type() names the variant the event holds, so one list of strings can describe a mix of event
    // types.
    for (const auto& e : events) types.emplace_back(e.type());
    EXPECT_EQ(types, c.types) << c.update;
  }
}

TEST(AcpNormalize, UsagePlanAndCommands) {
  auto usage = normalize_session_update(
      json::parse(R"({"sessionUpdate":"usage_update","used":1200,"size":200000})"));
  // Stops the test here when the count is wrong, because indexing an empty vector on the next line
  // would be undefined.
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(std::get<event::ContextUsage>(usage[0].value), (event::ContextUsage{1200, 200000}));
  // A count of 0 is a real reading and must not be taken for a missing one. Without `size` the
  // window stays unknown instead of becoming 0.
  auto zero = normalize_session_update(json::parse(R"({"sessionUpdate":"usage_update","used":0})"));
  EXPECT_EQ(std::get<event::ContextUsage>(zero.at(0).value),
            (event::ContextUsage{0, std::nullopt}));

  // The three entry states fold into `done` plus an optional `status`: completed gives done true,
  // in_progress gives done false with "inProgress", and pending gives done false with no status
  // member.
  auto plan = normalize_session_update(json::parse(
      R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"completed"},{"content":"b","status":"in_progress"},{"content":"c","status":"pending"}]})"));
  EXPECT_EQ(
      call_text(plan),
      R"({"kind":"todo","items":[{"text":"a","done":true},{"text":"b","status":"inProgress","done":false},{"text":"c","done":false}]})");
  // The update carries no tool call id of its own, so the event has this constant one.
  EXPECT_EQ(std::get<event::ToolCall>(plan[0].value).id, "acp-plan");

  // The second command has an empty name and is dropped, which leaves one entry. The hint is
  // lifted out of the nested `input` object.
  auto commands = normalize_session_update(json::parse(
      R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"review","description":"R","input":{"hint":"file"}},{"name":""}]})"));
  auto list = std::get<event::AvailableCommands>(commands.at(0).value).commands;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (SlashCommand{"review", "R", "file"}));
}

// Each case is a bare tool-call object without its update envelope, as map_tool_call reads only
// the fields of the call itself.
TEST(AcpToolCalls, KindsMapToTypedCalls) {
  struct Case {
    const char* update;
    const char* call;
  };
  // Raw input comes before other sources: an empty `path` there falls through to the first
  // location, and generic titles such as "Terminal" or "Read File" are not taken for a command or
  // a path. A title wrapped in backticks loses them and its escaped backticks are unescaped, but
  // the backslash before `n` stays. A diff with `oldText` is an edit and one without it a write.
  // `searchTerm` wins over `pattern` and makes a search a web search.
  std::vector<Case> cases = {
      {R"({"kind":"execute","rawInput":{"command":"ls -la"}})",
       R"({"kind":"exec","command":"ls -la"})"},
      {R"({"kind":"execute","title":" `echo \\`hi\\` \\n` "})",
       R"({"kind":"exec","command":"echo `hi` \\n"})"},
      {R"({"kind":"execute","title":"Terminal"})", R"({"kind":"exec","command":""})"},
      {R"({"kind":"execute","title":" make test "})", R"({"kind":"exec","command":"make test"})"},
      {R"({"kind":"read","rawInput":{"file_path":"a.txt"}})",
       R"({"kind":"readFile","path":"a.txt"})"},
      {R"({"kind":"read","rawInput":{"path":""},"locations":[{"path":"/l"}]})",
       R"({"kind":"readFile","path":"/l"})"},
      {R"({"kind":"read","title":"Read File"})", R"({"kind":"readFile","path":""})"},
      {R"({"kind":"edit","content":[{"type":"diff","path":"f","oldText":"a","newText":"b"}]})",
       R"({"kind":"editFile","path":"f"})"},
      {R"({"kind":"edit","content":[{"type":"diff","path":"f","newText":"b"}]})",
       R"({"kind":"writeFile","path":"f"})"},
      {R"({"kind":"delete","locations":[{"path":"gone"}]})",
       R"({"kind":"applyPatch","path":"gone"})"},
      {R"({"kind":"move"})", R"({"kind":"applyPatch"})"},
      {R"({"kind":"search","rawInput":{"searchTerm":"q","pattern":"p"}})",
       R"({"kind":"webSearch","query":"q"})"},
      {R"({"kind":"search","rawInput":{"globPattern":"*.h","path":"src"}})",
       R"({"kind":"search","pattern":"*.h","path":"src"})"},
      {R"({"kind":"fetch","rawInput":{"url":"http://x"}})",
       R"({"kind":"webFetch","url":"http://x"})"},
      {R"({"kind":"fetch","rawInput":{"query":"news"}})", R"({"kind":"webSearch","query":"news"})"},
      {R"({"kind":"other","rawInput":{"subagent_type":"x","prompt":"p","description":"d"}})",
       R"({"kind":"unknown","name":"Agent: d","input":{"subagent_type":"x","prompt":"p","description":"d"}})"},
      {R"({"kind":"other","title":"Subagent task","rawInput":{"_toolName":"task","description":"Subagent task"}})",
       R"({"kind":"unknown","name":"Subagent task","input":{"_toolName":"task","description":"Subagent task"}})"},
      {R"({})", R"({"kind":"unknown","name":"other"})"},
  };
  for (const auto& c : cases) {
    // The whole serialized call is compared, so an extra, missing or reordered member fails the
    // case too.
    EXPECT_EQ(json::serialize(normalize::map_tool_call(obj(c.update))), c.call) << c.update;
  }
}

TEST(AcpToolCalls, ResultsAndTruncation) {
  // Two text blocks become one output with a newline between them and none at the end.
  auto joined = normalize::tool_result(
      obj(R"({"status":"completed","content":[{"type":"content","content":{"type":"text","text":"a"}},{"type":"content","content":{"type":"text","text":"b"}}]})"),
      "x");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->output, "a\nb");
  // A failed call without content still gives a result, since the failure itself has to be
  // reported. Its output stays absent rather than becoming an empty string.
  auto failed = normalize::tool_result(obj(R"({"status":"failed"})"), "x");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->is_error);
  EXPECT_FALSE(failed->output);
  // The first diff has an empty path and the second is complete, yet the answer is none: a diff
  // without a path is not skipped in favour of a later one.
  auto hidden = normalize::diff_content(obj(
      R"({"content":[{"type":"diff","path":"","newText":"a"},{"type":"diff","path":"f","newText":"b"}]})"));
  EXPECT_FALSE(hidden);

  // A text of exactly the limit is returned whole and gets no marker; cutting starts one byte
  // later.
  std::string exact(16384, 'a');
  EXPECT_EQ(normalize::truncate_text(exact, 16384), exact);
  // "é" straddles the limit: the cut goes before it.
  std::string text(16383, 'a');
  text += "\xC3\xA9tail";
  // Keeping 16384 bytes would end on the first of the two bytes of "é" and leave invalid UTF-8, so
  // 16383 bytes are kept. The marker is added after the cut and does not count against the limit,
  // so the result is longer than 16384 bytes.
  auto cut = normalize::truncate_text(text, 16384);
  EXPECT_EQ(cut, std::string(16383, 'a') + "\n\u2026 [truncated]");
}

TEST(AcpSystemMessages, FilterTakesOutLabelledMessages) {
  // Only the labelled span goes. The spaces on either side of it both stay, which is why the
  // result has two in a row.
  SystemTextFilter whole;
  EXPECT_EQ(whole.step("Hi <SYSTEM_MESSAGE>[Message]secret</SYSTEM_MESSAGE> bye"), "Hi  bye");

  // The opening tag and its label arrive over three steps. Text that could still become the
  // opening is held back: "<SYSTEM_" is withheld first, the second step gives nothing, and the
  // third completes the label, drops the message and releases what follows it.
  SystemTextFilter split;
  EXPECT_EQ(split.step("Hi <SYSTEM_"), "Hi ");
  EXPECT_EQ(split.step("MESSAGE>[Mess"), "");
  EXPECT_EQ(split.step("age]x</SYSTEM_MESSAGE> bye"), " bye");

  // The tag alone is not enough. The "w" after it rules out the "[Message]" label, so the held
  // text comes out in the same step without waiting for a flush.
  SystemTextFilter plain;
  EXPECT_EQ(plain.step("<SYSTEM_MESSAGE>word"), "<SYSTEM_MESSAGE>word");

  // Once the label has been seen the text counts as a system message, so a missing closing tag
  // loses the rest and the flush gives nothing back.
  SystemTextFilter unterminated;
  EXPECT_EQ(unterminated.step("a<SYSTEM_MESSAGE>[Message]never closed"), "a");
  EXPECT_EQ(unterminated.flush(), "");
  // Here the label was never reached, so the held prefix is ordinary text and the flush must
  // return it, or the end of an answer would be lost.
  SystemTextFilter partial;
  EXPECT_EQ(partial.step("a<SYS"), "a");
  EXPECT_EQ(partial.flush(), "<SYS");

  // Held text comes out before a Done, reasoning first.
  SystemMessageFilter filter;
  // Reasoning and text are held separately. Each push gives one event for the part before "<", and
  // the two held "<SYS" pieces must not join or replace each other.
  EXPECT_TRUE(filter.push(AgentEvent{event::ReasoningDelta{"r<SYS"}}).size() == 1);
  EXPECT_TRUE(filter.push(AgentEvent{event::TextDelta{"t<SYS"}}).size() == 1);
  auto out = filter.push(AgentEvent{event::Done{}});
  // Three events are needed before out[0] to out[2] can be read: both held pieces and then the
  // Done, which must stay last so that no text follows the end of a turn.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<event::ReasoningDelta>(out[0].value).text, "<SYS");
  EXPECT_EQ(std::get<event::TextDelta>(out[1].value).text, "<SYS");
  EXPECT_TRUE(std::holds_alternative<event::Done>(out[2].value));
}

// Shared by the catalog test and the option test, so a change here affects both. It mixes cases on
// purpose: sonnet with and without a "[1m]" variant, opus with that variant only, effort words in
// several spellings plus an unknown one, a boolean switch and a select with one choice.
const char* kModelSelect = R"j({"configOptions":[
  {"id":"mode","type":"select","category":"mode","currentValue":"default",
   "options":[{"value":"default"},{"value":"acceptEdits"},{"value":"bypassPermissions"}]},
  {"id":"model","type":"select","category":"model","currentValue":"default",
   "options":[{"value":"default","name":"Default"},{"value":"sonnet","name":"Sonnet"},
              {"value":"sonnet[1m]","name":"Sonnet (1M context)"},{"value":"opus[1m]","name":"Opus (1M context)"},
              {"value":"haiku","name":"Haiku"}]},
  {"id":"effort","type":"select","category":"thought_level",
   "options":[{"value":"low"},{"value":"High"},{"value":"x-high"},{"value":"weird"}]},
  {"id":"fastMode","name":"Fast","type":"boolean","currentValue":true},
  {"id":"one","type":"select","options":[{"value":"only"}]}]})j";

TEST(AcpCatalog, ModelSelectBecomesModels) {
  auto models = catalog_from_session(obj(kModelSelect), {});
  // Five choices give three models. "default" is left out because real models are listed, and
  // "sonnet[1m]" folds into sonnet as a context window choice.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].id, "sonnet");
  EXPECT_EQ(models[1].id, "opus");
  // The label loses its "(1M context)" suffix just as the id loses "[1m]", since the window is now
  // an option of the model.
  EXPECT_EQ(models[1].label, "Opus");
  EXPECT_EQ(models[2].id, "haiku");
  using R = ReasoningEffort;
  // Effort words are matched without regard to case or the hyphen, so "High" and "x-high" become
  // levels, while "weird" matches none and is left out.
  EXPECT_EQ(models[0].reasoning_levels, (std::vector<R>{R::Low, R::High, R::Xhigh}));
  // The fast switch is offered (defaulting on); the one-choice select is not.
  auto sonnet = json::serialize(models[0].options);
  EXPECT_NE(sonnet.find(R"("id":"fastMode")"), std::string::npos);
  EXPECT_NE(sonnet.find(R"("defaultChoice":"on")"), std::string::npos);
  EXPECT_EQ(sonnet.find(R"("id":"one")"), std::string::npos);
  EXPECT_NE(sonnet.find(R"("id":"contextWindow","label":"Context Window")"), std::string::npos);
  // Sonnet has a plain variant, so its window defaults to 200k. Opus exists only as "opus[1m]", so
  // its default is 1m.
  EXPECT_NE(sonnet.find(R"("defaultChoice":"200k")"), std::string::npos);
  EXPECT_NE(json::serialize(models[1].options).find(R"("defaultChoice":"1m")"), std::string::npos);

  // When "default" is the only choice it stays, because dropping it would leave an empty catalog.
  auto only_default = catalog_from_session(
      obj(R"({"configOptions":[{"id":"m","type":"select","category":"model","options":[{"value":"default"}]}]})"),
      {});
  ASSERT_EQ(only_default.size(), 1u);
  EXPECT_EQ(only_default[0].id, "default");

  // A model entry without choices is passed over for a later one that lists them.
  auto second = catalog_from_session(obj(R"({"configOptions":[
      {"id":"a","type":"select","category":"model"},
      {"id":"b","type":"select","category":"model","options":[{"value":"haiku"}]}],
      "models":{"availableModels":[{"modelId":"listed"}]}})"),
                                     {});
  // One model also shows that `availableModels` is not added to the result once a select has given
  // choices: "listed" does not appear.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, "haiku");
}

TEST(AcpCatalog, AliasesAndOptionValues) {
  std::vector<std::string> allowed = {"default", "sonnet", "sonnet[1m]"};
  // The full model name is matched to the short choice it contains. The last argument prefers the
  // long-context variant, so the same name gives "sonnet" or "sonnet[1m]".
  EXPECT_EQ(normalize_model_alias("claude-sonnet-4-5", allowed, false), "sonnet");
  EXPECT_EQ(normalize_model_alias("claude-sonnet-4-5", allowed, true), "sonnet[1m]");
  // A name that fits no choice gives none; it does not fall back to "default".
  EXPECT_EQ(normalize_model_alias("gemini-3-pro", allowed, false), std::nullopt);

  auto setup = obj(kModelSelect);
  // Writes each resulting setting as `id=value`, in order, so that one list comparison covers
  // which settings are sent, their values and their sequence.
  auto calls = [&](bool auto_approve, const char* options) {
    std::vector<std::string> out;
    // The effort words are tried in order of preference: "xhigh" is not offered, "x-high" is, so
    // it wins although "High" would match the third word. The model "opus" resolves to "opus[1m]",
    // the only opus on offer.
    for (const auto& [id, value] :
         map_config_options(setup, "opus", {"xhigh", "x-high", "high"}, obj(options), auto_approve))
      out.push_back(id + "=" + json::serialize(value));
    return out;
  };
  // Only a chat that approves automatically switches the agent to its bypass mode.
  EXPECT_EQ(calls(true, "{}"), (std::vector<std::string>{R"(mode={"value":"bypassPermissions"})",
                                                         R"(model={"value":"opus[1m]"})",
                                                         R"(effort={"value":"x-high"})"}));
  EXPECT_EQ(calls(false, "{}"), (std::vector<std::string>{R"(model={"value":"opus[1m]"})",
                                                          R"(effort={"value":"x-high"})"}));
  // A bypass mode named in the model options needs the chat's own automatic approval too.
  EXPECT_EQ(
      calls(false, R"({"mode":"bypassPermissions"})"),
      (std::vector<std::string>{R"(model={"value":"opus[1m]"})", R"(effort={"value":"x-high"})"}));
  EXPECT_EQ(
      calls(true, R"({"mode":"bypassPermissions"})"),
      (std::vector<std::string>{R"(mode={"value":"bypassPermissions"})",
                                R"(model={"value":"opus[1m]"})", R"(effort={"value":"x-high"})"}));
  // A mode other than the bypass one needs no automatic approval. The option key `fast_mode`
  // reaches the setting with the id `fastMode`, "yes" gives false, and a boolean setting carries
  // its type next to the value, unlike a select.
  EXPECT_EQ(calls(false, R"({"mode":"acceptEdits","fast_mode":"yes"})"),
            (std::vector<std::string>{
                R"(mode={"value":"acceptEdits"})", R"(model={"value":"opus[1m]"})",
                R"(effort={"value":"x-high"})", R"(fastMode={"type":"boolean","value":false})"}));
}

TEST(AcpAgents, LaunchResolution) {
  // The login shell's PATH plays no part here and its capture costs seconds.
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  harness::testing::TempDir dir;
  auto program = dir.path() / "grok";
  std::ofstream(program) << "#!/bin/sh\n";
  // The stream creates the file without an execute permission, and a program has to be executable
  // to be found as one.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // Captures the map by copy, so the lookup outlives the temporary it is built from. A name not in
  // the map reads as unset, which keeps the variables of the real environment out of the lookup.
  auto env_of = [](std::map<std::string, std::string> vars) -> util::EnvLookup {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
  };
  auto spec = grok_spec();
  auto missing = (dir.path() / "nope").string();
  // PATH leads to a working grok, yet the override that names nothing must still fail: falling
  // back would silently run a different program from the one asked for.
  auto resolved = resolve_agent_command(
      spec, std::nullopt, env_of({{"GROK_EXECUTABLE", missing}, {"PATH", dir.path().string()}}));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().to_string(),
            "harness binary not found: " + missing + " does not exist");
  EXPECT_FALSE(is_agent_installed(spec, std::nullopt, env_of({{"GROK_EXECUTABLE", missing}})));
  auto named =
      resolve_agent_command(spec, std::nullopt, env_of({{"GROK_EXECUTABLE", program.string()}}));
  ASSERT_TRUE(named);
  // Throws if the command is of another kind, so this line also checks that an override resolves
  // to a directly run program.
  const auto& cli = std::get<CliCommand>(*named);
  EXPECT_EQ(cli.program, program);
  EXPECT_EQ(cli.args,
            (std::vector<std::string>{"--no-auto-update", "agent", "--no-leader", "stdio"}));
  EXPECT_TRUE(
      is_agent_installed(spec, std::nullopt, env_of({{"GROK_EXECUTABLE", program.string()}})));

  // An empty override counts as unset, so the search decides and its outcome depends on the
  // machine. Only the failure has a fixed text to compare, which is why success is not checked.
  auto hermes =
      resolve_agent_command(hermes_spec(), std::nullopt, env_of({{"HERMES_EXECUTABLE", ""}}));
  if (!hermes) {
    EXPECT_EQ(hermes.error().to_string(),
              "harness binary not found: " + hermes_spec().install_hint);
  }

  // Words are listed by preference, so the front one is tried first; Devin's list for the minimal
  // level starts with "none".
  EXPECT_EQ(devin_reasoning_option_words(ReasoningEffort::Minimal).front(), "none");
  EXPECT_EQ(reasoning_option_words(ReasoningEffort::Xhigh),
            (std::vector<std::string>{"xhigh", "x-high", "high"}));
}

// The program shown for a kind that runs its own program: an override as given, even one that
// names nothing yet; the search otherwise.
TEST(AcpAgents, ProgramPathTakesTheOverrideAsGiven) {
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  harness::testing::TempDir dir;
  // The search looks in `.local/bin` under HOME, which the cases point at the temporary folder.
  auto program = dir.path() / ".local" / "bin" / "hermes";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto home = dir.path().string();
  const auto missing = dir.path() / "nope";
  struct Case {
    std::optional<std::filesystem::path> explicit_executable;
    std::map<std::string, std::string> vars;
    std::optional<std::filesystem::path> expected;
  };
  // The first two cases name the same absent file, once through the settings and once through the
  // environment, and both must show it unchanged. HOME holds a real program in each case, so a
  // fallback to the search would be noticed.
  const Case cases[] = {
      {missing, {{"HOME", home}}, missing},
      {std::nullopt, {{"HERMES_EXECUTABLE", missing.string()}, {"HOME", home}}, missing},
      // Found by the search (an installed hermes on the PATH may win it).
      {std::nullopt, {{"HERMES_EXECUTABLE", ""}, {"HOME", home}}, program},
  };
  for (const auto& c : cases) {
    // A structured copy is taken per case because the lookup keeps its own map for as long as the
    // harness uses it.
    auto vars = c.vars;
    util::EnvLookup env = [vars](const std::string& name) -> std::optional<std::string> {
      auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
    boost::asio::io_context io;
    AcpSettings settings;
    settings.executable = c.explicit_executable;
    AcpHarness harness(io.get_executor(), hermes_spec(), settings, env);
    auto found = harness.executable_path();
    // `expected` equal to `program` marks the search case, where any program found will do; the
    // override cases need the exact path.
    if (c.expected == program) {
      EXPECT_TRUE(found);
    } else {
      EXPECT_EQ(found, c.expected);
    }
  }
}

// A running session takes the next configuration unless it drops what the current one names.
TEST(AcpAgents, LiveChangesKeepWhatIsNamed) {
  auto config = [](std::optional<std::string> model, std::optional<ReasoningEffort> level,
                   std::vector<std::string> options, std::string cwd) {
    RunConfig c;
    c.model = std::move(model);
    c.reasoning = level;
    // Every option gets the same value, so the cases differ only in which option ids are present.
    for (const auto& id : options) c.model_options[id] = "x";
    c.cwd = std::move(cwd);
    return c;
  };
  struct Case {
    RunConfig current, next;
    bool live;
  };
  // Going from a named model, level or option to none cannot be applied live, while adding one
  // can. The third case changes the model too, but it is the dropped level that decides it. A new
  // working directory needs a new session even when all else is equal.
  const Case cases[] = {
      {config("a", {}, {}, "/w"), config({}, {}, {}, "/w"), false},
      {config({}, {}, {}, "/w"), config("a", {}, {}, "/w"), true},
      {config("a", ReasoningEffort::High, {}, "/w"), config("b", {}, {}, "/w"), false},
      {config({}, {}, {"fast"}, "/w"), config({}, {}, {"fast", "mode"}, "/w"), true},
      {config({}, {}, {"fast", "mode"}, "/w"), config({}, {}, {"fast"}, "/w"), false},
      {config("a", {}, {}, "/w"), config("a", {}, {}, "/v"), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(acp_can_apply_live(cases[i].current, cases[i].next), cases[i].live) << "case " << i;
}

// Only Antigravity's sign-in link on stderr raises the sign-in signal.
TEST(AcpAgents, OnlyAntigravityWatchesStderrForItsSignInLink) {
  boost::asio::io_context io;
  const std::string line = "Open the following link to authenticate the ACP server: https://x";
  for (auto kind : {HarnessKind::Grok, HarnessKind::Antigravity}) {
    // A new signal for each kind, since one raised for Antigravity would otherwise still be raised
    // for a kind checked later.
    auto signal = std::make_shared<DrainedSignal>(io.get_executor());
    auto watch = sign_in_watch(kind, signal);
    // The watch may be an empty function for a kind that has no sign-in link to look for, and
    // calling an empty std::function throws.
    if (watch) watch(line);
    // The io_context is never run, so the signal has to be raised within the call to the watch
    // itself.
    EXPECT_EQ(signal->raised(), kind == HarnessKind::Antigravity) << HarnessKind(kind).wire_name();
  }
}

// A prompt's answer gives its token counts in "usage", or in "_meta" when it has no "usage";
// a count is an unsigned integer under its camel-case name, else its snake-case one.
TEST(AcpAgents, PromptAnswerUsage) {
  struct Case {
    const char* answer;
    std::optional<event::Usage> usage;
  };
  // One readable count is enough and the other becomes 0; with none there is no usage at all, as
  // for -1 and the string "5". A `usage` member that is present but null still keeps `_meta` from
  // being read. The camel-case count wins when both spellings are given, so 7 is taken and not 9.
  const Case cases[] = {
      {R"({"usage":{"inputTokens":11,"outputTokens":5}})", event::Usage{11, 5}},
      {R"({"usage":{"input_tokens":3,"output_tokens":4}})", event::Usage{3, 4}},
      {R"({"usage":{"inputTokens":7,"input_tokens":9}})", event::Usage{7, 0}},
      {R"({"_meta":{"outputTokens":8}})", event::Usage{0, 8}},
      {R"({"usage":{"inputTokens":1},"_meta":{"outputTokens":8}})", event::Usage{1, 0}},
      {R"({"usage":null,"_meta":{"inputTokens":2,"outputTokens":8}})", std::nullopt},
      {R"({"usage":{"inputTokens":-1,"outputTokens":"5"}})", std::nullopt},
      {R"({"stopReason":"end_turn"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prompt_usage(json::parse(c.answer).as_object()), c.usage) << c.answer;
  }
}

TEST(AcpAgents, StallSetting) {
  // Answers every name with the same value, so the test does not depend on the name of the
  // variable. The captured pointer is to a string literal, which stays valid.
  auto env_of = [](const char* value) -> util::EnvLookup {
    return [value](const std::string&) -> std::optional<std::string> { return std::string(value); };
  };
  auto grok = grok_spec();
  // Zero turns the limit off instead of meaning an immediate stall.
  EXPECT_EQ(prompt_stall(grok, env_of("0")), std::nullopt);
  EXPECT_EQ(prompt_stall(grok, env_of("+2500")), std::chrono::milliseconds(2500));
  // The whole text must be a number: "12a" is not read as 12, and a negative value is refused too.
  // Both fall back to the 30 second default of this agent.
  EXPECT_EQ(prompt_stall(grok, env_of("12a")), std::chrono::milliseconds(30000));
  EXPECT_EQ(prompt_stall(grok, env_of("-5")), std::chrono::milliseconds(30000));
  // The default belongs to the agent: an empty value leaves hermes without a limit.
  EXPECT_EQ(prompt_stall(hermes_spec(), env_of("")), std::nullopt);
}

// Quiet: more than two whole seconds without wire activity, or no activity past the 500 ms
// after the last turn end.
TEST(AcpAgents, QuietAgent) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds since_activity;
    std::optional<milliseconds> turn_end_before_activity;
    bool quiet;
  };
  // Elapsed time is cut to whole seconds, so 2999 ms counts as 2 and is not yet quiet, while 3000
  // ms counts as 3. The second column is how long before the last activity the turn ended, and a
  // negative value puts the end after it. Activity 500 ms after the end still belongs to that
  // turn; at 501 ms it is new work.
  const Case cases[] = {
      {milliseconds(1000), std::nullopt, false},
      {milliseconds(2500), std::nullopt, false},
      {milliseconds(2999), std::nullopt, false},
      {milliseconds(3000), std::nullopt, true},
      {milliseconds(100), milliseconds(-200), true},
      {milliseconds(100), milliseconds(500), true},
      {milliseconds(100), milliseconds(501), false},
      {milliseconds(2500), milliseconds(1000), false},
  };
  // A single fixed time is passed in, so the limits can be tested to the millisecond without
  // sleeping.
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    const auto activity = now - c.since_activity;
    std::optional<std::chrono::steady_clock::time_point> turn_end;
    // Subtracting -200 ms places the turn end 200 ms after the activity. Without a value the end
    // stays unset, which stands for a session where no turn has ended.
    if (c.turn_end_before_activity) turn_end = activity - *c.turn_end_before_activity;
    EXPECT_EQ(agent_quiet(now, activity, turn_end), c.quiet)
        << c.since_activity.count() << " ms since the last activity";
  }
}

}  // namespace
}  // namespace rovedizi::harness::acp
