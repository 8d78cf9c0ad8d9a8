// The adapter against the real `pi --mode rpc` (npm @earendil-works/pi-coding-agent@0.85.1 under
// node 22) and the project's fake Anthropic server: whole turns offline, the confirm gate of a
// chat that asks first, steering, slash commands, stops, resume and discovery.

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "harness/pi/sessions.h"
#include "harness/pi/testing/support.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::pi {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class RealPi : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    ::signal(SIGPIPE, SIG_IGN);  // as the engine does
    std::string why;
    auto program = real_pi(why);
    if (!program) GTEST_SKIP() << "Pi is not available: " << why;
    fake_.emplace(fs::path(ROVEDIZI_SOURCE_DIR) / "tests/fake_models/fake_anthropic.py",
                  std::vector<std::string>{(dir_.path() / "requests.jsonl").string()});
    home_ = dir_.path() / "home";
    agent_ = write_agent_dir(home_, fake_->port());
    project_ = dir_.path() / "project";
    fs::create_directories(project_);
    settings_.executable = *program;
    settings_.agent_dir = agent_;
  }

  RunConfig config(std::string prompt, SandboxMode sandbox = SandboxMode::DangerFullAccess) {
    RunConfig c;
    c.prompt = std::move(prompt);
    c.cwd = project_.string();
    c.environment = fake_environment(home_);
    c.sandbox = sandbox;
    return c;
  }

  Outcome run(RunConfig c, int dones = 1, TestBridge::Answer answer = {}, React react = {}) {
    return harness::testing::run_async([&](boost::asio::any_io_executor ex) {
      return [](boost::asio::any_io_executor ex, PiSettings settings, RunConfig c, int dones,
                TestBridge::Answer answer, React react) -> boost::asio::awaitable<Outcome> {
        PiHarness adapter(ex, settings);
        LiveRun live(ex, answer);
        Outcome out;
        auto handle = co_await adapter.start_run(c, live.context());
        if (!handle) {
          out.error = handle.error();
          co_return out;
        }
        co_await harness::testing::gather(*handle, live, dones, react, out);
        co_await adapter.settle(std::chrono::seconds(10));
        co_return out;
      }(ex, settings_, std::move(c), dones, answer, react);
    });
  }

  std::vector<std::string> requests() const {
    return harness::testing::file_lines(dir_.path() / "requests.jsonl");
  }

  harness::testing::TempDir dir_;
  std::optional<harness::testing::FakeServer> fake_;
  fs::path home_, agent_, project_;
  PiSettings settings_;
};

TEST_F(RealPi, PlainTurnStreamsTextAndCompletesWithUsageAndTheSessionId) {
  auto out = run(config("say hello"));
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto started = all_of<event::SessionStarted>(out.events);
  ASSERT_EQ(started.size(), 1u) << dump(out.events);
  EXPECT_EQ(started[0].harness, HarnessKind::Pi);
  EXPECT_EQ(started[0].model, "fake-model");
  EXPECT_FALSE(started[0].session_id.empty());
  EXPECT_EQ(all_text(out.events), "hello from the fake server");
  auto done = last_done(out);
  EXPECT_EQ(done.status, DoneStatus::Completed) << dump(out.events);
  EXPECT_EQ(done.session_id, started[0].session_id);
  auto usage = all_of<event::Usage>(out.events);
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage.back().input_tokens, 12u);  // 7 + 3 cached + 2 written
  EXPECT_EQ(usage.back().output_tokens, 5u);
  auto context = all_of<event::ContextUsage>(out.events);
  ASSERT_FALSE(context.empty());
  EXPECT_EQ(context.back().tokens, 17u);
  EXPECT_EQ(context.back().window, 200000u);
  auto commands = all_of<event::AvailableCommands>(out.events);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].commands.back().name, "follow-up");
  // The session is recorded for a later resume, naming Pi's own session file.
  std::ifstream record(
      sessions::record_path(agent_ / "rovedizi-sessions", done.session_id.value()));
  std::string text((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"sessionFile\":\"/"), std::string::npos) << text;
}

TEST_F(RealPi, BashTurnInFullAccessRunsTheCommandUnasked) {
  auto out = run(config("OC_BASH please"));
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto calls = all_of<event::ToolCall>(out.events);
  ASSERT_EQ(calls.size(), 1u) << dump(out.events);
  EXPECT_EQ(calls[0].call.value.at("kind"), "exec");
  EXPECT_EQ(calls[0].call.value.at("command"), "touch made-by-bash.txt && echo done-touch");
  auto results = all_of<event::ToolResult>(out.events);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].is_error);
  EXPECT_EQ(results[0].output, "done-touch\n");
  EXPECT_TRUE(fs::exists(project_ / "made-by-bash.txt"));
  EXPECT_TRUE(out.asked.empty());
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed) << dump(out.events);
}

TEST_F(RealPi, WriteAndEditResultsCarryTheirDiffs) {
  auto written = run(config("PI_WRITE now"));
  ASSERT_FALSE(written.error) << written.error->to_string();
  auto results = all_of<event::ToolResult>(written.events);
  ASSERT_EQ(results.size(), 1u) << dump(written.events);
  EXPECT_EQ(results[0].diff, (ToolDiff{"notes.txt", std::nullopt, "first line\n"}));
  auto edited = run(config("PI_EDIT now"));
  auto calls = all_of<event::ToolCall>(edited.events);
  ASSERT_EQ(calls.size(), 1u) << dump(edited.events);
  EXPECT_EQ(calls[0].call.value.at("kind"), "editFile");
  EXPECT_EQ(calls[0].call.value.at("old_string"), "first");
  results = all_of<event::ToolResult>(edited.events);
  ASSERT_EQ(results.size(), 1u) << dump(edited.events);
  EXPECT_FALSE(results[0].is_error) << dump(edited.events);
  EXPECT_EQ(results[0].diff, (ToolDiff{"notes.txt", "first", "second"}));
  std::ifstream in(project_ / "notes.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "second line\n");
}

// The engine's MCP server reaches Pi through the per-run bridge extension.
TEST_F(RealPi, BridgedMcpToolsAreCalledThroughTheExtension) {
  auto c = config("PI_MCP now");
  c.mcp_server =
      McpServerEntry{"rovedizi",
                     "python3",
                     {(fs::path(ROVEDIZI_SOURCE_DIR) / "harness/pi/testdata/mcp_echo.py").string()},
                     {}};
  auto out = run(c);
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto calls = all_of<event::ToolCall>(out.events);
  ASSERT_EQ(calls.size(), 1u) << dump(out.events);
  EXPECT_EQ(calls[0].call.value.at("kind"), "mcp");
  EXPECT_EQ(calls[0].call.value.at("tool"), "echo");
  auto results = all_of<event::ToolResult>(out.events);
  ASSERT_EQ(results.size(), 1u) << dump(out.events);
  EXPECT_FALSE(results[0].is_error) << dump(out.events);
  EXPECT_EQ(results[0].output, "echoed ping");
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed);
}

// A provider failure inside the message ends the turn errored with the provider's text.
TEST_F(RealPi, ProviderFailureEndsTheTurnErrored) {
  auto out = run(config("ERR400 please"));
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto done = last_done(out);
  EXPECT_EQ(done.status, DoneStatus::Errored) << dump(out.events);
  EXPECT_NE(done.error.value_or("").find("fake bad request"), std::string::npos)
      << dump(out.events);
}

// A chat that asks first: the command is put to the user through Pi's confirm question, and the
// answer decides whether it runs.
TEST_F(RealPi, ReadOnlyAndWorkspaceChatsAskBeforeBashAndFollowTheAnswer) {
  struct Case {
    SandboxMode sandbox;
    const char* answer;
    bool runs;
  };
  for (const auto& c :
       {Case{SandboxMode::ReadOnly, "No", false}, Case{SandboxMode::ReadOnly, "Yes", true},
        Case{SandboxMode::WorkspaceWrite, "No", false}}) {
    SCOPED_TRACE(c.answer);
    fs::remove(project_ / "made-by-bash.txt");
    auto out = run(config("OC_BASH please", c.sandbox), 1, answer_with(c.answer));
    ASSERT_FALSE(out.error) << out.error->to_string();
    ASSERT_EQ(out.asked.size(), 1u) << dump(out.events);
    EXPECT_EQ(out.asked[0][0].header, "Pi");
    EXPECT_EQ(out.asked[0][0].options, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_NE(out.asked[0][0].question.find("touch made-by-bash.txt"), std::string::npos)
        << out.asked[0][0].question;
    auto results = all_of<event::ToolResult>(out.events);
    ASSERT_EQ(results.size(), 1u) << dump(out.events);
    EXPECT_EQ(results[0].is_error, !c.runs);
    EXPECT_EQ(fs::exists(project_ / "made-by-bash.txt"), c.runs);
    EXPECT_EQ(last_done(out).status, DoneStatus::Completed) << dump(out.events);
  }
}

TEST_F(RealPi, StopDuringATurnAbortsAndEndsInterrupted) {
  bool stopped = false;
  auto out = run(config("HOLD story"), 1, {}, [&](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::TextDelta>(e.value) && !stopped) {
      stopped = true;
      live.stop.sender.send(true);
    }
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto done = last_done(out);
  EXPECT_EQ(done.status, DoneStatus::Interrupted) << dump(out.events);
  EXPECT_EQ(all_of<event::Done>(out.events).size(), 1u);
}

TEST_F(RealPi, MessageDuringATurnSteersAndIsDeliveredInTheSameTurn) {
  bool sent = false;
  auto out = run(config("SLOW story"), 1, {}, [&](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::TextDelta>(e.value) && !sent) {
      sent = true;
      live.commands->send("and also hello");
    }
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_EQ(all_of<event::Steered>(out.events).size(), 1u) << dump(out.events);
  EXPECT_EQ(all_of<event::Done>(out.events).size(), 1u);
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed) << dump(out.events);
  bool delivered = false;
  for (const auto& line : requests())
    delivered = delivered || line.find("and also hello") != std::string::npos;
  EXPECT_TRUE(delivered);
}

// A built-in command typed during a turn waits for the turn's end, then runs as its own turn.
TEST_F(RealPi, BuiltinCommandDuringATurnWaitsForItsEnd) {
  bool sent = false;
  auto out = run(config("SLOW story"), 2, {}, [&](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::TextDelta>(e.value) && !sent) {
      sent = true;
      live.commands->send("/session");
    }
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto dones = all_of<event::Done>(out.events);
  ASSERT_EQ(dones.size(), 2u) << dump(out.events);
  EXPECT_EQ(dones[0].status, DoneStatus::Completed);
  EXPECT_EQ(dones[1].status, DoneStatus::Completed);
  std::string before, after;
  bool first_done = false;
  for (const auto& e : out.events) {
    if (std::holds_alternative<event::Done>(e.value)) first_done = true;
    if (const auto* t = std::get_if<event::TextDelta>(&e.value))
      (first_done ? after : before) += t->text;
  }
  EXPECT_EQ(before.find("sessionId"), std::string::npos) << before;
  EXPECT_NE(after.find("\"sessionId\""), std::string::npos) << after;
}

TEST_F(RealPi, SlashCommandsAnswerWithPiData) {
  auto out = run(config("/session"));
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto text = all_text(out.events);
  EXPECT_NE(text.find("\"sessionId\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"sessionFile\""), std::string::npos) << text;
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed) << dump(out.events);
  auto named = run(config("/name   my  chat  "));
  EXPECT_EQ(all_text(named.events), "Pi command completed.") << dump(named.events);
  EXPECT_TRUE(requests().empty());
}

TEST_F(RealPi, NextRunResumesTheSessionWithItsHistory) {
  auto first = run(config("say hello"));
  auto started = all_of<event::SessionStarted>(first.events);
  ASSERT_EQ(started.size(), 1u) << dump(first.events);
  auto again = config("say hello again");
  again.resume_session = started[0].session_id;
  auto second = run(again);
  auto resumed = all_of<event::SessionStarted>(second.events);
  ASSERT_EQ(resumed.size(), 1u) << dump(second.events);
  EXPECT_EQ(resumed[0].session_id, started[0].session_id);
  EXPECT_TRUE(all_of<event::Error>(second.events).empty()) << dump(second.events);
  EXPECT_EQ(last_done(second).status, DoneStatus::Completed);
  auto lines = requests();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"messages\": 3"), std::string::npos) << lines.back();
}

TEST_F(RealPi, MissingSessionFileStartsANewSessionWithTheNotice) {
  auto c = config("say hello");
  c.resume_session = "no-such-session";
  auto out = run(c);
  auto errors = all_of<event::Error>(out.events);
  ASSERT_EQ(errors.size(), 1u) << dump(out.events);
  EXPECT_EQ(errors[0].message,
            "Pi could not restore session no-such-session; starting a new session without the "
            "previous context: native session file for no-such-session was not found");
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed) << dump(out.events);
}

// A test extension's questions, one of each kind, each answered exactly once.
TEST_F(RealPi, ExtensionQuestionsAreAskedAndAnsweredByKind) {
  fs::create_directories(agent_ / "extensions");
  fs::copy_file(fs::path(ROVEDIZI_SOURCE_DIR) / "harness/pi/testdata/ask_extension.ts",
                agent_ / "extensions" / "ask.ts");
  TestBridge::Answer answer = [](const std::vector<UserInputQuestion>& questions) {
    std::vector<UserInputAnswer> answers;
    for (const auto& q : questions) {
      std::string label = q.question == "Go?\nReally" ? "Yes"
                          : q.question == "Pick"      ? "blue"
                          : q.question == "Name?"     ? "Ada"
                          : q.question == "Edit"      ? "edited text"
                                                      : "green";  // not offered: cancelled
      answers.push_back(UserInputAnswer{q.id, {label}});
    }
    return std::optional(answers);
  };
  auto out = run(config("/ask"), 1, answer);
  ASSERT_FALSE(out.error) << out.error->to_string();
  ASSERT_EQ(out.asked.size(), 5u) << dump(out.events);
  EXPECT_EQ(out.asked[3][0].prefill, "draft");
  EXPECT_TRUE(out.asked[3][0].multiline);
  EXPECT_EQ(out.asked[1][0].options, (std::vector<std::string>{"red", "blue"}));
  EXPECT_NE(
      all_text(out.events)
          .find(R"(answers {"confirm":true,"select":"blue","input":"Ada","editor":"edited text"})"),
      std::string::npos)
      << dump(out.events);
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed) << dump(out.events);
}

TEST_F(RealPi, ModelsAndCommandsComeFromAThrowawayPi) {
  // Discovery runs Pi with the engine's own environment.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("PI_OFFLINE", "1", 1);
  auto [models, commands] = harness::testing::run_async([&](boost::asio::any_io_executor ex) {
    return [](boost::asio::any_io_executor ex, PiSettings settings, fs::path project)
               -> boost::asio::awaitable<std::pair<HarnessResult<std::vector<Model>>,
                                                   HarnessResult<std::vector<SlashCommand>>>> {
      PiHarness adapter(ex, settings);
      auto models = co_await adapter.list_models();
      auto commands = co_await adapter.discover_commands(project);
      co_return std::pair{std::move(models), std::move(commands)};
    }(ex, settings_, project_);
  });
  ::setenv("HOME", old_home.c_str(), 1);
  ::unsetenv("PI_OFFLINE");
  ASSERT_TRUE(models) << models.error().to_string();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].id, "fake/fake-model");
  EXPECT_EQ((*models)[0].description, "fake");
  EXPECT_TRUE((*models)[0].reasoning_levels.empty());
  ASSERT_EQ((*models)[0].options.size(), 1u);  // "off" is offered: the thinking option
  EXPECT_EQ((*models)[0].options[0].at("id"), "pi_thinking");
  ASSERT_TRUE(commands) << commands.error().to_string();
  ASSERT_GE(commands->size(), 7u);
  EXPECT_EQ(commands->back().name, "follow-up");
}

}  // namespace
}  // namespace rovedizi::harness::pi
