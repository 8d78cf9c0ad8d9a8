#include "harness/claude/frames.h"
#include "harness/claude/notices.h"

#include <gtest/gtest.h>

#include "harness/claude/testing/recorded.h"

namespace rovedizi::harness::claude {
namespace {

ClaudeFrame decode_ok(std::string_view line) {
  auto decoded = decode_frame_line(line);
  auto* frame = std::get_if<ClaudeFrame>(&decoded);
  EXPECT_NE(frame, nullptr) << line;
  return frame ? *frame : ClaudeFrame{OtherFrame{}};
}

TEST(ClaudeNotice, ItsOwnWordsOnTopOfTheProviders) {
  const std::pair<const char*, AgentNotice> cases[] = {
      {"No conversation found with session ID: 5d1c", AgentNotice::SessionGone},
      {"Your session ended · Please run /login", AgentNotice::SignedOut},
      {"Usage limit reached · run `claude login` to switch accounts", AgentNotice::SignedOut},
      {"Usage limit reached · sign in to Claude again", AgentNotice::SignedOut},
      {"Claude AI usage limit reached|1767225600", AgentNotice::UsageLimit},
      {"thread not found", AgentNotice::None},
      {"run codex login", AgentNotice::None},
  };
  for (const auto& [text, notice] : cases) EXPECT_EQ(read_notice(text), notice) << text;
  EXPECT_TRUE(names_missing_conversation("No conversation found with session ID: 5d1c"));
  EXPECT_FALSE(names_missing_conversation("Session not found"));
  // Only the program's own wording: other text that merely mentions it in another case does not
  // make the chat lose its session.
  EXPECT_FALSE(names_missing_conversation("grep: no conversation found in log"));
}

TEST(ClaudeFrames, EveryRecordedLineDecodes) {
  for (auto name : {"bypass_sandbox.log", "ERR400.log", "LIMIT429.log", "ctl.log"}) {
    auto lines = testing::recorded_stdout(name);
    ASSERT_FALSE(lines.empty()) << name;
    for (const auto& line : lines) {
      auto decoded = decode_frame_line(line);
      ASSERT_TRUE(std::holds_alternative<ClaudeFrame>(decoded)) << name << ": " << line;
      if (auto* r = std::get_if<ResultFrame>(&std::get<ClaudeFrame>(decoded))) {
        EXPECT_FALSE(r->unreadable);
      }
    }
  }
}

TEST(ClaudeFrames, RecordedTextTurnFramesReadTheirMembers) {
  auto lines = testing::recorded_stdout("bypass_sandbox.log");
  int results = 0, inits = 0, assistants = 0, lifecycles = 0;
  for (const auto& line : lines) {
    auto frame = decode_ok(line);
    if (auto* s = std::get_if<SystemFrame>(&frame); s && s->subtype == "init") {
      ++inits;
      EXPECT_EQ(s->cwd, "/home/user/project");
      EXPECT_FALSE(s->tools.empty());
      EXPECT_EQ(s->session_id, "3197b22c-25e9-4a4e-ace0-37b88e124717");
    } else if (auto* a = std::get_if<AssistantFrame>(&frame)) {
      ++assistants;
      EXPECT_EQ(a->message.message.id, "msg_fake21");
      EXPECT_EQ(a->message.message.model, "fake-model");
    } else if (auto* r = std::get_if<ResultFrame>(&frame)) {
      ++results;
      EXPECT_EQ(r->subtype, "success");
      EXPECT_EQ(r->result, "hello from the fake server");
      EXPECT_EQ(r->usage.input_tokens, 7u);
      EXPECT_EQ(r->usage.output_tokens, 5u);
      EXPECT_FALSE(r->is_error);
    } else if (std::holds_alternative<CommandLifecycleFrame>(frame)) {
      ++lifecycles;
    }
  }
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(assistants, 1);
  EXPECT_EQ(results, 1);
  EXPECT_EQ(lifecycles, 3);
}

TEST(ClaudeFrames, NullMembersNeedTheSecondAttempt) {
  auto frame = decode_ok(R"({"type":"system","subtype":null,"parent_tool_use_id":null})");
  ASSERT_TRUE(std::holds_alternative<SystemFrame>(frame));
  EXPECT_EQ(std::get<SystemFrame>(frame).subtype, "");
  // Without the second attempt the first one fails.
  boost::json::value v = *parse_frame_line(R"({"type":"system","subtype":null})");
  EXPECT_FALSE(dispatch_frame(v).has_value());
}

TEST(ClaudeFrames, AliasAndDuplicateToolUseId) {
  auto frame = decode_ok(R"({"type":"system","subtype":"task_started","toolUseId":"t1"})");
  EXPECT_EQ(std::get<SystemFrame>(frame).tool_use_id, "t1");
  auto both = decode_frame_line(R"({"type":"system","tool_use_id":"a","toolUseId":"b"})");
  EXPECT_TRUE(std::holds_alternative<UndecodableLine>(both));
}

// Each refusal of the first attempt is its case, with the text the debug log shows.
TEST(ClaudeFrames, RefusalsAreTheirCasesWithTheirTexts) {
  using Kind = ClaudeFrameError::Kind;
  const struct {
    const char* line;
    Kind kind;
    const char* text;
  } cases[] = {
      {R"({"type":"system","subtype":null})", Kind::WrongType,
       "invalid type for `subtype`: expected null"},
      {R"({"type":"system","subtype":1})", Kind::WrongType,
       "invalid type for `subtype`: expected a string"},
      {R"({"type":"system","tool_use_id":"a","toolUseId":"b"})", Kind::Duplicate,
       "duplicate field `tool_use_id`"},
      {R"({"type":"result","is_error":1})", Kind::WrongType,
       "invalid type for `is_error`: expected a boolean"},
      {R"({"type":"system","retry_delay_ms":"x"})", Kind::WrongType,
       "invalid type for `retry_delay_ms`: expected a number"},
      {R"({"type":"system","attempt":-1})", Kind::WrongType,
       "invalid type for `attempt`: expected an unsigned integer"},
      {R"({"type":"system","tools":{}})", Kind::WrongType,
       "invalid type for `tools`: expected a sequence"},
      {R"({"type":"system","tools":[1]})", Kind::WrongType,
       "invalid type for `tools`: expected a string"},
      {R"({"type":"result","modelUsage":[]})", Kind::WrongType,
       "invalid type for `modelUsage`: expected a map"},
      {R"({"type":"assistant","message":1})", Kind::WrongType,
       "invalid type for `message`: expected a struct"},
      {R"({"type":"result","usage":{"input_tokens":"1"}})", Kind::WrongType,
       "invalid type for `input_tokens`: expected an unsigned integer"},
  };
  for (const auto& c : cases) {
    auto frame = dispatch_frame(*parse_frame_line(c.line));
    ASSERT_FALSE(frame) << c.line;
    EXPECT_EQ(frame.error().kind, c.kind) << c.line;
    EXPECT_EQ(to_string(frame.error()), c.text) << c.line;
  }
  // A line the JSON reader refuses keeps the reader's error whole.
  auto cut = decode_frame_line(R"({"type":"assistant","x":)");
  const auto* bad = std::get_if<UndecodableLine>(&cut);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->error.kind, Kind::Json);
  EXPECT_FALSE(bad->error.json.message.empty());
  EXPECT_EQ(to_string(bad->error), bad->error.json.message);
}

TEST(ClaudeFrames, BareResultTakesDefaults) {
  auto frame = decode_ok(R"({"type":"result"})");
  const auto& r = std::get<ResultFrame>(frame);
  EXPECT_EQ(r.subtype, "");
  EXPECT_FALSE(r.result);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.usage.input_tokens, 0u);
  EXPECT_FALSE(r.is_error);
}

TEST(ClaudeFrames, MembersTheRecordDoesNotNameAreIgnoredWhateverTheirType) {
  auto frame = decode_ok(
      R"({"type":"assistant","message":{"id":7,"model":"m","stop_reason":null},"extra":[1]})");
  const auto& m = std::get<AssistantFrame>(frame).message.message;
  EXPECT_FALSE(m.id);
  EXPECT_EQ(m.model, "m");
  auto named = decode_ok(R"({"type":"assistant","message":{"id":"msg_1"}})");
  EXPECT_EQ(std::get<AssistantFrame>(named).message.message.id, "msg_1");
}

TEST(ClaudeFrames, OtherFramesAreIgnored) {
  for (auto line : {R"({"type":"mystery"})", R"({"a":1})", R"([1,2])", R"({"type":3})"}) {
    auto frame = decode_ok(line);
    EXPECT_TRUE(std::holds_alternative<OtherFrame>(frame)) << line;
  }
}

TEST(ClaudeFrames, LoneSurrogatesAreRepaired) {
  auto lone = parse_frame_line(R"({"t":"a\ud800b"})");
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->at("t").get_string(),
            "a\xEF\xBF\xBD"
            "b");
  auto pair = parse_frame_line(R"({"t":"\ud83d\ude00"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->at("t").get_string(), "\xF0\x9F\x98\x80");
  auto low = parse_frame_line(R"({"t":"\udc00"})");
  ASSERT_TRUE(low);
  EXPECT_EQ(low->at("t").get_string(), "\xEF\xBF\xBD");
}

TEST(ClaudeFrames, BrokenResultLineBecomesUnreadableResult) {
  auto broken = decode_frame_line(R"({"duration_ms":1,"is_error":true,"type":"result")");
  auto& frame = std::get<ClaudeFrame>(broken);
  const auto& r = std::get<ResultFrame>(frame);
  EXPECT_TRUE(r.unreadable);
  EXPECT_TRUE(r.is_error);
  auto quiet = decode_frame_line(R"({"nested":{"type":"result"},"type":"result","x":)");
  EXPECT_FALSE(std::get<ResultFrame>(std::get<ClaudeFrame>(quiet)).is_error);
  auto other = decode_frame_line(R"({"type":"assistant","x":)");
  EXPECT_TRUE(std::holds_alternative<UndecodableLine>(other));
  // A nested "type" is not the top-level one.
  EXPECT_EQ(top_level_type(R"({"a":{"type":"result"},"type":"user")"), "user");
}

TEST(ClaudeFrames, ControlErrorText) {
  auto text = [](const char* error_json) {
    ControlResponseBody body;
    body.subtype = "error";
    if (error_json) body.error = *parse_frame_line(error_json);
    return control_error_text(body);
  };
  EXPECT_EQ(text(R"("   ")"), "the request failed");
  EXPECT_EQ(text(R"(" bad ")"), "bad");
  // White space is Unicode's, not only ASCII's.
  EXPECT_EQ(text(R"("\u00a0\u3000\u2003")"), "the request failed");
  EXPECT_EQ(text(R"("\u00a0bad\u2003")"), "bad");
  EXPECT_EQ(text(R"({"message":"m"})"), "m");
  EXPECT_EQ(text(R"({"code":1})"), R"({"code":1})");
  EXPECT_EQ(text(R"([1])"), "the request failed");
  EXPECT_EQ(text(nullptr), "the request failed");
  ControlResponseBody ok;
  ok.subtype = "success";
  EXPECT_FALSE(control_error_text(ok));
}

TEST(ClaudeFrames, MissingConversationOnlyInStrings) {
  std::vector<boost::json::value> errors{boost::json::value("x No conversation found with id")};
  EXPECT_TRUE(is_missing_conversation(errors));
  std::vector<boost::json::value> object{
      *parse_frame_line(R"({"message":"No conversation found"})")};
  EXPECT_FALSE(is_missing_conversation(object));
}

TEST(ClaudeFrames, QuietPeriod) {
  using namespace std::chrono_literals;
  QueuedCommands table;
  EXPECT_EQ(lifecycle_quiet_period(table), 5000ms);
  table.lifecycle_reported = true;
  table.entries["a"] = QueuedCommandState::Queued;
  EXPECT_EQ(lifecycle_quiet_period(table), std::nullopt);
  table.entries["a"] = QueuedCommandState::Started;
  EXPECT_EQ(lifecycle_quiet_period(table), 30000ms);
}

// The stream_event read without a tree must give exactly the tree's frame, and leave to the
// tree every line it cannot read the same way.
std::string describe(const StreamEventFrame& f) {
  std::string out = "parent=" + f.parent_tool_use_id.value_or("<none>") + " type=" + f.event_type;
  if (f.delta)
    out += " delta{" + f.delta->type + "|" + f.delta->text + "|" + f.delta->thinking + "}";
  return out;
}

// Checks one line both ways; true when the line was read without its tree.
bool read_both_ways(const std::string& line) {
  auto fast = read_stream_event_line(line);
  if (!fast) return false;
  auto tree = decode_frame_tree(line);
  const auto* frame = std::get_if<ClaudeFrame>(&tree);
  const auto* event = frame ? std::get_if<StreamEventFrame>(frame) : nullptr;
  EXPECT_NE(event, nullptr) << line;
  if (event) {
    EXPECT_EQ(describe(*fast), describe(*event)) << line;
  }
  return true;
}

TEST(ClaudeFrames, StreamEventsReadWithoutTheTreeGiveTheTreesFrame) {
  const std::string delta = R"("event":{"type":"content_block_delta","index":0,"delta":)";
  const std::string tail = R"(,"session_id":"s","parent_tool_use_id":null,"uuid":"u"})";
  auto line = [&](const std::string& d) {
    return R"({"type":"stream_event",)" + delta + d + "}" + tail;
  };
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += R"(ab\"\u00e9\n)";
  std::string deep_ok, deep_over;
  for (int i = 0; i < 500; ++i) deep_ok += "[";
  for (int i = 0; i < 500; ++i) deep_ok += "]";
  for (int i = 0; i < 520; ++i) deep_over += "[";
  for (int i = 0; i < 520; ++i) deep_over += "]";
  std::string many_members = R"({"type":"stream_event")";
  for (int i = 0; i < 40; ++i)
    many_members += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  many_members += "}";

  struct Case {
    std::string what;
    std::string line;
    bool without_tree;  // read straight from the text
  };
  const Case cases[] = {
      {"text delta", line(R"({"type":"text_delta","text":"hello"})"), true},
      {"thinking delta", line(R"({"type":"thinking_delta","thinking":"hm"})"), true},
      {"input json delta", line(R"({"type":"input_json_delta","partial_json":"{\"a\":"})"), true},
      {"escapes", line(R"({"type":"text_delta","text":"a\"b\\c\n\t\u00e9\ud83d\ude00\/"})"), true},
      {"raw unicode",
       line("{\"type\":\"text_delta\",\"text\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}"), true},
      {"long escaped text", line(R"({"type":"text_delta","text":")" + long_text + "\"}"), true},
      {"type last",
       R"({"event":{"delta":{"text":"x","type":"text_delta"},"type":"content_block_delta"},"type":"stream_event"})",
       true},
      {"escaped keys",
       R"({"t\u0079pe":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","t\u0065xt":"k"}}})",
       true},
      {"extra members and nesting",
       line(
           R"({"type":"text_delta","text":"x","more":{"type":"no","text":[1,{"text":"n"}]},"flag":true})"),
       true},
      {"parent tool use",
       R"({"type":"stream_event","parent_tool_use_id":"toolu_1",)" + delta +
           R"({"type":"text_delta","text":"sub"}}})",
       true},
      {"spaces", " { \"type\" : \"stream_event\" , \"event\" : { \"type\" : \"message_stop\" } } ",
       true},
      {"no event", R"({"type":"stream_event"})", true},
      {"no delta", R"({"type":"stream_event","event":{"type":"content_block_stop","index":0}})",
       true},
      {"null delta",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":null}})", true},
      {"message start",
       R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m","content":[],"usage":{"input_tokens":7}}}})",
       true},
      {"deep extra member", R"({"type":"stream_event","x":)" + deep_ok + "}", true},
      {"negative integer", line(R"({"type":"text_delta","text":"x","index":-1})"), true},
      // Left to the tree.
      {"other frame", R"({"type":"assistant","message":{"content":[]}})", false},
      {"type not a string", R"({"type":["stream_event"],"event":{}})", false},
      {"no type", R"({"event":{"type":"content_block_delta"}})", false},
      {"an array", R"([{"type":"stream_event"}])", false},
      {"duplicate top member", R"({"type":"stream_event","uuid":"a","uuid":"b"})", false},
      {"duplicate by escape", R"({"type":"stream_event","t\u0079pe":"stream_event"})", false},
      {"duplicate delta text", line(R"({"type":"text_delta","text":"a","text":"b"})"), false},
      {"duplicate in an unread object",
       line(R"({"type":"text_delta","text":"a","x":{"k":1,"k":2}})"), false},
      {"null event", R"({"type":"stream_event","event":null})", false},
      {"event not an object", R"({"type":"stream_event","event":"x"})", false},
      {"null event type", R"({"type":"stream_event","event":{"type":null}})", false},
      {"null text", line(R"({"type":"text_delta","text":null})"), false},
      {"number text", line(R"({"type":"text_delta","text":5})"), false},
      {"delta an array", line(R"([{"type":"text_delta"}])"), false},
      {"parent a number", R"({"type":"stream_event","parent_tool_use_id":5})", false},
      {"fraction", line(R"({"type":"text_delta","text":"x","score":1.5})"), false},
      {"number out of range", line(R"({"type":"text_delta","text":"x","score":1e999})"), false},
      {"integer past 64 bits", line(R"({"type":"text_delta","text":"x","n":18446744073709551616})"),
       false},
      {"lone surrogate", line(R"({"type":"text_delta","text":"a\ud800b"})"), false},
      {"invalid utf-8", line("{\"type\":\"text_delta\",\"text\":\"a\xFF\"}"), false},
      {"trailing text", R"({"type":"stream_event"} x)", false},
      {"trailing comma", R"({"type":"stream_event",})", false},
      {"comment", R"({"type":"stream_event" /* c */})", false},
      {"cut line", R"({"type":"stream_event","event":{"type":"content_block_delta")", false},
      {"too deep", R"({"type":"stream_event","x":)" + deep_over + "}", false},
      {"many members", many_members, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_both_ways(c.line), c.without_tree) << c.what;
    // Whichever way, the line gives what the tree gives.
    auto both = decode_frame_line(c.line);
    auto tree = decode_frame_tree(c.line);
    ASSERT_EQ(both.index(), tree.index()) << c.what;
    if (auto* f = std::get_if<ClaudeFrame>(&both)) {
      const auto& t = std::get<ClaudeFrame>(tree);
      EXPECT_EQ(f->index(), t.index()) << c.what;
      if (auto* e = std::get_if<StreamEventFrame>(f)) {
        EXPECT_EQ(describe(*e), describe(std::get<StreamEventFrame>(t))) << c.what;
      }
    }
  }
  // The lines the tree repairs or reads on its second attempt still give their frames.
  auto repaired = decode_frame_line(line(R"({"type":"text_delta","text":"a\ud800b"})"));
  EXPECT_EQ(std::get<StreamEventFrame>(std::get<ClaudeFrame>(repaired)).delta->text,
            "a\xEF\xBF\xBD"
            "b");
  auto nulled = decode_frame_line(line(R"({"type":"text_delta","text":null})"));
  EXPECT_EQ(std::get<StreamEventFrame>(std::get<ClaudeFrame>(nulled)).delta->type, "text_delta");
}

TEST(ClaudeFrames, RecordedStreamEventsAreReadWithoutTheTree) {
  std::size_t deltas = 0;
  for (auto name : {"bypass_sandbox.log", "ERR400.log", "LIMIT429.log", "ctl.log"}) {
    for (const auto& line : testing::recorded_stdout(name)) {
      const bool stream_event = top_level_type(line) == "stream_event";
      EXPECT_EQ(read_both_ways(line), stream_event) << name << ": " << line;
      if (stream_event && line.find("content_block_delta") != std::string::npos) ++deltas;
    }
  }
  EXPECT_GT(deltas, 0u);
}

}  // namespace
}  // namespace rovedizi::harness::claude
