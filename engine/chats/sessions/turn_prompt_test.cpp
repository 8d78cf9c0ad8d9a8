// The text an agent family receives: cursor's earlier messages, slash commands per family, the
// refusal of another family's native skill and the engine's MCP server entry.

#include "engine/chats/sessions/turn_prompt.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "proto/invocation.h"

namespace rovedizi::sessions {
namespace {

using chat_doc::EntryRole;
using chat_doc::MessagePart;
using chat_doc::SessionMessageEntry;

// Sets just the fields the prompt code reads: id, role and parts.
SessionMessageEntry prompt_entry(std::string id, EntryRole role, std::vector<MessagePart> parts) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.role = role;
  e.parts = std::move(parts);
  return e;
}
// Every text part shares the id "t0", since the code under test looks at `text` alone.
MessagePart text(std::string t) {
  return MessagePart{MessagePart::Text{"t0", std::move(t)}};
}
MessagePart reasoning(std::string t) {
  return MessagePart{MessagePart::Reasoning{"r0", std::move(t)}};
}

// Builds the link through the library, so the cases do not depend on how a link is spelled.
std::string invoke(const proto::Invocation& inv) {
  return proto::invocation::canonical_link(inv);
}

TEST(CursorPrompt, CarriesTheEarlierUserMessagesTheAgentHasNotSeen) {
  // Indexes run from 0 for u1 to 6 for later, and the turn's own message sits at 5. Five of the
  // seven entries are user messages, which is the count the last check expects.
  const std::vector<SessionMessageEntry> t = {
      prompt_entry("u1", EntryRole::User, {text("first")}),
      prompt_entry("a1", EntryRole::Assistant, {text("answer")}),
      prompt_entry("u2", EntryRole::User, {text("second")}),
      prompt_entry("a2", EntryRole::Assistant, {reasoning("")}),  // no output: not a boundary
      prompt_entry("u3", EntryRole::User, {text("third")}),
      prompt_entry("now", EntryRole::User, {text("current")}),
      prompt_entry("later", EntryRole::User, {text("after the turn")}),
  };
  struct Case {
    const char* name;
    std::optional<std::string> turn;
    bool resumes;
    std::string expected;
  };
  // In the resumed case the walk back from index 5 passes a2, whose reasoning is empty, and stops
  // at a1, so u2 and u3 remain. For "gone" the range ends at 7 instead, which adds "current" and
  // "after the turn". For "u1" the range is empty and the prompt comes back without JSON around
  // it.
  const std::vector<Case> cases = {
      {"fresh session: every user message before the turn", "now", false,
       R"({"previousUserMessages":["first","second","third"],"currentUserMessage":"go"})"},
      {"resumed: only what follows the last assistant output", "now", true,
       R"({"previousUserMessages":["second","third"],"currentUserMessage":"go"})"},
      {"no turn message in the transcript: all of it counts", "gone", true,
       R"({"previousUserMessages":["second","third","current","after the turn"],)"
       R"("currentUserMessage":"go"})"},
      {"nothing earlier: the prompt alone", "u1", false, "go"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cursor_prompt("go", t, c.turn, c.resumes), c.expected) << c.name;
  }
  // Without a turn message id every message counts as earlier.
  EXPECT_EQ(boost::json::parse(cursor_prompt("go", t, std::nullopt, false))
                .at("previousUserMessages")
                .as_array()
                .size(),
            5u);
}

TEST(CursorPrompt, ExpandsChatMentionsInEveryMessage) {
  const std::string mention = "[Plan](rovedizi-chat:chat-9)";
  // The same mention serves as the earlier message and as the current prompt, so the two outputs
  // can be compared with each other.
  const std::vector<SessionMessageEntry> t = {prompt_entry("u1", EntryRole::User, {text(mention)})};
  auto prompt = boost::json::parse(cursor_prompt(mention, t, std::nullopt, false));
  const std::string earlier(prompt.at("previousUserMessages").as_array().at(0).as_string());
  const std::string current(prompt.at("currentUserMessage").as_string());
  EXPECT_EQ(earlier, agent_text(mention, HarnessKind::Cursor));
  EXPECT_EQ(current, earlier);
  // Needed beside the equality checks, which would also hold if the link had been left unexpanded
  // in both places.
  EXPECT_EQ(earlier.find("rovedizi-chat:"), std::string::npos) << earlier;
}

TEST(AgentText, OpencodeTakesThePromptUnchangedOthersExpanded) {
  const std::string mention = "see [Plan](rovedizi-chat:chat-9)";
  // Compared whole, because an unchanged prompt is the promise; the next check asks only that the
  // raw link is gone, so the wording of the expansion stays free to change.
  EXPECT_EQ(agent_text(mention, HarnessKind::Opencode), mention);
  EXPECT_EQ(agent_text(mention, HarnessKind::ClaudeCode).find("rovedizi-chat:"), std::string::npos);
}

TEST(SlashCommand, RecognisedPerFamily) {
  const std::string command_link = invoke({proto::Invocation::Command{"review"}});
  // The skill carries a command of the Pi family, which `is_slash_command` compares with the kind
  // it is asked about.
  const std::string pi_skill = invoke({proto::Invocation::Skill{
      "x", "harness-skill:x", proto::SkillCommand{"x", HarnessKind::Pi}}});
  struct Case {
    std::string prompt;
    HarnessKind kind;
    bool slash;
  };
  // The rows without a link are settled by the text form: two spaces and a newline before the
  // slash are accepted, four spaces or a tab are not. A command link after a single space is
  // accepted before any text is rewritten, whatever the family. After "text " the link no longer
  // leads, so that row falls through to the text form and is turned down there.
  const std::vector<Case> cases = {
      {"/compact", HarnessKind::ClaudeCode, true},
      {"  \n/compact now", HarnessKind::Codex, true},
      {"    /compact", HarnessKind::ClaudeCode, false},  // four spaces of indentation
      {"\t/compact", HarnessKind::ClaudeCode, false},
      {"/", HarnessKind::ClaudeCode, false},
      {"please /compact", HarnessKind::ClaudeCode, false},
      {" " + command_link + " with words", HarnessKind::ClaudeCode, true},
      {" " + command_link, HarnessKind::Codex, true},
      {pi_skill, HarnessKind::Pi, true},
      {"text " + command_link, HarnessKind::ClaudeCode, false},
  };
  // The family is printed with the prompt because the same command link appears under several
  // families.
  for (const auto& c : cases) {
    EXPECT_EQ(is_slash_command(c.prompt, c.kind), c.slash)
        << c.prompt << " for " << c.kind.wire_name();
  }
}

TEST(NativeSkill, AnotherFamilysSkillIsRefusedWithItsName) {
  const std::string pi_skill = invoke({proto::Invocation::Skill{
      "x", "harness-skill:x", proto::SkillCommand{"x", HarnessKind::Pi}}});
  EXPECT_FALSE(native_skill_refusal("plain text", HarnessKind::Codex));
  // The skill stands after "use ", so this also shows that the check does not depend on the link
  // leading the prompt, unlike the slash command test.
  EXPECT_FALSE(native_skill_refusal("use " + pi_skill, HarnessKind::Pi));
  auto refused = native_skill_refusal("use " + pi_skill, HarnessKind::Codex);
  ASSERT_TRUE(refused);
  // Pins the skill's name in the message, not the rest of the wording.
  EXPECT_NE(refused->message.find("$x"), std::string::npos) << refused->message;
}

TEST(EngineMcpServer, EntryNamesTheEngineAndTheChat) {
  McpServerSource source;
  source.rpc_port = 28654;
  source.executable = "/opt/rovedizi/bin/rovedizi";
  source.ipc_token_file = "/data/ipc-token";
  auto entry = engine_mcp_server(source, "chat-1", "device-a", false);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "rovedizi");
  EXPECT_EQ(entry->command, "/opt/rovedizi/bin/rovedizi");
  EXPECT_EQ(entry->args, std::vector<std::string>{"mcp"});
  // The whole map is compared, so a stray variable fails too: with no data directory and no
  // automation run, neither of those variables may appear.
  EXPECT_EQ(entry->env, (std::map<std::string, std::string>{
                            {"VEDADERI_ZEV_IROD", "28654"},
                            {"ROVEDIZI_CHAT_ID", "chat-1"},
                            {"ROVEDIZI_DEVICE_ID", "device-a"},
                            {"ROVEDIZI_IPC_TOKEN_FILE", "/data/ipc-token"},
                        }));
  // `at` throws when the variable is absent, so a missing flag fails the test as well as a wrong
  // one.
  EXPECT_EQ(engine_mcp_server(source, "c", "d", true)->env.at("ROVEDIZI_AUTOMATION_RUN"), "1");

  // Each source below is a copy of the good one with a single field spoiled, so a failure points
  // at one cause. The byte 0xFF never occurs in UTF-8.
  McpServerSource bad_token = source;
  bad_token.ipc_token_file = std::filesystem::path("/data/\xff");
  EXPECT_FALSE(
      engine_mcp_server(bad_token, "c", "d", false)->env.contains("ROVEDIZI_IPC_TOKEN_FILE"));
  McpServerSource no_port = source;
  no_port.rpc_port = 0;
  EXPECT_FALSE(engine_mcp_server(no_port, "c", "d", false));
  // The same kind of bad byte in the executable path costs the whole entry, not one variable.
  McpServerSource bad_exe = source;
  bad_exe.executable = std::filesystem::path("/opt/\xfe/rovedizi");
  EXPECT_FALSE(engine_mcp_server(bad_exe, "c", "d", false));
  McpServerSource no_exe = source;
  no_exe.executable.reset();
  EXPECT_FALSE(engine_mcp_server(no_exe, "c", "d", false));
}

}  // namespace
}  // namespace rovedizi::sessions
