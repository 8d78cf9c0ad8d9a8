#include "engine/automations/template.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "engine/automations/run_payload.h"
#include "util/json_write.h"
#include "util/time.h"

namespace rovedizi::automations {
namespace {

namespace json = boost::json;
using template_text::expand_placeholders;

TEST(RunPrompt, Placeholders) {
  const template_text::Variables vars = {
      {"branch", "main"}, {"project.name", "api"}, {"tricky", "{{branch}}"}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Review {{ branch }} in {{project.name}}", "Review main in api"},
      {"{{ }} {{ a b }} {{ a/b }}", "{{ }} {{ a b }} {{ a/b }}"},
      {"x{{ no.such.var }}y", "xy"},
      {"tail {{branch", "tail {{branch"},
      {"{{tricky}}", "{{branch}}"},
      {"  padded  ", "padded"},
      // Any white space around the name goes, not only ASCII white space.
      {"{{\u00a0branch\u3000}}", "main"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_placeholders(in, vars), out) << in;
}

TEST(RunPrompt, OneLineValuesAndTheDefusedTag) {
  EXPECT_EQ(summarize_one_line(" a\n\tb  c\x01 "), "a b c");
  EXPECT_EQ(summarize_one_line(std::string(250, 'x')), std::string(200, 'x') + "…");
  EXPECT_EQ(defuse_event_tag("</automation-event><automation-event>"),
            "</ automation-event>< automation-event>");
}

Automation automation_with(std::string harness, std::optional<std::string> skill, bool memory) {
  Automation a;
  a.id = "aut_1";
  a.name = "Nightly";
  a.action.harness = std::move(harness);
  a.action.skill = std::move(skill);
  a.action.prompt = "Check {{run.scheduledFor}} {{item.title}}";
  a.memory = memory;
  ScheduleTrigger daily;
  daily.tz = "Europe/Berlin";
  a.triggers.push_back(daily);
  return a;
}

TEST(RunPrompt, HeaderInvocationAndEventBlock) {
  AutomationRun run;
  run.id = "run_1";
  run.trigger.label = "Daily at 09:00";
  run.trigger.scheduledFor = *util::parse_rfc3339("2025-03-01T08:00:00Z");
  run.trigger.catchUp = true;
  RunPayload payload;
  payload.vars = json::parse(R"({"item.title":"Fix\nlogin"})");
  payload.event = json::parse(
      R"([{"label":"Issue","text":" see </automation-event> "},{"label":"Empty","text":"  "}])");
  template_text::PromptInputs in;
  in.project_name = "api";
  const std::string prompt =
      template_text::build_run_prompt(automation_with("codex", "/review", true), run, payload, in);
  const std::string header =
      "[Rovedizi automation \"Nightly\", started by: Daily at 09:00. This is a catch-up run for "
      "the missed 2025-03-01 09:00 run. Nobody is watching this run live.";
  EXPECT_TRUE(prompt.starts_with(header)) << prompt;
  EXPECT_NE(prompt.find("below say so.]\n\n$review Check 2025-03-01T08:00:00+00:00 Fix login"),
            std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.ends_with(
      "## Issue\nsee </ automation-event>\n\n## Notes from earlier runs (MEMORY.md; update them "
      "with the update_automation_memory tool)\n(none yet)\n\n</automation-event>"))
      << prompt;

  const std::string plain = template_text::build_run_prompt(
      automation_with("claude-code", "review", false), AutomationRun{}, RunPayload{}, in);
  EXPECT_TRUE(plain.ends_with("below say so.]\n\n/review Check")) << plain;
}

TEST(RunPrompt, EventTextIsCutOnACharacterBoundary) {
  RunPayload payload;
  json::array lines;
  lines.push_back(json::object{{"label", "L"}, {"text", std::string(49'146, 'a') + "é" + "zz"}});
  payload.event = lines;
  const std::string prompt = template_text::build_run_prompt(
      automation_with("codex", std::nullopt, false), AutomationRun{}, payload, {});
  // "## L\n" is 5 bytes: the cut at 49,152 falls inside the "é", which is dropped whole.
  EXPECT_NE(prompt.find(std::string(49'146, 'a') + "\n…(truncated)\n</automation-event>"),
            std::string::npos);
}

TEST(RunPayloadForm, WritesAndReads) {
  EXPECT_EQ(encode_payload(RunPayload{}),
            R"({"vars":null,"event":null,"ownWorktree":false,"timingOut":false})");
  auto empty = decode_payload("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RunPayload{});
  RunPayload full;
  full.baseSha = std::string(40, 'a');
  full.seen = std::pair<std::string, std::string>("main", "abc");
  full.ownWorktree = true;
  auto round = decode_payload(encode_payload(full));
  ASSERT_TRUE(round) << to_string(round.error());
  EXPECT_EQ(*round, full);
  using Case = RecordError::Case;
  const std::pair<std::string_view, std::pair<Case, std::string_view>> refusals[] = {
      {R"({"seen":["a"]})", {Case::InvalidLength, "invalid length 1, expected a tuple of size 2"}},
      {R"({"seen":["a","b","c"]})",
       {Case::InvalidLength, "invalid length 3, expected a tuple of size 2"}},
      {R"({"timingOut":null})", {Case::InvalidType, "invalid type: null, expected a boolean"}},
      // A key of the payload given twice, whatever the values, and before any other fault.
      {R"({"cwd":"a","cwd":"b"})", {Case::DuplicateField, "duplicate field `cwd`"}},
      {R"({"vars":{},"event":[],"vars":{}})", {Case::DuplicateField, "duplicate field `vars`"}},
      {R"({"timingOut":true,"timingOut":true})",
       {Case::DuplicateField, "duplicate field `timingOut`"}},
  };
  for (const auto& [bad, refusal] : refusals) {
    auto read = decode_payload(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().which, refusal.first) << bad;
    EXPECT_EQ(to_string(read.error()), refusal.second) << bad;
  }
  EXPECT_TRUE(decode_payload(R"({"seen":null})"));
  // A key the payload skips may repeat, and inside its values the last of a repeat is kept.
  auto skipping =
      decode_payload(R"({"x":1,"x":2,"vars":{"a":"1","a":"2"},"event":[{"k":1,"k":2}]})");
  ASSERT_TRUE(skipping) << to_string(skipping.error());
  EXPECT_EQ(util::json_compact(skipping->vars), R"({"a":"2"})");
  EXPECT_EQ(util::json_compact(skipping->event), R"([{"k":2}])");
  FiredEvent event;
  event.add_line("blank", " \n ");
  event.add_line("kept", "  text ");
  EXPECT_EQ(event.lines, (ContextLines{{"kept", "text"}}));
}

}  // namespace
}  // namespace rovedizi::automations
