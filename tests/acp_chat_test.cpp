// Chats whose agent speaks the Agent Client Protocol, over the loopback WebSocket against a real
// engine process: Claude's ACP agent (npm @zed-industries/claude-agent-acp@0.23.1) run as Hermes
// against the project's fake Anthropic server, and the scripted agent
// (harness/acp/testdata/scripted_agent.py) as Devin with its model listing. The harness list
// with the four families, Hermes's models from its session and its commands, Devin's models
// with the Fusion entry, a plain turn with the ACP session id, a read-only chat's command put to
// the user, no agent left after StopEngine and the same session restored after a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness/testing/live_run.h"
#include "tests/testing/agent_chat.h"

namespace rovedizi {
namespace {

using namespace tests::chat_names;

// Processes whose command line holds `text`.
int processes_with(const std::string& text) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // Read through the stream: a process that ends meanwhile fails the read (ESRCH), which
    // the buffer iterator would throw.
    std::ifstream cmdline(entry.path() / "cmdline");
    std::ostringstream read;
    read << cmdline.rdbuf();
    const std::string line = read.str();
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

const std::string kScripted =
    std::string(ROVEDIZI_SOURCE_DIR) + "/harness/acp/testdata/scripted_agent.py";

// A discovery answer cut off by the family's 10 s limit: an error saying so, or, for a family
// that falls back to its built-in models, the engine's log of the refresh that timed out.
bool discovery_timed_out(const json::value& reply, std::string_view log_since) {
  if (log_since.find("(code=timeout") != std::string_view::npos) return true;
  const auto* o = reply.if_object();
  if (!o || !o->contains("error")) return false;
  const std::string text = util::json_compact(o->at("error"));
  for (const char* word : {"timeout", "timed out", "did not complete within"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// `method` with `params`, asked again (forced past the catalog's back-off) while the answer is
// the discovery's time-out, or an empty command list: on a loaded machine the agent program can
// take longer than the limit to start, or announce its commands after the 2 s a command
// discovery waits for them, which says nothing about what it lists.
asio::awaitable<json::value> discovered(ChatClient& chat, const app::testing::Child& engine,
                                        std::string method, json::object params) {
  json::value reply;
  for (int ask = 0; ask < 4; ++ask) {
    if (ask > 0 && method == "ListModels") params["force"] = true;
    const std::size_t logged = engine.err().size();
    auto asking = chat.call(method, params);
    reply = co_await std::move(asking);
    const std::string log = engine.err();
    const bool announced_late =
        method == "ListCommands" && reply.is_array() && reply.as_array().empty();
    if (!announced_late &&
        !discovery_timed_out(reply, std::string_view(log).substr(std::min(logged, log.size()))))
      break;
  }
  co_return reply;
}

class AcpChat : public tests::InstalledAgentChatTest {
 protected:
  fs::path install(std::string& why) override {
    auto program = harness::testing::npm_install(
        fs::path(ROVEDIZI_NPM_ACP_DIR) / "-zed-industries-claude-agent-acp",
        "@zed-industries/claude-agent-acp@0.23.1", "claude-agent-acp", why);
    if (!program) why = "Claude's ACP agent is not available: " + why;
    return program.value_or(fs::path());
  }

  void prepare() override {
    fs::create_directories(home() / ".claude");
    // Hermes is Claude's ACP agent behind a wrapper that sets its offline environment and drops
    // the adapter's "acp" argument.
    wrapper_ = dir_.path() / "hermes-wrapper";
    std::ofstream out(wrapper_);
    out << "#!/bin/sh\n";
    for (const auto& [name, value] :
         harness::claude::testing::offline_env(server_->port(), home(), home() / ".claude"))
      out << "export " << name << "='" << value << "'\n";
    out << "exec '" << program_.string() << "'\n";
    out.close();
    fs::permissions(wrapper_, fs::perms::owner_all);
    std::ofstream(models_file())
        << R"json({"families":[{"family_label":"","variants":[{"model_uid":"adaptive",)json"
           R"json("label":"Adaptive"}]},{"family_label":"Fusion","variants":[{"model_uid":"f1",)json"
           R"json("label":"Fusion (Opus 4.7 + Sonnet 4.6)"}]}]})json";
  }

  fs::path models_file() const { return dir_.path() / "devin-models.json"; }

  Env engine_env() const override {
    return {{"HOME", home().string()},
            {"HERMES_EXECUTABLE", wrapper_.string()},
            {"DEVIN_EXECUTABLE", kScripted},
            {"SCRIPTED_MODELS", models_file().string()},
            {"GROK_EXECUTABLE", (dir_.path() / "no-grok").string()},
            {"ROVEDIZI_NO_LOGIN_SHELL", "1"},
            {"ROVEDIZI_ADAPTER_PREWARM", "0"}};
  }

  static json::object config(const char* sandbox, bool auto_approve) {
    return {{"harness", "hermes"}, {"sandbox", sandbox}, {"autoApprove", auto_approve}};
  }

  fs::path wrapper_;
};

TEST_F(AcpChat, HarnessesModelsAndCommandsOfTheAcpFamilies) {
  start_engine();
  auto listed = tests::run(tests::calls(engine_->port(), engine_->token(), {"ListHarnesses"}));
  auto reply = json::parse(listed.at(0));
  struct Family {
    const char* id;
    const char* installed;
    const char* steering;
  };
  for (const Family& f :
       {Family{"hermes", "true", "turn-boundary"}, Family{"devin", "true", "step-boundary"},
        Family{"grok", "false", "step-boundary"},
        Family{"antigravity", "false", "turn-boundary"}}) {
    const auto* row = tests::row_of(reply, "id", f.id);
    ASSERT_NE(row, nullptr) << listed.at(0);
    EXPECT_EQ(util::json_compact(row->at("installed")), f.installed) << f.id;
    EXPECT_EQ(text_of(*row, "steeringMode"), f.steering) << f.id;
  }
  EXPECT_EQ(util::json_compact(tests::row_of(reply, "id", "grok")->at("reasoningLevels")),
            R"(["low","medium","high"])");

  with_chat(
      [this](ChatClient& chat) -> asio::awaitable<void> {
        json::object hermes{{"harness", "hermes"}};
        auto asking_models = discovered(chat, engine_->child(), "ListModels", hermes);
        auto models = co_await std::move(asking_models);
        auto text = util::json_compact(models);
        EXPECT_NE(text.find(R"("id":"opus")"), std::string::npos) << text;
        EXPECT_EQ(text.find(R"("id":"default")"), std::string::npos) << text;
        EXPECT_NE(text.find(R"("id":"contextWindow")"), std::string::npos) << text;

        json::object devin{{"harness", "devin"}};
        auto asking_devin_models = discovered(chat, engine_->child(), "ListModels", devin);
        auto devin_models = co_await std::move(asking_devin_models);
        std::vector<std::string> ids;
        if (devin_models.is_array()) {
          for (const auto& m : devin_models.as_array()) ids.push_back(text_of(m.as_object(), "id"));
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"adaptive", "fusion"}))
            << util::json_compact(devin_models);

        json::object in_project{{"harness", "hermes"}, {"chatId", chat_id_}};
        auto asking_commands = discovered(chat, engine_->child(), "ListCommands", in_project);
        auto commands = co_await std::move(asking_commands);
        EXPECT_TRUE(commands.is_array() && !commands.as_array().empty())
            << util::json_compact(commands);
      },
      config("danger-full-access", true));
  stop_engine();
}

TEST_F(AcpChat, PlainTurnThenRestoreAfterARestart) {
  start_engine();
  std::string session;
  with_chat(
      [&](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("say hello");
        EXPECT_TRUE(co_await chat.until_transcript(completed_with("hello from the fake server")))
            << chat.transcript_text();
        EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
        EXPECT_EQ(outcome_of(*chat.session()), "completed");
        auto row = co_await chat.chat_row();
        session = text_of(row, "harnessSessionId");
        EXPECT_EQ(text_of(row, "harnessSessionHarness"), "hermes") << util::json_compact(row);
      },
      config("danger-full-access", true));
  ASSERT_FALSE(session.empty());
  stop_engine();
  EXPECT_EQ(processes_with(wrapper_.string()), 0);

  start_engine();
  with_chat(
      [&](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("say hello again");
        EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
        EXPECT_EQ(outcome_of(*chat.session()), "completed") << chat.transcript_text();
        auto row = co_await chat.chat_row();
        EXPECT_EQ(text_of(row, "harnessSessionId"), session);
      },
      config("danger-full-access", true), false);
  auto lines = server_->requests();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("say hello again"), std::string::npos) << lines.back();
  // The restored session sends the earlier turn along: the request holds more than one message.
  EXPECT_EQ(lines.back().find(R"("messages": 1,)"), std::string::npos) << lines.back();
  stop_engine();
}

TEST_F(AcpChat, ReadOnlyChatAsksBeforeACommandRuns) {
  start_engine();
  with_chat(
      [this](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("RUN_BASH");
        auto input = co_await tests::asked_input(chat);
        if (!input) co_return;
        const auto& q = tests::first_question(*input);
        std::string reject;
        // The options are the agent's own labels.
        for (const auto& option : q.at("options").as_array()) {
          if (!option.is_string()) continue;
          std::string label(option.get_string());
          if (label.find("eject") != std::string::npos) reject = label;
        }
        EXPECT_FALSE(reject.empty()) << util::json_compact(q);
        EXPECT_EQ(co_await tests::answer_first(chat, *input, reject), "");
        EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
        EXPECT_FALSE(fs::exists(project() / "made-by-bash.txt"));
      },
      config("read-only", false));
  stop_engine();
}

}  // namespace
}  // namespace rovedizi

namespace rovedizi {
namespace {

// Antigravity from its managed server: a release in the managed adapters folder (here the
// scripted agent behind a small script, verified by its code-signature stamp) makes it
// installed; its commands over RPC are the agent's with the skills of its home, and its
// per-level models come folded.
class AntigravityChat : public tests::AgentChatTest {
 protected:
  void SetUp() override {
    const auto release = adapters() / "antigravity-acp" / "1.2.1";
    fs::create_directories(release);
    fs::create_directories(project());
    std::ofstream(release / ".rovedizi-install-ok") << "google-code-signature\n";
    const auto server = release / "agy_acp_server.par";
    std::ofstream(server) << "#!/bin/sh\nexec '" << kScripted << "' \"$@\"\n";
    fs::permissions(server, fs::perms::owner_all);
    const auto skill = gemini() / "config" / "skills" / "ship";
    fs::create_directories(skill);
    std::ofstream(skill / "SKILL.md")
        << "---\nname: ship\ndescription: Ships it. Then more.\n---\n";
  }

  fs::path adapters() const { return dir_.path() / "adapters"; }
  fs::path gemini() const { return dir_.path() / "gemini"; }
  fs::path project() const override { return dir_.path() / "project"; }

  Env engine_env() const override {
    return {{"HOME", (dir_.path() / "home").string()},
            {"ROVEDIZI_ADAPTERS_DIR", adapters().string()},
            {"GEMINI_HOME", gemini().string()},
            {"ANTIGRAVITY_ACP_EXECUTABLE", std::nullopt},
            {"SCRIPTED_MODEL_SELECT", "gemini-x-low=Gemini X (Low),gemini-x-high=Gemini X (High)"},
            {"ROVEDIZI_NO_LOGIN_SHELL", "1"},
            {"ROVEDIZI_ADAPTER_PREWARM", "0"}};
  }
};

TEST_F(AntigravityChat, ManagedServerIsInstalledWithItsSkillsAndFoldedModels) {
  start_engine();
  auto listed = tests::run(tests::calls(engine_->port(), engine_->token(), {"ListHarnesses"}));
  auto reply = json::parse(listed.at(0));
  const auto* row = tests::row_of(reply, "id", "antigravity");
  ASSERT_NE(row, nullptr) << listed.at(0);
  EXPECT_EQ(util::json_compact(row->at("installed")), "true");
  with_chat(
      [this](ChatClient& chat) -> asio::awaitable<void> {
        json::object in_project{{"harness", "antigravity"}, {"chatId", chat_id_}};
        auto commands = co_await chat.call("ListCommands", in_project);
        auto text = util::json_compact(commands);
        EXPECT_NE(text.find(R"("name":"review")"), std::string::npos) << text;
        EXPECT_NE(text.find(R"("name":"ship","description":"Ships it.")"), std::string::npos)
            << text;
        json::object antigravity{{"harness", "antigravity"}};
        auto models = co_await chat.call("ListModels", antigravity);
        auto listing = util::json_compact(models);
        EXPECT_NE(listing.find(R"("id":"gemini-x")"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("gemini-x-low"), std::string::npos) << listing;
      },
      json::object{{"harness", "antigravity"}, {"sandbox", "read-only"}, {"autoApprove", false}});
  stop_engine();
}

}  // namespace
}  // namespace rovedizi
