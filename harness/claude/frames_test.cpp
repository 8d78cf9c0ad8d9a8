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
      {"Claude AI usage limit reached|1767225600", AgentNotice::UsageLimit},
      {"thread not found", AgentNotice::None},
      {"run codex login", AgentNotice::None},
  };
  for (const auto& [text, notice] : cases) EXPECT_EQ(read_notice(text), notice) << text;
  EXPECT_TRUE(names_missing_conversation("No conversation found with session ID: 5d1c"));
  EXPECT_FALSE(names_missing_conversation("Session not found"));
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

TEST(ClaudeFrames, BareResultTakesDefaults) {
  auto frame = decode_ok(R"({"type":"result"})");
  const auto& r = std::get<ResultFrame>(frame);
  EXPECT_EQ(r.subtype, "");
  EXPECT_FALSE(r.result);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.usage.input_tokens, 0u);
  EXPECT_FALSE(r.is_error);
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

}  // namespace
}  // namespace rovedizi::harness::claude
