// The Pi adapter's pure parts on hand-made input: stdout framing and the surrogate repair,
// responses, the version floor and command line, event folding, slash commands, extension
// question answers, thinking levels and live changes, and skill commands.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "harness/pi/commands.h"
#include "harness/pi/models.h"
#include "harness/pi/normalize.h"
#include "harness/pi/pi_harness.h"
#include "harness/pi/rpc.h"
#include "harness/pi/ui.h"
#include "harness/testing/event_texts.h"
#include "util/json_pick.h"
#include "util/json_write.h"

namespace rovedizi::harness::pi {
namespace {

namespace json = boost::json;

using harness::testing::event_texts;

// A `message_update` line is handed over cut down to what is read of it, and the fold takes
// from it what it takes from the whole line, line after line (the streamed texts accumulate);
// what the cut read cannot show exactly comes whole, as before.
TEST(PiFrames, StreamedDeltasCutDownFoldAsTheWholeLine) {
  // `cut` says whether json_pick_tree is expected to return a value for the line. The rows after
  // `// whole` expect none: a fractional index, a repeated `delta` key, an array in place of the
  // event object, an escaped lone surrogate, and two other event types.
  struct Case {
    const char* line;
    bool cut;
  };
  // Odd but exactly representable input still counts as cut: the largest unsigned 64-bit index, a
  // negative one, a numeric or null delta, a string in place of the event object, keys in another
  // order, and a line that ends in a carriage return.
  const Case cases[] = {
      {R"({"type":"message_update","message":{"role":"assistant","content":[{"type":"text","text":"Hel"}],"usage":{"input":3,"cost":{"total":0.25}}},"assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"lo","partial":{"role":"assistant","content":[{"type":"text","text":"Hello"}]}}})",
       true},
      {R"({"assistantMessageEvent":{"delta":"\"q\" \u00e9\ud83d\ude00\n","contentIndex":1,"type":"thinking_delta"},"type":"message_update"})",
       true},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":18446744073709551615,"delta":"far"}})",
       true},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":-2,"delta":"negative"}})",
       true},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":7}})",
       true},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_delta","contentIndex":2,"delta":"{\"a\""}})",
       true},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":null}})",
       true},
      {R"({"type":"message_update","assistantMessageEvent":"flat"})", true},
      {R"({"type":"message_update"})", true},
      {"{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"text_delta\","
       "\"contentIndex\":0,\"delta\":\"\xE6\x97\xA5\"}}\r",
       true},
      // whole
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0.5,"delta":"x"}})",
       false},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"1","delta":"2"}})",
       false},
      {R"({"type":"message_update","assistantMessageEvent":[{"type":"text_delta","delta":"x"}]})",
       false},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"\udc00"}})",
       false},
      {R"({"type":"message_start","message":{"role":"assistant","content":[]}})", false},
      {R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"Hello"}]}})",
       false},
  };
  // The splitter and both states live across all rows on purpose. Text streamed by earlier rows is
  // still held when the later message events arrive, so a row that folds differently can also show
  // up further down. Reordering rows changes what the later ones test.
  FrameSplitter splitter;
  NormalizerState from_cut;
  NormalizerState from_whole;
  for (const auto& c : cases) {
    std::string line = c.line;
    // A frame comes out only once its line feed has been read; without this byte `frames` would
    // stay empty and the size check would end the test.
    line += '\n';
    std::vector<json::value> frames;
    splitter.feed(line, frames);
    ASSERT_EQ(frames.size(), 1u) << c.line;
    const json::value& frame = frames[0];
    // The cut read gets the raw line, before any surrogate repair, with its line feed still on.
    auto cut = util::json_pick_tree(line, message_update_shape());
    EXPECT_EQ(cut.has_value(), c.cut) << c.line;
    if (cut) {
      // Equality with the cut tree shows that the splitter handed over the reduced value and not
      // the full parse, which for the first row would also hold `message` and `partial`.
      EXPECT_EQ(frame, *cut) << c.line;
    }
    bool repaired = false;
    json::value whole = json::parse(repair_lone_surrogates(line, repaired));
    EXPECT_EQ(frame.as_object().at("type"), whole.as_object().at("type"));
    // Each side folds into its own state, so neither can cover for text that the other one missed.
    EXPECT_EQ(event_texts(normalize_event(from_cut, frame)),
              event_texts(normalize_event(from_whole, whole)))
        << c.line;
  }
  // Comparing the accumulated texts as well catches a difference that none of the emitted events
  // showed.
  EXPECT_EQ(from_cut.streamed_text, from_whole.streamed_text);
  EXPECT_EQ(from_cut.streamed_thinking, from_whole.streamed_thinking);
}

// Feeds the reads in order to one splitter and gathers every frame into one list, so a line may
// span several reads and the result does not show where the reads ended. `cap` is the longest
// accepted line in bytes, its line feed included.
std::vector<std::string> frames_of(const std::vector<std::string>& reads, std::size_t cap) {
  FrameSplitter splitter(cap);
  std::vector<json::value> found;
  for (const auto& r : reads) splitter.feed(r, found);
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(util::json_compact(f));
  return out;
}

TEST(PiFraming, SplitsJoinsSkipsAndDropsLines) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::size_t cap;
    std::vector<std::string> frames;
  };
  const std::string ten = "{\"a\":123}\n";  // exactly 10 bytes with its line feed
  // In the over-cap row the first read holds 9 bytes, still under 10, and the second brings the
  // line to 12. The whole line is dropped, its tail is not taken for a new line, and the 8-byte
  // line after it comes through. Unparseable and invalid UTF-8 lines likewise cost only
  // themselves.
  const Case cases[] = {
      {"two in one read", {"{\"a\":1}\n{\"b\":2}\n"}, 64, {R"({"a":1})", R"({"b":2})"}},
      {"one split in many", {"{\"a\"", ":", "1}", "\n"}, 64, {R"({"a":1})"}},
      {"blank lines", {"\n   \r\n\t\n{\"a\":1}\n"}, 64, {R"({"a":1})"}},
      {"vertical tab is unparseable", {"\v\n{\"a\":1}\n"}, 64, {R"({"a":1})"}},
      {"line at the cap", {ten}, 10, {R"({"a":123})"}},
      {"line over the cap, rest skipped", {"{\"a\":1234", "5}\n{\"b\":2}\n"}, 10, {R"({"b":2})"}},
      {"partial last line", {"{\"a\":1}\n{\"b\""}, 64, {R"({"a":1})"}},
      {"invalid UTF-8", {"{\"a\":\"\xff\"}\n{\"b\":2}\n"}, 64, {R"({"b":2})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frames_of(c.reads, c.cap), c.frames);
  }
}

TEST(PiFraming, LoneSurrogatesBecomeReplacementCharacters) {
  // One flag serves all three calls, so the checks also prove that each call writes it both ways:
  // the second has to turn the earlier true back to false.
  bool changed = false;
  EXPECT_EQ(repair_lone_surrogates(R"({"t":"a\ud83d"})", changed), R"({"t":"a\ufffd"})");
  EXPECT_TRUE(changed);
  // A high surrogate followed at once by a low one is a valid pair and keeps its escaped spelling.
  EXPECT_EQ(repair_lone_surrogates(R"({"t":"\ud83d\ude00"})", changed), R"({"t":"\ud83d\ude00"})");
  EXPECT_FALSE(changed);
  EXPECT_EQ(repair_lone_surrogates(R"({"t":"\uDC00\\u"})", changed), R"({"t":"\ufffd\\u"})");
  EXPECT_TRUE(changed);
  // The same repair runs inside the splitter: the line is kept, and the replacement character
  // decodes to the three bytes EF BF BD.
  auto frames = frames_of({"{\"t\":\"x\\ud83d\"}\n"}, 64);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(json::parse(frames[0]).at("t").as_string(), "x\xEF\xBF\xBD");
}

TEST(PiResponses, SuccessGivesDataAndFailureGivesTheCommandAndError) {
  // A success without `data` is still a success and gives a JSON null, so callers have to accept
  // null as an answer.
  auto ok = parse_response(json::parse(R"({"type":"response","success":true})").as_object());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_null());
  auto failed = parse_response(
      json::parse(R"({"type":"response","command":"set_model","success":false,"error":"nope"})")
          .as_object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "harness protocol error: Pi set_model: nope");
  // Only the boolean true counts as success; the string "true" is a failure. With neither
  // `command` nor `error` present, the name is empty, which leaves the space before the colon, and
  // the text falls back to "command failed".
  auto odd = parse_response(json::parse(R"({"type":"response","success":"true"})").as_object());
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "harness protocol error: Pi : command failed");
  // The id is added after the existing keys. The comparison is on serialized text, so key order
  // matters here.
  json::object command{{"type", "get_state"}};
  set_command_id(command, "rovedizi-1");
  EXPECT_EQ(util::json_compact(command), R"({"type":"get_state","id":"rovedizi-1"})");
}

TEST(PiProcess, VersionFloorAndCommandLine) {
  // A prerelease of the floor version sorts below the release itself, so 0.85.1-beta.1 is refused
  // while 0.85.1 passes.
  for (const char* refused : {"0.85.0", "0.85.1-beta.1", "0.73.1"}) {
    auto error = check_version(refused);
    ASSERT_TRUE(error) << refused;
    EXPECT_EQ(error->to_string(), std::string("harness protocol error: Pi ") + refused +
                                      " is unsupported; update Pi to 0.85.1 or newer");
  }
  for (const char* accepted : {"0.85.1", "0.86.0", "1.0.0"}) EXPECT_FALSE(check_version(accepted));

  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  ::setenv("CLAUDECODE", "1", 1);
  // Both the settings and the run's environment name an agent directory below, so the later check
  // shows which one wins: the run's.
  PiSettings settings;
  settings.agent_dir = "/agent/configured";
  SpawnRequest request;
  request.args = {"--session", "/s.jsonl"};
  request.environment = {{"PI_CODING_AGENT_DIR", "/agent/from-run"}};
  // Without a bridge path the command has no `--extension` and leaves the bridge variable alone.
  // The run's own arguments follow the fixed ones.
  auto plain = pi_command("/bin/pi", settings, request, std::nullopt);
  EXPECT_EQ(plain.args,
            (std::vector<std::string>{"--mode", "rpc", "--no-themes", "--session", "/s.jsonl"}));
  EXPECT_FALSE(plain.env_change("ROVEDIZI_PI_MCP"));
  // env_change answers in two layers: the outer optional says whether the command touches the
  // variable at all, the inner one holds the new value. CLAUDECODE, set in this process above, is
  // touched but given no value.
  ASSERT_TRUE(plain.env_change("CLAUDECODE"));
  EXPECT_FALSE(plain.env_change("CLAUDECODE")->has_value());
  EXPECT_EQ(plain.env_change("PI_CODING_AGENT_DIR")->value(), "/agent/from-run");

  // The same request is reused with a server and a gated tool added, so what differs from the
  // plain command comes from these and from the bridge path.
  request.mcp = McpServerEntry{"rovedizi", "/bin/mcp", {"--x"}, {{"K", "v"}}};
  request.gated_tools = {"bash"};
  // A run's entries never replace the bridge's description or its gate.
  request.environment["ROVEDIZI_PI_MCP"] = "{}";
  request.environment["ROVEDIZI_PI_GATE"] = "[]";
  auto bridged = pi_command("/bin/pi", settings, request, "/tmp/x/rovedizi-mcp.mjs");
  // The bridge flag and its path are the last two arguments, after those of the run.
  EXPECT_EQ(bridged.args.back(), "/tmp/x/rovedizi-mcp.mjs");
  EXPECT_EQ(bridged.args[bridged.args.size() - 2], "--extension");
  // The server entry travels as one JSON text in the order name, command, args, env, and the gate
  // as a JSON array. Both must match to the byte here, although the run's environment tried to set
  // them to `{}` and `[]`.
  EXPECT_EQ(bridged.env_change("ROVEDIZI_PI_MCP")->value(),
            R"({"name":"rovedizi","command":"/bin/mcp","args":["--x"],"env":{"K":"v"}})");
  EXPECT_EQ(bridged.env_change("ROVEDIZI_PI_GATE")->value(), R"(["bash"])");
  EXPECT_TRUE(bridge_script().starts_with(
      "// Per-run Rovedizi delegation bridge. No global settings or packages are modified.\n"));
}

// The stricter the sandbox, the more tools are gated: read-only gates shell and file changes,
// workspace-write only the shell, full access none.
TEST(PiProcess, ChatsThatAskFirstGateTheirTools) {
  RunConfig c;
  c.sandbox = SandboxMode::ReadOnly;
  EXPECT_EQ(gated_tools(c), (std::vector<std::string>{"bash", "write", "edit"}));
  c.sandbox = SandboxMode::WorkspaceWrite;
  EXPECT_EQ(gated_tools(c), (std::vector<std::string>{"bash"}));
  // The sandbox is still WorkspaceWrite at this point, so the empty list is due to the bypass
  // alone. It is switched off again below so that full access is tested by itself.
  c.bypass_permissions = true;
  EXPECT_TRUE(gated_tools(c).empty());
  c.bypass_permissions = false;
  c.sandbox = SandboxMode::DangerFullAccess;
  EXPECT_TRUE(gated_tools(c).empty());
}

// Runs the events in order through normalize_event and flattens what each yields into one list of
// JSON texts. The state belongs to the caller and survives the call, so a later call continues the
// same conversation.
std::vector<std::string> fold(NormalizerState& state, const std::vector<const char*>& events) {
  std::vector<std::string> out;
  for (const char* e : events) {
    for (const auto& a : normalize_event(state, json::parse(e))) out.push_back(a.to_json());
  }
  return out;
}

TEST(PiNormalize, TextThinkingAndTheFinalContentAreReconciled) {
  NormalizerState state;
  // The window size is put in by hand, as none of these events carries it; it comes back as
  // `window` in contextUsage.
  state.context_window = 1000;
  // The streamed "abc" and "de" make "abcde", and the final text starts with that, so only the
  // rest, "fghijk", is sent. The thinking delta had no text, so the final "zz" comes whole. Input
  // tokens are 100 + 20 + 5 = 125, cache reads and writes included, and the context is 125 + 7 =
  // 132.
  auto out = fold(
      state,
      {
          R"({"type":"message_start","message":{"role":"assistant"}})",
          R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"abc"}})",
          R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"de"}})",
          R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","contentIndex":1}})",
          R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop","content":[{"type":"text","text":"abcdefghijk"},{"type":"thinking","thinking":"zz"}],"usage":{"input":100,"cacheRead":20,"cacheWrite":5,"output":7}}})",
      });
  EXPECT_EQ(out, (std::vector<std::string>{
                     R"({"type":"textDelta","text":"abc"})",
                     R"({"type":"textDelta","text":"de"})",
                     R"({"type":"reasoningDelta","text":""})",
                     R"({"type":"textDelta","text":"fghijk"})",
                     R"({"type":"reasoningDelta","text":"zz"})",
                     R"({"type":"usage","inputTokens":125,"outputTokens":7})",
                     R"({"type":"contextUsage","tokens":132,"window":1000})",
                 }));
  // A final text that does not continue the streamed one adds nothing; 12.5 counts as 0.
  out = fold(
      state,
      {
          R"({"type":"message_start","message":{"role":"assistant"}})",
          R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"xy"}})",
          R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","content":[{"type":"text","text":"other"}],"usage":{"input":12.5,"output":1}}})",
      });
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], R"({"type":"usage","inputTokens":0,"outputTokens":1})");
  // The message gives the stop reason `error` but no error text, so the state gets a general one.
  EXPECT_EQ(state.provider_error, "Pi provider failed");
  // An abort is kept apart from a provider failure: it clears the error left by the previous
  // message and sets its own flag.
  fold(state, {R"({"type":"message_end","message":{"role":"assistant","stopReason":"aborted"}})"});
  EXPECT_FALSE(state.provider_error);
  EXPECT_TRUE(state.aborted);
}

TEST(PiNormalize, ToolsMapByNameWithOutputsAndDiffs) {
  // No window is set on this state, which is why the last expected event has a null `window`.
  NormalizerState state;
  // End events carry only the call id, so the path and texts of a diff have to be remembered from
  // the start event. The second start of `t1` has empty arguments; it must neither emit another
  // call nor overwrite what was remembered.
  auto out = fold(
      state,
      {
          R"({"type":"tool_execution_start","toolCallId":"t1","toolName":"edit","args":{"path":"a.txt","oldText":"x","newText":"y"}})",
          R"({"type":"tool_execution_start","toolCallId":"t1","toolName":"edit","args":{}})",
          R"({"type":"tool_execution_end","toolCallId":"t1","result":{"content":[{"type":"text","text":"ok"},{"type":"image"},{"type":"text","text":"two"}]},"isError":false})",
          R"({"type":"tool_execution_start","toolCallId":"t2","toolName":"write","args":{"path":"b.txt","content":"new"}})",
          R"({"type":"tool_execution_end","toolCallId":"t2","result":{},"isError":true})",
          R"({"type":"tool_execution_start","toolCallId":"t3","toolName":"rovedizi_wait_for_turn","args":{"a":1}})",
          R"({"type":"tool_execution_start","toolCallId":"t4","toolName":"grep","args":{"pattern":"p"}})",
          R"({"type":"tool_execution_start","toolCallId":"t5","toolName":"lsp","args":null})",
          R"({"type":"extension_error","error":"broke"})",
          R"({"type":"compaction_end","result":{"estimatedTokensAfter":40}})",
      });
  // Ten events give nine outputs, as the repeated start yields none. Text parts are joined by a
  // line feed and the image is skipped. The failed write reports neither output nor diff. The
  // `rovedizi_` prefix turns a tool into an MCP call, and a name without a mapping is passed on as
  // `unknown` with its arguments, even null.
  EXPECT_EQ(
      out,
      (std::vector<std::string>{
          R"({"type":"toolCall","id":"t1","call":{"kind":"editFile","path":"a.txt","old_string":"x","new_string":"y"}})",
          R"({"type":"toolResult","id":"t1","isError":false,"output":"ok\ntwo","diff":{"path":"a.txt","oldText":"x","newText":"y"}})",
          R"({"type":"toolCall","id":"t2","call":{"kind":"writeFile","path":"b.txt","content":"new"}})",
          R"({"type":"toolResult","id":"t2","isError":true})",
          R"({"type":"toolCall","id":"t3","call":{"kind":"mcp","server":"rovedizi","tool":"wait_for_turn","input":{"a":1}}})",
          R"({"type":"toolCall","id":"t4","call":{"kind":"search","pattern":"p"}})",
          R"({"type":"toolCall","id":"t5","call":{"kind":"unknown","name":"lsp","input":null}})",
          R"({"type":"error","message":"Pi extension: broke"})",
          R"({"type":"contextUsage","tokens":40,"window":null})",
      }));
  // A plain cut at 16384 bytes would keep the lead byte at index 16383 and lose its partner at
  // 16384. The text therefore stops one byte earlier, at 16383, and the truncation mark is added
  // on top of the limit.
  std::string big(20000, 'a');
  big[16383] = '\xC3';  // a two-byte character across the cut stays whole or goes
  big[16384] = '\xA9';
  auto cut = truncate_text(big, 16384);
  EXPECT_EQ(cut, big.substr(0, 16383) + "\n… [truncated]");
}

TEST(PiCommands, BuiltinsBecomeTheirOwnCommands) {
  // Stands for the names taken by extensions; while it is empty, the built-in commands are free to
  // match.
  std::set<std::string> none;
  // `auto_compaction` is the current setting, which a bare `/autocompact` turns round: given true,
  // it asks for false. With an argument the setting does not matter.
  struct Case {
    const char* text;
    bool auto_compaction;
    const char* command;  // "" when the text goes as a prompt
  };
  // Command names are case-sensitive but the on/off word is not, so `/Compact` stays a prompt
  // while `ON` works. Space around the argument is trimmed and space inside it kept, as in "my
  // chat". `/steering` without a mode asks for the state, and `/session` ignores what follows it.
  const Case cases[] = {
      {"/compact", true, R"({"type":"compact","customInstructions":""})"},
      {"/compact keep the plan", true,
       R"({"type":"compact","customInstructions":"keep the plan"})"},
      {"  /name   my  chat  ", true, R"({"type":"set_session_name","name":"my  chat"})"},
      {"/export", true, R"({"type":"export_html"})"},
      {"/export /tmp/a.html", true, R"({"type":"export_html","outputPath":"/tmp/a.html"})"},
      {"/autocompact", true, R"({"type":"set_auto_compaction","enabled":false})"},
      {"/autocompact on", true, R"({"type":"set_auto_compaction","enabled":true})"},
      {"/autocompact ON", false, R"({"type":"set_auto_compaction","enabled":true})"},
      {"/steering", true, R"({"type":"get_state"})"},
      {"/steering one-at-a-time", true, R"({"type":"set_steering_mode","mode":"one-at-a-time"})"},
      {"/follow-up all", true, R"({"type":"set_follow_up_mode","mode":"all"})"},
      {"/session whatever", true, R"({"type":"get_session_stats"})"},
      {"/Compact", true, ""},
      {"compact", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto command = run_slash_command(c.text, none, c.auto_compaction);
    EXPECT_EQ(command ? util::json_compact(*command) : std::string(), c.command);
  }
  std::set<std::string> extension{"compact"};
  // An extension that registers `compact` takes the name over, so no built-in command is produced
  // for it.
  EXPECT_FALSE(run_slash_command("/compact", extension, true));

  // Which messages wait while Pi is busy: a built-in for the turn's end, an extension's command
  // until nothing is in flight; an extension's command of a built-in's name is that command.
  std::set<std::string> extensions{"compact", "review"};
  struct Wait {
    const char* text;
    bool builtin;
    bool extension;
  };
  // A leading space is accepted for a built-in but not for an extension's command. The name has to
  // match in full, so `/reviewer` is not `/review`, and a no-break space or a vertical tab ends it
  // just as a plain space does.
  const Wait waits[] = {
      {"/session", true, false},
      {" /name x", true, false},
      {"/compact now", false, true},
      {"/review", false, true},
      {"/review\u00a0this file", false, true},
      {"/review\vthis", false, true},
      {" /review", false, false},
      {"/reviewer", false, false},
      {"review", false, false},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.text);
    EXPECT_EQ(is_builtin_command(w.text, extensions), w.builtin);
    EXPECT_EQ(names_extension_command(w.text, extensions), w.extension);
  }

  auto data = json::parse(
      R"({"commands":[{"name":"session","description":"Pi's own","source":"extension"},{"name":"skill:review","source":"skill"},{"description":"nameless"}]})");
  auto list = builtin_commands(data);
  // Pi's two named commands come first and the nameless one is skipped. Of the seven built-ins,
  // `session` is already listed by Pi and keeps Pi's description, so six are added: 2 + 6 = 8.
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].name, "session");
  EXPECT_EQ(list[0].description, "Pi's own");
  EXPECT_EQ(list[1].name, "skill:review");
  EXPECT_EQ(list[2].name, "compact");
  EXPECT_EQ(list.back().name, "follow-up");
  std::set<std::string> names;
  record_extension_commands(data, names);
  // Only entries whose source is `extension` are recorded; the skill is listed above but does not
  // count as an extension's command.
  EXPECT_EQ(names, (std::set<std::string>{"session"}));
}

TEST(PiQuestions, QuestionsAndAnswersFollowTheRequestKind) {
  // A confirm request brings no options of its own, so Yes and No are supplied. Title and message
  // are joined by a line feed.
  auto q = question_for(json::parse(
      R"({"type":"extension_ui_request","id":7,"method":"confirm","title":"T","message":"M"})"));
  EXPECT_EQ(q.header, "Pi");
  EXPECT_EQ(q.question, "T\nM");
  EXPECT_EQ(q.options, (std::vector<std::string>{"Yes", "No"}));
  // A missing title still leaves its line feed in front of the body, and the number among the
  // options is dropped, not turned into text.
  auto editor = question_for(json::parse(
      R"({"method":"editor","message":"only body","prefill":"draft","options":["a",1,"b"]})"));
  EXPECT_EQ(editor.question, "\nonly body");
  EXPECT_TRUE(editor.multiline);
  EXPECT_EQ(editor.prefill, "draft");
  EXPECT_EQ(editor.options, (std::vector<std::string>{"a", "b"}));

  // `label` is the answer given, and nullopt stands for no answer.
  struct Case {
    const char* method;
    std::vector<std::string> options;
    std::optional<std::string> label;
    const char* response;
  };
  const std::vector<std::string> yes_no{"Yes", "No"};
  const std::vector<std::string> ab{"a", "b"};
  // For confirm and select, an answer outside the offered options, such as "Maybe" or "c", cancels
  // the request and is not passed on. Input has no options and returns the text as typed.
  const Case cases[] = {
      {"confirm", yes_no, "Yes", R"({"type":"extension_ui_response","id":7,"confirmed":true})"},
      {"confirm", yes_no, "No", R"({"type":"extension_ui_response","id":7,"confirmed":false})"},
      {"confirm", yes_no, "Maybe", R"({"type":"extension_ui_response","id":7,"cancelled":true})"},
      {"select", ab, "b", R"({"type":"extension_ui_response","id":7,"value":"b"})"},
      {"select", ab, "c", R"({"type":"extension_ui_response","id":7,"cancelled":true})"},
      {"input", {}, "typed", R"({"type":"extension_ui_response","id":7,"value":"typed"})"},
      {"editor", {}, std::nullopt, R"({"type":"extension_ui_response","id":7,"cancelled":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The request's id goes back with its JSON type intact: the number 7 stays a number.
    EXPECT_EQ(util::json_compact(ui_response(json::value(7), c.method, c.options, c.label)),
              c.response);
  }
}

TEST(PiModels, EntriesLevelsAndLiveChanges) {
  // Six words go in and five reasoning levels come out, because "off" is no level; it shows up as
  // the extra `pi_thinking` option, which is absent when "off" is not offered.
  auto m = model_entry(json::parse(R"({"provider":"p","id":"m","name":"N"})"),
                       json::parse(R"(["off","minimal","low","medium","high","xhigh"])"));
  EXPECT_EQ(m.id, "p/m");
  EXPECT_EQ(m.label, "N");
  EXPECT_EQ(m.description, "p");
  EXPECT_EQ(m.reasoning_levels.size(), 5u);
  ASSERT_EQ(m.options.size(), 1u);
  EXPECT_EQ(
      util::json_compact(m.options[0]),
      R"({"id":"pi_thinking","label":"Thinking","choices":[{"id":"auto","label":"Use reasoning level"},{"id":"off","label":"Off"}],"defaultChoice":"auto"})");
  EXPECT_TRUE(model_entry(json::parse(R"({"provider":"p","id":"m"})"), json::parse(R"(["low"])"))
                  .options.empty());

  RunConfig c;
  // High is not offered, so the search goes down the ladder and stops at medium.
  c.reasoning = ReasoningEffort::High;
  EXPECT_EQ(pick_thinking_level(c, {"off", "minimal", "low", "medium"}), "medium");
  c.reasoning = ReasoningEffort::Ultra;
  EXPECT_EQ(pick_thinking_level(c, {"off", "low", "high"}), "high");
  // The reasoning is still Ultra here, so this shows that the option takes precedence over it.
  // With only "low" on offer the result is empty, as the search never moves up to a stronger
  // level.
  c.model_options["pi_thinking"] = "off";
  EXPECT_EQ(pick_thinking_level(c, {"off", "low"}), "off");
  EXPECT_FALSE(pick_thinking_level(c, {"low"}));

  // Going from a named model back to the default needs a fresh process, and so does dropping a
  // reasoning level; adding one can be done live. The last check keeps that allowed change and
  // alters only the directory, which is enough to refuse.
  RunConfig from, to;
  from.model = "p/m";
  EXPECT_FALSE(can_apply_live(from, to));
  from.model.reset();
  to.reasoning = ReasoningEffort::Low;
  EXPECT_TRUE(can_apply_live(from, to));
  EXPECT_FALSE(can_apply_live(to, from));
  to.cwd = "/elsewhere";
  EXPECT_FALSE(can_apply_live(from, to));
}

TEST(PiSkills, SkillCommandsNameScannedSkillsOrAddTheirOwn) {
  std::vector<SkillInfo> scanned{
      SkillInfo{"review", "/s/review/SKILL.md", "d", true, std::nullopt}};
  // Only the first two commands are usable: one names the scanned skill, the other a skill the
  // scan did not find. An empty name, a name with a space and a command without the `skill:`
  // prefix are left out.
  std::vector<SlashCommand> commands{{"skill:review", "Review", std::nullopt},
                                     {"skill:lint", "Lint", std::nullopt},
                                     {"skill:", "", std::nullopt},
                                     {"skill:has space", "", std::nullopt},
                                     {"compact", "", std::nullopt}};
  auto merged = merge_skill_commands(scanned, commands);
  ASSERT_EQ(merged.size(), 2u);
  // The scanned skill keeps its place and gains the command. The unscanned one is appended with a
  // made-up path, since no file is known for it.
  ASSERT_TRUE(merged[0].command);
  EXPECT_EQ(merged[0].command->name, "skill:review");
  EXPECT_EQ(merged[1].name, "lint");
  EXPECT_EQ(merged[1].path, "harness-skill:pi:lint");
  EXPECT_EQ(merged[1].description, "Lint");
}

}  // namespace
}  // namespace rovedizi::harness::pi
