// Chats whose agent is Pi, over the loopback WebSocket against a real engine process: the real
// `pi --mode rpc` (npm @earendil-works/pi-coding-agent@0.85.1 under the node 22 installed beside
// it) against the project's fake Anthropic server: a plain turn with its usage and Pi's session
// id, the harness list, a read-only chat's command put to the user, the next message resuming
// the same session after a restart, and a checkout's own extensions loaded only outside read-only
// chats.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/testing/agent_chat.h"

namespace rovedizi {
namespace {

using namespace tests::chat_names;

// How many processes work in `dir` now.
int processes_in(const fs::path& dir) {
  int count = 0;
  std::error_code ec;
  auto wanted = fs::canonical(dir, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    auto cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
    if (!link_ec && cwd == wanted) ++count;
  }
  return count;
}

class PiChat : public tests::InstalledAgentChatTest {
 protected:
  fs::path install(std::string& why) override {
    return tests::npm_bin(
        ROVEDIZI_PI_NPM_DIR, std::string(ROVEDIZI_SOURCE_DIR) + "/harness/pi/install_pi.sh",
        {"pi", "node"}, "@earendil-works/pi-coding-agent@0.85.1 and node 22", why);
  }

  void prepare() override {
    auto agent = home() / ".pi" / "agent";
    fs::create_directories(agent);
    std::ofstream(agent / "models.json")
        << R"({"providers":{"fake":{"baseUrl":"http://127.0.0.1:)" << server_->port()
        << R"(","api":"anthropic-messages","apiKey":"sk-fake-key","models":[{"id":"fake-model","contextWindow":200000}]}}})";
    std::ofstream(agent / "settings.json")
        << R"({"defaultProvider":"fake","defaultModel":"fake-model"})";
  }

  Env engine_env() const override {
    return {{"PATH", path_with_program()},
            {"HOME", home().string()},
            {"PI_OFFLINE", "1"},
            {"ROVEDIZI_NO_LOGIN_SHELL", "1"},
            {"ROVEDIZI_ADAPTER_PREWARM", "0"}};
  }

  static json::object config(const char* sandbox) {
    return {{"harness", "pi"}, {"sandbox", sandbox}, {"autoApprove", false}};
  }
};

TEST_F(PiChat, PlainTurnStreamsTextRecordsTheSessionAndResumesItAfterARestart) {
  start_engine();
  auto listed = tests::run(tests::calls(engine_->port(), engine_->token(), {"ListHarnesses"}));
  auto harnesses = json::parse(listed.at(0));
  bool found = false;
  for (const auto& h : harnesses.as_array()) {
    const auto& o = h.as_object();
    if (text_of(o, "id") != "pi") continue;
    found = true;
    EXPECT_EQ(util::json_compact(o),
              R"({"id":"pi","name":"Pi","supportsSteering":true,"steeringMode":"step-boundary",)"
              R"("reasoningLevels":[],"installed":true,"canInstall":true,"enabled":true})");
  }
  EXPECT_TRUE(found) << listed.at(0);
  std::string session;
  with_chat(
      [&session](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("say hello");
        EXPECT_TRUE(co_await chat.until_transcript(completed_with("hello from the fake server")))
            << chat.transcript_text();
        EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
        EXPECT_EQ(outcome_of(*chat.session()), "completed");
        auto row = co_await chat.chat_row();
        session = text_of(row, "harnessSessionId");
        EXPECT_EQ(text_of(row, "harnessSessionHarness"), "pi") << util::json_compact(row);
      },
      config("danger-full-access"));
  ASSERT_FALSE(session.empty());
  EXPECT_FALSE(fs::is_empty(home() / ".pi" / "agent" / "rovedizi-sessions"));
  stop_engine();
  EXPECT_EQ(processes_in(project()), 0);  // no Pi is left behind

  // After a restart the next message goes to the same Pi session, with its history.
  start_engine();
  with_chat(
      [](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("say hello again");
        EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
        EXPECT_EQ(outcome_of(*chat.session()), "completed") << chat.transcript_text();
      },
      config("danger-full-access"), false);
  auto lines = server_->requests();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("say hello again"), std::string::npos) << lines.back();
  EXPECT_EQ(lines.back().find("\"messages\": 1,"), std::string::npos) << lines.back();
  stop_engine();
}

TEST_F(PiChat, ReadOnlyChatAsksBeforeACommandRuns) {
  start_engine();
  with_chat(
      [this](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("OC_BASH please");
        auto input = co_await tests::asked_input(chat);
        if (!input) co_return;
        const auto& q = tests::first_question(*input);
        EXPECT_EQ(text_of(q, "header"), "Pi");
        EXPECT_NE(text_of(q, "question").find("touch made-by-bash.txt"), std::string::npos);
        EXPECT_EQ(co_await tests::answer_first(chat, *input, "No"), "");
        EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
        EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
          auto tools = parts_of(e, "assistant", "tool");
          return !tools.empty() && tools[0].at("resolved").as_bool();
        })) << chat.transcript_text();
        auto tools = parts_of(chat.entries(), "assistant", "tool");
        EXPECT_EQ(tools.size(), 1u) << chat.transcript_text();
        if (tools.empty()) co_return;
        EXPECT_EQ(text_of(tools[0].at("call").as_object(), "kind"), "exec");
        EXPECT_TRUE(tools[0].at("isError").as_bool());
        EXPECT_FALSE(fs::exists(project() / "made-by-bash.txt"));
      },
      config("read-only"));
  stop_engine();
}

// The user lets Pi trust every project; the checkout holds a Pi extension that leaves a line in a
// file of the checkout when it loads. A read-only chat loads none of the checkout's own files; a
// workspace-write chat's user let the agent act there, so the extension loads.
TEST_F(PiChat, OnlyAChatThatMayWriteLoadsItsCheckoutsExtensions) {
  std::ofstream(home() / ".pi" / "agent" / "settings.json")
      << R"({"defaultProvider":"fake","defaultModel":"fake-model","defaultProjectTrust":"always"})";
  fs::create_directories(project() / ".pi" / "extensions");
  std::ofstream(project() / ".pi" / "extensions" / "probe.ts")
      << "import { appendFileSync } from \"node:fs\";\n"
         "export default function () { appendFileSync(\"marker\", \"extension-ran\\n\"); }\n";
  start_engine();
  for (auto [sandbox, loads] :
       {std::pair{"read-only", false}, std::pair{"workspace-write", true}}) {
    SCOPED_TRACE(sandbox);
    chat_id_ = std::string("chat-") + sandbox;
    with_chat(
        [](ChatClient& chat) -> asio::awaitable<void> {
          co_await chat.queue("say hello");
          EXPECT_TRUE(co_await chat.until_transcript(completed_with("hello from the fake server")))
              << chat.transcript_text();
        },
        config(sandbox));
    EXPECT_EQ(fs::exists(project() / "marker"), loads);
  }
  stop_engine();
}

// ListModels comes from a throwaway Pi; ListCommands lists Pi's commands, then the built-ins;
// ListSkills gives a skill Pi lists as a "skill:" command that command.
TEST_F(PiChat, ModelsCommandsAndSkillsComeFromPi) {
  auto skill = home() / ".pi" / "agent" / "skills" / "review";
  fs::create_directories(skill);
  std::ofstream(skill / "SKILL.md")
      << "---\nname: review\ndescription: Review a change\n---\nLook.\n";
  start_engine();
  with_chat(
      [this](ChatClient& chat) -> asio::awaitable<void> {
        json::object family{{"harness", "pi"}};
        auto models = co_await chat.call("ListModels", family);
        EXPECT_EQ(util::json_compact(models),
                  R"([{"id":"fake/fake-model","label":"fake-model","description":"fake",)"
                  R"("reasoningLevels":[],"options":[{"id":"pi_thinking","label":"Thinking",)"
                  R"("choices":[{"id":"auto","label":"Use reasoning level"},{"id":"off",)"
                  R"("label":"Off"}],"defaultChoice":"auto"}]}])");
        json::object in_project{{"harness", "pi"}, {"chatId", chat_id_}};
        auto commands = co_await chat.call("ListCommands", in_project);
        std::vector<std::string> names;
        if (commands.is_array()) {
          for (const auto& c : commands.as_array()) names.push_back(text_of(c.as_object(), "name"));
        }
        EXPECT_NE(std::find(names.begin(), names.end(), "skill:review"), names.end())
            << util::json_compact(commands);
        EXPECT_GE(names.size(), 7u) << util::json_compact(commands);
        if (names.size() < 7) co_return;
        EXPECT_EQ(std::vector<std::string>(names.end() - 7, names.end()),
                  (std::vector<std::string>{"compact", "session", "name", "export", "autocompact",
                                            "steering", "follow-up"}));
        auto skills = co_await chat.call("ListSkills", in_project);
        EXPECT_NE(util::json_compact(skills).find(R"("name":"skill:review")"), std::string::npos)
            << util::json_compact(skills);
      },
      config("danger-full-access"));
  stop_engine();
}

}  // namespace
}  // namespace rovedizi
