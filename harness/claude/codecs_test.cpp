// The written frames, the launch arguments, the tool mapping and the control answers.

#include <gtest/gtest.h>

#include "harness/claude/control.h"
#include "harness/claude/launch.h"
#include "harness/claude/messages.h"
#include "harness/claude/tool_mapping.h"
#include "harness/executable/agent_finders.h"
#include "harness/testing/temp_dir.h"
#include "util/base64.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::harness::claude {
namespace {

namespace json = boost::json;

// Dereferences the parse result without checking it, so each literal handed to this helper has to
// be valid JSON.
json::value parse(std::string_view text) {
  return *util::json_parse(text);
}

// Drops the first 12 arguments, the fixed part that ends with "stdio" at index 11, so the tests
// can compare just what the config adds. The list must hold at least 12 entries, or the start of
// the range lies past its end.
std::vector<std::string> tail(const std::vector<std::string>& args) {
  return std::vector<std::string>(args.begin() + 12, args.end());
}

TEST(ClaudeLaunchArgs, PlainRun) {
  RunConfig config;
  auto args = cli_args(config);
  // An assertion that stops the test, because the lines below index up to 11 and cut the list at
  // 12. The 14 entries are the 12 fixed ones plus the permission mode flag and its value.
  ASSERT_EQ(args.size(), 14u);
  EXPECT_EQ(args[0], "--print");
  EXPECT_EQ(args[11], "stdio");
  EXPECT_EQ(tail(args), (std::vector<std::string>{"--permission-mode", "default"}));
}

TEST(ClaudeLaunchArgs, EffortModelAndSettings) {
  RunConfig config;
  config.model = "claude-haiku-4-5";
  config.reasoning = ReasoningEffort::Xhigh;
  // For this model the Xhigh level is expected as "max", while further down Ultracode on another
  // model is expected as "xhigh". The effort word therefore can't be read from the enum name
  // alone.
  EXPECT_EQ(tail(cli_args(config)),
            (std::vector<std::string>{"--model", "claude-haiku-4-5", "--effort", "max",
                                      "--permission-mode", "default"}));
  // The config is reused, so what isn't overwritten carries over. The context window option has no
  // flag of its own: "1m" ends up as the "[1m]" suffix of the model name.
  config.model = "claude-opus-4-8";
  config.model_options["contextWindow"] = "1m";
  config.reasoning = ReasoningEffort::Ultracode;
  // Bypassing adds a flag besides changing the mode, and Ultracode needs a settings object on top
  // of its effort word. The comparison covers the order of the arguments too.
  config.bypass_permissions = true;
  EXPECT_EQ(tail(cli_args(config)),
            (std::vector<std::string>{"--model", "claude-opus-4-8[1m]", "--effort", "xhigh",
                                      "--permission-mode", "bypassPermissions",
                                      "--dangerously-skip-permissions", "--settings",
                                      R"({"ultracode":true})"}));
  // Ultrathink gives no "--effort" pair here; prompt_text carries it as a prefix of the message
  // instead. The two options show that the string "on" and the boolean true both count as switched
  // on.
  RunConfig think;
  think.reasoning = ReasoningEffort::Ultrathink;
  think.model_options["fastMode"] = "on";
  think.model_options["thinking"] = true;
  EXPECT_EQ(tail(cli_args(think)),
            (std::vector<std::string>{"--permission-mode", "default", "--settings",
                                      R"({"fastMode":true,"alwaysThinkingEnabled":true})"}));
  // "yes" and the capitalised "On" don't switch anything on. With no setting left, "--settings"
  // goes away as a whole and just the two permission mode entries remain.
  think.model_options["fastMode"] = "yes";
  think.model_options["thinking"] = "On";
  EXPECT_EQ(tail(cli_args(think)).size(), 2u);
}

TEST(ClaudeLaunchArgs, LiveSettingsKeepFalseMembers) {
  RunConfig config;
  // At launch a setting that is off is left out, but here each member is written out, with null
  // for no effort and false for the rest. A receiver that merges settings would otherwise keep an
  // earlier true value.
  EXPECT_EQ(
      util::json_compact(effort_settings(config)),
      R"({"effortLevel":null,"fastMode":false,"alwaysThinkingEnabled":false,"ultracode":false})");
}

TEST(ClaudeLaunchArgs, ConfigDirChoice) {
  auto home = std::filesystem::path(home_dir()) / ".claude";
  // An empty first value is not the same as a missing one: it selects the home directory and "/c"
  // is ignored. The second value counts only when the first is absent, and if it is empty the home
  // directory is used again.
  EXPECT_EQ(choose_config_dir(std::string(""), std::string("/c")), home);
  EXPECT_EQ(choose_config_dir(std::nullopt, std::string("/c")), "/c");
  EXPECT_EQ(choose_config_dir(std::nullopt, std::string("")), home);
  // A lookup that finds nothing keeps the variables of the machine running the test out of the
  // result, so what is expected depends on the listed pairs alone.
  util::EnvLookup none = [](const std::string&) { return std::optional<std::string>(); };
  EXPECT_EQ(config_dir_for_env({{"HOME", "/h"}}, none), "/h/.claude");
  // The explicit directory is taken as it stands, without ".claude" appended, and wins over HOME.
  EXPECT_EQ(config_dir_for_env({{"CLAUDE_CONFIG_DIR", "/x"}, {"HOME", "/h"}}, none), "/x");
}

TEST(ClaudeLaunchArgs, EntrypointDefaultsToRovedizi) {
  util::EnvLookup none = [](const std::string&) { return std::optional<std::string>(); };
  // The paths point to nothing on disk, so no settings of the test machine can supply a value and
  // the default shows. The second case has a value in the listed pairs, which wins over that
  // default.
  EXPECT_EQ(entrypoint_value({{"HOME", "/nonexistent"}}, none, "/nonexistent/m.json"), "rovedizi");
  EXPECT_EQ(entrypoint_value({{"HOME", "/nonexistent"}, {"CLAUDE_CODE_ENTRYPOINT", "x"}}, none,
                             "/nonexistent/m.json"),
            "x");
}

TEST(ClaudeMessages, UserFrames) {
  // Without a priority the member is left out rather than written as null, whereas
  // "parent_tool_use_id" is written as null. With no images the content is a plain string.
  EXPECT_EQ(
      user_frame("u1", std::nullopt, "hi", {}),
      R"({"type":"user","uuid":"u1","message":{"role":"user","content":"hi"},"parent_tool_use_id":null})");
  // One image turns the content into an array, with images before the text. The text block is kept
  // even when the text is empty.
  EXPECT_EQ(
      user_frame("u2", "next", "", {InlineImage{"image/png", "AA=="}}),
      R"({"type":"user","uuid":"u2","priority":"next","message":{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},{"type":"text","text":""}]},"parent_tool_use_id":null})");
  // Only the first of these three gets the prefix. A message starting with a slash is left alone,
  // since text in front would move the slash from the start, and High adds nothing to the prompt.
  EXPECT_EQ(prompt_text(ReasoningEffort::Ultrathink, "go"), "Ultrathink:\ngo");
  EXPECT_EQ(prompt_text(ReasoningEffort::Ultrathink, "/compact"), "/compact");
  EXPECT_EQ(prompt_text(ReasoningEffort::High, "go"), "go");
}

// Which attachments go inline: an image up to the cap, in attachment order; a file one byte over
// it, a missing file, a file of another kind and a device that never ends are left as path
// references (the device is not read past the cap).
TEST(ClaudeMessages, InlineAttachmentsUpToTheCap) {
  harness::testing::TempDir dir;
  // Four signature bytes followed by filler up to the wanted size, which makes the bytes
  // recognisable as PNG without being a real picture. Sizes below four would cut the signature.
  auto png = [](std::size_t size) {
    std::string bytes = "\x89PNG";
    bytes.resize(size, 'x');
    return bytes;
  };
  const auto at_cap = dir.file("at-cap.png", png(kInlineImageCap));
  const auto over_cap = dir.file("over-cap.png", png(kInlineImageCap + 1));
  // The name has no extension, so this one can be recognised by its first bytes alone.
  const auto small = dir.file("small", png(8));
  const auto text = dir.file("notes.txt", "hello");
  // The rejected paths stand between and before the accepted ones, so the result shows that
  // skipping them doesn't disturb the order: small comes first and at_cap second, though over_cap
  // leads the list.
  const auto images =
      inline_attachments({over_cap.string(), small.string(), "/dev/zero",
                          (dir.path() / "missing.png").string(), text.string(), at_cap.string()});
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].media_type, "image/png");
  EXPECT_EQ(images[0].data, util::base64_encode(png(8)));
  EXPECT_EQ(images[1].media_type, "image/png");
  // Base64 writes 4 characters for each started group of 3 bytes. For 8 bytes that is (8 + 2) / 3
  // = 3 groups, so 12 characters; the same sum at the cap shows that the file was read whole.
  EXPECT_EQ(images[1].data.size(), (kInlineImageCap + 2) / 3 * 4);
}

TEST(ClaudeMessages, ImageMediaTypes) {
  // The extension is matched regardless of case and is enough without any bytes. In the next line
  // it also outranks the content: PNG bytes in a .jpg file still give JPEG.
  EXPECT_EQ(image_media_type("a.PNG", ""), "image/png");
  EXPECT_EQ(image_media_type("a.jpg", "\x89PNG"), "image/jpeg");
  EXPECT_EQ(image_media_type("noext", "\x89PNGxxxx"), "image/png");
  EXPECT_EQ(image_media_type("a.webp", "zz"), "image/webp");
  // "WEBP" starts at byte 8, after "RIFF" and four bytes that may hold anything, so the check
  // needs 12 bytes of the file.
  EXPECT_EQ(image_media_type("a", std::string_view("RIFF1234WEBP", 12)), "image/webp");
  EXPECT_EQ(image_media_type("a.txt", "hello"), std::nullopt);
}

TEST(ClaudeToolMapping, Kinds) {
  struct Case {
    const char* name;
    const char* input;
    const char* call;
  };
  std::vector<Case> cases = {
      {"Bash", R"({"command":3})", R"({"kind":"exec","command":""})"},
      {"Edit", R"({"file_path":"f","new_string":"n"})",
       R"({"kind":"editFile","path":"f","new_string":"n"})"},
      {"mcp__srv__tool", R"({"a":1})",
       R"({"kind":"mcp","server":"srv","tool":"tool","input":{"a":1}})"},
      {"mcp__single", R"({})", R"({"kind":"unknown","name":"mcp__single","input":{}})"},
      {"Task", R"({"description":""})",
       R"({"kind":"unknown","name":"Agent","input":{"description":""}})"},
      {"TodoWrite",
       R"({"todos":[{"content":"a","status":"completed"},{"content":"b","status":"in_progress"},{"content":"c","status":"pending"}]})",
       R"({"kind":"todo","items":[{"text":"a","done":true},{"text":"b","done":false,"status":"inProgress"},{"text":"c","done":false}]})"},
  };
  // The mapped call is compared as compact text, so the order of its members matters. The name is
  // printed on failure because all cases share this one line.
  for (const auto& c : cases)
    EXPECT_EQ(util::json_compact(tool_call_for(c.name, parse(c.input)).value), c.call) << c.name;
}

TEST(ClaudeToolMapping, ContentBlockForms) {
  // A block may come as an object or as a positional array. Null and missing members are mostly
  // accepted, but a null type, a wrongly typed member or a ninth array element makes the block
  // unreadable. An empty array is readable.
  const struct {
    const char* element;
    bool readable;
  } cases[] = {
      {R"({"type":"text","text":"a","extra":1})", true},
      {R"({"text":null,"is_error":false})", true},
      {R"({"type":null})", false},
      {R"({"type":"tool_result","is_error":"yes"})", false},
      {R"({"type":"tool_use","id":3})", false},
      {R"(["tool_result",null,null,null,null,"t1",true,"out"])", true},
      {R"([])", true},
      {R"(["text","a",null,null,null,null,false,null,"ninth"])", false},
      {R"([1])", false},
      {R"(["tool_result",null,null,null,null,null,"no"])", false},
      {R"("text")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(content_block_from_value(parse(c.element)).has_value(), c.readable) << c.element;
  // Reads the positions back by name: type is at 0, input at 4, the tool use id at 5, the error
  // flag at 6 and the content at 7. The null at 1 leaves text unset.
  auto listed =
      content_block_from_value(parse(R"(["tool_result",null,null,null,{"a":1},"t1",true,"out"])"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->type, "tool_result");
  EXPECT_EQ(listed->tool_use_id, "t1");
  EXPECT_TRUE(listed->is_error);
  EXPECT_EQ(util::json_compact(listed->input), R"({"a":1})");
  EXPECT_EQ(listed->content, json::value("out"));
  EXPECT_FALSE(listed->text);
}

TEST(ClaudeToolMapping, BashOutputTailOnlyOnce) {
  // The set names the tool uses whose results should carry output, and the same set is passed to
  // both calls below.
  std::set<std::string> bash{"b1"};
  std::string big(20000, 'x');
  json::object block;
  block["type"] = "tool_result";
  block["tool_use_id"] = "b1";
  block["content"] = big;
  std::vector<ContentBlock> blocks{*content_block_from_value(block)};
  auto first = tool_result_events(blocks, bash);
  auto out = std::get<event::ToolResult>(first.at(0).value).output;
  ASSERT_TRUE(out);
  // Of the 20000 characters 16384 are kept. The second call gets the same blocks and gives an
  // event without output, so a repeated result doesn't show its text twice.
  EXPECT_EQ(out->size(), 16384u);
  auto second = tool_result_events(blocks, bash);
  EXPECT_FALSE(std::get<event::ToolResult>(second.at(0).value).output);
}

// Builds a permission request with the fixed id "r1", which the expected answer lines repeat.
// Tests of other subtypes fill in a frame themselves.
ControlRequestFrame request(const char* tool, const char* input) {
  ControlRequestFrame f;
  f.request_id = "r1";
  f.request.subtype = "can_use_tool";
  f.request.tool_name = tool;
  f.request.input = parse(input);
  return f;
}

TEST(ClaudeControl, AutomaticApprovalAllowsTheInputUnchanged) {
  // The arguments after the request are title mode and automatic approval, in that order.
  auto d = decide_control_request(request("Bash", R"({"command":"ls"})"), false, true);
  EXPECT_EQ(
      std::get<AnswerNow>(d).line,
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"behavior":"allow","updatedInput":{"command":"ls"}}}})");
}

TEST(ClaudeControl, PermissionIsAskedWithoutAutomaticApproval) {
  RunConfig config;
  EXPECT_FALSE(approves_automatically(config));
  config.sandbox = SandboxMode::DangerFullAccess;
  EXPECT_TRUE(approves_automatically(config));
  auto req = request("Bash", R"({"command":"ls"})");
  // Automatic approval is passed as false here, so the full access set on the config above has no
  // influence on this decision.
  auto d = decide_control_request(req, false, false);
  const auto& ask = std::get<AskPermission>(d);
  EXPECT_EQ(ask.question.question, "Allow Claude to use Bash: ls?");
  EXPECT_EQ(ask.question.options, (std::vector<std::string>{"Allow", "Deny"}));
  // The answer is matched by the id of the question that was asked, so the test has to take it
  // from ask.question; a question built anew would have another id.
  auto allow = permission_answer_line(req, ask.question,
                                      std::vector<UserInputAnswer>{{ask.question.id, {"Allow"}}});
  EXPECT_NE(allow.find(R"("behavior":"allow")"), std::string::npos);
  auto deny = permission_answer_line(req, ask.question,
                                     std::vector<UserInputAnswer>{{ask.question.id, {"Deny"}}});
  EXPECT_NE(deny.find(R"("behavior":"deny")"), std::string::npos);
}

// Regression: a request still open at the end of the turn was allowed with blank answers.
TEST(ClaudeControl, UnansweredRequestIsDeniedNotAllowedBlank) {
  auto req = request("AskUserQuestion", R"({"questions":[{"question":"Q","options":["A"]}]})");
  auto questions = read_questions(req.request.input);
  auto line = question_answer_line(req, questions, std::nullopt);
  EXPECT_NE(line.find(R"("behavior":"deny")"), std::string::npos);
  // The denial text contains "answered" but not "answers", so this search proves that no answers
  // member was sent. Rewording that text could break the test.
  EXPECT_EQ(line.find("answers"), std::string::npos);
  auto perm = request("Bash", R"({"command":"ls"})");
  auto pq = permission_question("Bash", perm.request.input);
  EXPECT_NE(permission_answer_line(perm, pq, std::nullopt).find(R"("behavior":"deny")"),
            std::string::npos);
}

TEST(ClaudeControl, QuestionAnswers) {
  // The first question has an empty header and mixes both option forms, the second uses "prompt"
  // and has no header. The old answers must be replaced, while the unrelated member must survive.
  auto input = parse(
      R"({"questions":[{"question":"Pick","header":"","multiSelect":true,"options":[{"label":"A","description":"d"},"B"]},{"prompt":"One"}],"answers":{"old":1},"keep":true})");
  auto questions = read_questions(input);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].header, "");
  EXPECT_EQ(questions[1].header, "Question");
  EXPECT_EQ(questions[0].options, (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(questions[0].option_details.size(), 2u);
  EXPECT_EQ(questions[0].option_details[0].description, "d");
  // Only the first question is answered. The second still gets an entry, an empty string, because
  // it takes a single choice.
  auto out = answered_input(input, questions, {UserInputAnswer{questions[0].id, {"A", "B"}}});
  EXPECT_EQ(util::json_compact(out.at("answers")), R"({"Pick":["A","B"],"One":""})");
  EXPECT_TRUE(out.at("keep").as_bool());
}

TEST(ClaudeControl, TitleRunsAndOtherSubtypes) {
  // Both title mode and automatic approval are on, and the tool is one that would normally ask.
  // The denial shows that title mode is checked before either.
  auto title = decide_control_request(request("AskUserQuestion", "{}"), true, true);
  EXPECT_NE(std::get<AnswerNow>(title).line.find("Tools are disabled for title generation"),
            std::string::npos);
  ControlRequestFrame other;
  other.request_id = "x";
  other.request.subtype = "mcp_message";
  EXPECT_EQ(
      std::get<AnswerNow>(decide_control_request(other, false, true)).line,
      R"({"type":"control_response","response":{"subtype":"error","request_id":"x","error":"unsupported control request: mcp_message"}})");
}

TEST(ClaudeControl, Lifecycle) {
  QueuedCommands table;
  table.entries["u"] = QueuedCommandState::JustSent;
  EXPECT_FALSE(apply_command_lifecycle(table, "u", "queued"));
  EXPECT_EQ(table.entries["u"], QueuedCommandState::Queued);
  EXPECT_TRUE(apply_command_lifecycle(table, "u", "started"));
  // A late "queued" report must not move a started command back, which the next line confirms.
  // "cancelled" then removes the entry, and an unknown id is not added to the table.
  EXPECT_FALSE(apply_command_lifecycle(table, "u", "queued"));
  EXPECT_EQ(table.entries["u"], QueuedCommandState::Started);
  EXPECT_FALSE(apply_command_lifecycle(table, "u", "cancelled"));
  EXPECT_TRUE(table.entries.empty());
  EXPECT_FALSE(apply_command_lifecycle(table, "zz", "queued"));
  EXPECT_TRUE(table.entries.empty());
}

}  // namespace
}  // namespace rovedizi::harness::claude
