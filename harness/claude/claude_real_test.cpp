// The adapter against the real Claude Code program, offline against the project's fake model
// server.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "harness/claude/claude_harness.h"
#include "harness/claude/testing/events.h"
#include "harness/claude/testing/real_claude.h"
#include "harness/testing/run_async.h"

namespace rovedizi::harness::claude {
namespace {

using testing::all_text;
using testing::of_type;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::testing::run_async;
using harness::testing::TempDir;
using testing::FakeModelServer;
using testing::RunEnds;
using testing::ScriptedBridge;

std::optional<fs::path>& program() {
  static std::optional<fs::path> found = testing::installed_claude();
  return found;
}

// The "messages" count of one logged request.
int message_count(const std::string& request) {
  auto at = request.find(R"("messages": )");
  return at == std::string::npos ? -1 : std::atoi(request.c_str() + at + 12);
}

// The live processes whose environment names `config_dir` as their Claude folder.
int programs_with(const fs::path& config_dir) {
  std::string needle = "CLAUDE_CONFIG_DIR=" + config_dir.string();
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream environ(entry.path() / "environ");
    std::string all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::ifstream stat(entry.path() / "stat");
    std::string stat_line;
    std::getline(stat, stat_line);
    bool zombie = stat_line.find(") Z ") != std::string::npos;
    if (!zombie && all.find(needle + '\0') != std::string::npos) ++count;
  }
  return count;
}

class RealClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!program())
      GTEST_SKIP() << "npm could not install @anthropic-ai/claude-code@2.1.347 into "
                   << ROVEDIZI_CLAUDE_NPM_DIR << "; the real-program tests need it";
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    if (std::getenv("ROVEDIZI_CLAUDE_TEST_DEBUG")) spdlog::set_level(spdlog::level::debug);
    fs::create_directories(home());
    fs::create_directories(config_dir());
    fs::create_directories(project());
    server_.emplace(dir_.path() / "requests.jsonl");
    ASSERT_GT(server_->port(), 0) << "the fake model server did not start";
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path config_dir() const { return dir_.path() / "config"; }
  fs::path project() const { return dir_.path() / "project"; }

  RunConfig config(std::string prompt) const {
    RunConfig c;
    c.prompt = std::move(prompt);
    c.cwd = project().string();
    c.environment = {
        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(server_->port())},
        {"ANTHROPIC_API_KEY", "sk-fake-key"},
        {"HOME", home().string()},
        {"CLAUDE_CONFIG_DIR", config_dir().string()},
        {"IS_SANDBOX", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
    };
    return c;
  }

  static ExecutableFinder finder() {
    return [] { return std::expected<fs::path, HarnessError>(*program()); };
  }

  // Starts a run on `harness` with the session ends of `ends`.
  static asio::awaitable<std::optional<RunHandle>> start(ClaudeHarness& harness, RunEnds& ends,
                                                         RunConfig c,
                                                         std::shared_ptr<InputBridge> bridge) {
    auto context = ends.context(std::move(bridge));
    auto started = co_await harness.start_run(std::move(c), std::move(context));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().to_string());
    if (!started) co_return std::nullopt;
    co_return std::move(*started);
  }

  // Waits for the first text of the turn.
  static asio::awaitable<void> until_text(RunHandle& handle) {
    for (;;) {
      bool timed_out = false;
      auto e = co_await testing::next_event(handle, 30s, timed_out);
      if (!e || std::holds_alternative<event::TextDelta>(e->value)) co_return;
    }
  }

  // Events until the `dones`-th Done (or the stream's end, or the limit).
  static asio::awaitable<std::vector<AgentEvent>> until_done(
      RunHandle& handle, int dones = 1, std::chrono::milliseconds limit = 60s) {
    std::vector<AgentEvent> out;
    int seen = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen < dones) {
      bool timed_out = false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto e = co_await testing::next_event(handle, std::max(left, 1ms), timed_out);
      if (!e) break;
      if (std::holds_alternative<event::Done>(e->value)) ++seen;
      out.push_back(std::move(*e));
    }
    co_return out;
  }

  // Waits for the stream's end.
  static asio::awaitable<bool> until_end(RunHandle& handle, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool timed_out = false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto e = co_await testing::next_event(handle, std::max(left, 1ms), timed_out);
      if (timed_out) co_return false;
      if (!e) co_return true;
    }
  }

  TempDir dir_;
  std::optional<FakeModelServer> server_;
  std::shared_ptr<InputBridge> null_bridge_;
};

TEST_F(RealClaude, TextTurnStreamsAndCompletes) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto run_config = config("Say hello");
    auto started = co_await start(harness, ends, std::move(run_config), null_bridge_);
    if (!started) co_return;
    auto events = co_await until_done(*started);
    auto sessions = of_type<event::SessionStarted>(events);
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(all_text(events), "hello from the fake server");
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty() && !sessions.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Completed);
      EXPECT_EQ(done[0].session_id, sessions[0].session_id);
    }
    EXPECT_EQ(of_type<event::AssistantMessageCompleted>(events).size(), 1u);
    // A second turn on the parked session.
    ends.commands->push(TurnCommand{"Say hello again", {}, "m2", std::nullopt});
    auto second = co_await until_done(*started);
    EXPECT_EQ(all_text(second), "hello from the fake server");
    EXPECT_TRUE(of_type<event::SessionStarted>(second).empty());
    ends.commands->close();
    EXPECT_TRUE(co_await until_end(*started));
    EXPECT_TRUE(co_await harness.wait_idle(10s));
  });
}

TEST_F(RealClaude, BashPermissionAllowedRunsTheTool) {
  auto bridge = std::make_shared<ScriptedBridge>([](const std::vector<UserInputQuestion>& q) {
    return std::optional<std::vector<UserInputAnswer>>({{q.at(0).id, {"Allow"}}});
  });
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto run_config = config("RUN_BASH please");
    auto started = co_await start(harness, ends, std::move(run_config), bridge);
    if (!started) co_return;
    auto events = co_await until_done(*started);
    auto calls = of_type<event::ToolCall>(events);
    EXPECT_EQ(calls.size(), 1u);
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].call.value.at("kind"), "exec");
      EXPECT_EQ(calls[0].call.value.at("command"), "touch made-by-bash.txt && echo done-touch");
    }
    auto results = of_type<event::ToolResult>(events);
    EXPECT_EQ(results.size(), 1u);
    if (!results.empty()) {
      EXPECT_FALSE(results[0].is_error);
      EXPECT_NE(results[0].output.value_or("").find("done-touch"), std::string::npos);
    }
    EXPECT_EQ(bridge->asked.size(), 1u);
    EXPECT_TRUE(fs::exists(project() / "made-by-bash.txt"));
    EXPECT_NE(all_text(events).find("tool finished ok"), std::string::npos);
    ends.commands->close();
    co_await until_end(*started);
  });
}

TEST_F(RealClaude, BashPermissionDeniedDoesNotRunTheTool) {
  auto bridge = std::make_shared<ScriptedBridge>([](const std::vector<UserInputQuestion>& q) {
    return std::optional<std::vector<UserInputAnswer>>({{q.at(0).id, {"Deny"}}});
  });
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto run_config = config("RUN_BASH please");
    auto started = co_await start(harness, ends, std::move(run_config), bridge);
    if (!started) co_return;
    auto events = co_await until_done(*started);
    auto results = of_type<event::ToolResult>(events);
    EXPECT_EQ(results.size(), 1u);
    if (!results.empty()) {
      EXPECT_TRUE(results[0].is_error);
    }
    EXPECT_FALSE(fs::exists(project() / "made-by-bash.txt"));
    ends.commands->close();
    co_await until_end(*started);
  });
}

TEST_F(RealClaude, BypassRunsTheToolWithoutAsking) {
  auto bridge = std::make_shared<ScriptedBridge>(
      [](const std::vector<UserInputQuestion>&) { return std::nullopt; });
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto c = config("RUN_BASH please");
    c.bypass_permissions = true;
    auto started = co_await start(harness, ends, c, bridge);
    if (!started) co_return;
    co_await until_done(*started);
    EXPECT_TRUE(bridge->asked.empty());
    EXPECT_TRUE(fs::exists(project() / "made-by-bash.txt"));
    ends.commands->close();
    co_await until_end(*started);
  });
}

TEST_F(RealClaude, QuestionAnswerReachesTheProgram) {
  auto bridge = std::make_shared<ScriptedBridge>([](const std::vector<UserInputQuestion>& q) {
    return std::optional<std::vector<UserInputAnswer>>({{q.at(0).id, {"Blue"}}});
  });
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto run_config = config("ASK_Q please");
    auto started = co_await start(harness, ends, std::move(run_config), bridge);
    if (!started) co_return;
    auto events = co_await until_done(*started);
    EXPECT_EQ(bridge->asked.size(), 1u);
    if (!bridge->asked.empty()) {
      const auto& q = bridge->asked[0].at(0);
      EXPECT_EQ(q.question, "Which color?");
      EXPECT_EQ(q.header, "Color");
      EXPECT_EQ(q.options, (std::vector<std::string>{"Red", "Blue"}));
    }
    bool answered = false;
    for (const auto& r : server_->requests())
      answered = answered || (r.find("tool_result") != std::string::npos &&
                              r.find("Blue") != std::string::npos);
    EXPECT_TRUE(answered) << "the program never sent the answer on to the model";
    ends.commands->close();
    co_await until_end(*started);
  });
}

TEST_F(RealClaude, InterruptEndsTheTurnAndTheSessionStays) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto run_config = config("SLOW please");
    auto started = co_await start(harness, ends, std::move(run_config), null_bridge_);
    if (!started) co_return;
    // Wait for the stream to begin, then interrupt.
    co_await until_text(*started);
    ends.interrupt.sender.send(1);
    auto events = co_await until_done(*started, 1, 20s);
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Interrupted);
    }
    // The session takes the next turn.
    ends.commands->push(TurnCommand{"Say hello", {}, "m2", std::nullopt});
    auto next = co_await until_done(*started);
    EXPECT_NE(all_text(next).find("hello from the fake server"), std::string::npos);
    ends.commands->close();
    co_await until_end(*started);
  });
}

// Regression: the session ended (and a new one could start) while the old program was still
// running; now the stream ends only once the program is gone.
TEST_F(RealClaude, StopEndsTheTurnAndTheProgramBeforeTheStream) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto run_config = config("SLOW please");
    auto started = co_await start(harness, ends, std::move(run_config), null_bridge_);
    if (!started) co_return;
    co_await until_text(*started);
    EXPECT_GT(programs_with(config_dir()), 0);
    ends.stop.sender.send(true);
    auto events = co_await until_done(*started, 1, 20s);
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Interrupted);
    }
    EXPECT_TRUE(co_await until_end(*started, 20s));
    // No polling: once the stream has ended the program and its children are gone.
    EXPECT_EQ(programs_with(config_dir()), 0);
    EXPECT_TRUE(co_await harness.wait_idle(10s));
  });
}

TEST_F(RealClaude, ResumeContinuesTheConversation) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    std::optional<std::string> session;
    {
      RunEnds ends(ex);
      auto run_config = config("Say hello");
      auto started = co_await start(harness, ends, std::move(run_config), null_bridge_);
      if (!started) co_return;
      auto events = co_await until_done(*started);
      auto done = of_type<event::Done>(events);
      if (!done.empty()) session = done[0].session_id;
      ends.commands->close();
      co_await until_end(*started);
    }
    EXPECT_TRUE(session.has_value());
    if (!session) co_return;
    RunEnds ends(ex);
    auto c = config("Say hello once more");
    c.resume_session = *session;
    auto started = co_await start(harness, ends, c, null_bridge_);
    if (!started) co_return;
    auto events = co_await until_done(*started);
    EXPECT_TRUE(of_type<event::Error>(events).empty());
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Completed);
    }
    // The model saw the earlier exchange: the resumed turn's request carries more messages
    // than the first turn's.
    auto requests = server_->requests();
    EXPECT_EQ(requests.size(), 2u);
    if (requests.size() == 2) {
      EXPECT_GT(message_count(requests[1]), message_count(requests[0])) << requests[1];
    }
    ends.commands->close();
    co_await until_end(*started);
  });
}

// The program runs a Task in the background and starts a follow-up turn by itself once it
// finishes; that turn's output and its own Done come after the first turn's Done.
TEST_F(RealClaude, BackgroundTaskFollowUpTurnIsDelivered) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto run_config = config("RUN_TASK please");
    run_config.bypass_permissions = true;
    auto started = co_await start(harness, ends, std::move(run_config), null_bridge_);
    if (!started) co_return;
    auto events = co_await until_done(*started, 2, 90s);
    auto calls = of_type<event::ToolCall>(events);
    EXPECT_FALSE(calls.empty());
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].call.value.at("name"), "Agent: Sub job");
    }
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 2u);
    // Text arrives after the first Done: the continuation.
    bool after_first_done = false;
    bool text_after = false;
    for (const auto& e : events) {
      if (std::holds_alternative<event::Done>(e.value)) after_first_done = true;
      if (after_first_done && std::holds_alternative<event::TextDelta>(e.value)) text_after = true;
      if (after_first_done && std::holds_alternative<event::Done>(e.value) && text_after) break;
    }
    EXPECT_TRUE(text_after);
    ends.commands->close();
    co_await until_end(*started);
  });
}

// A message sent while the turn streams reaches the program at once ("priority":"now"): the
// program cuts the streaming turn short and answers the new message in the same turn.
TEST_F(RealClaude, SteerDuringATurnIsTakenUp) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto run_config = config("SLOW please");
    auto started = co_await start(harness, ends, std::move(run_config), null_bridge_);
    if (!started) co_return;
    co_await until_text(*started);
    ends.commands->push(TurnCommand{"Say hello instead", {}, "m2", std::nullopt});
    auto events = co_await until_done(*started, 1, 40s);
    EXPECT_EQ(of_type<event::Steered>(events).size(), 1u);
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Completed);
    }
    EXPECT_NE(all_text(events).find("hello from the fake server"), std::string::npos);
    ends.commands->close();
    co_await until_end(*started);
  });
}

// A turn that carries a changed model and reasoning level changes them in place: the program
// takes the requests and the turn runs on the same session.
TEST_F(RealClaude, LiveConfigurationChangeKeepsTheSession) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto run_config = config("Say hello");
    auto next_config = run_config;
    auto started = co_await start(harness, ends, std::move(run_config), null_bridge_);
    if (!started) co_return;
    co_await until_done(*started);
    next_config.model = "claude-sonnet-5";
    next_config.reasoning = ReasoningEffort::High;
    EXPECT_TRUE(harness.can_apply_live(config("x"), next_config));
    ends.commands->push(TurnCommand{"Say hello again", {}, "m2", next_config});
    auto events = co_await until_done(*started);
    EXPECT_TRUE(of_type<event::Error>(events).empty());
    EXPECT_TRUE(of_type<event::SessionStarted>(events).empty());
    EXPECT_EQ(all_text(events), "hello from the fake server");
    ends.commands->close();
    co_await until_end(*started);
  });
}

TEST_F(RealClaude, UnknownResumeStartsFreshWithTheNotice) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto c = config("Say hello");
    c.resume_session = "0b0b0b0b-1111-4222-8333-444444444444";
    auto started = co_await start(harness, ends, c, null_bridge_);
    if (!started) co_return;
    auto events = co_await until_done(*started);
    auto errors = of_type<event::Error>(events);
    EXPECT_EQ(errors.size(), 1u);
    if (!errors.empty()) {
      EXPECT_EQ(errors[0].message,
                "The previous Claude session could not be restored, so this chat continues in a "
                "new one without its earlier context.");
    }
    EXPECT_EQ(all_text(events), "hello from the fake server");
    auto done = of_type<event::Done>(events);
    if (!done.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Completed);
    }
    ends.commands->close();
    co_await until_end(*started);
  });
}

TEST_F(RealClaude, UsageLimitEndsTheTurnWithTheLimit) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto run_config = config("LIMIT429 please");
    auto started = co_await start(harness, ends, std::move(run_config), null_bridge_);
    if (!started) co_return;
    auto events = co_await until_done(*started);
    EXPECT_EQ(of_type<event::LimitReached>(events).size(), 1u);
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Errored);
    }
    ends.commands->close();
    co_await until_end(*started);
  });
}

TEST_F(RealClaude, AuthenticationFailureEndsTheTurnErrored) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunEnds ends(ex);
    auto c = config("ERR401 please");
    c.environment["CLAUDE_CODE_MAX_RETRIES"] = "1";  // the program retries a 401 ten times
    auto started = co_await start(harness, ends, c, null_bridge_);
    if (!started) co_return;
    auto events = co_await until_done(*started);
    auto errors = of_type<event::Error>(events);
    EXPECT_EQ(errors.size(), 1u);
    if (!errors.empty()) {
      EXPECT_EQ(errors[0].message, "Authentication failed — sign in to Claude again.");
    }
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Errored);
    }
    ends.commands->close();
    co_await until_end(*started);
  });
}

TEST_F(RealClaude, TitleRunGivesATitle) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    RunContext context;  // a one-turn run
    auto title_config = config("Write the title for: fix the login");
    auto started = co_await harness.generate_title(std::move(title_config), std::move(context));
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    auto events = co_await until_done(*started);
    EXPECT_TRUE(of_type<event::ToolCall>(events).empty());
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Completed);
      EXPECT_EQ(done[0].result, "Fake Title Here");
    }
    EXPECT_TRUE(co_await until_end(*started));
  });
}

TEST_F(RealClaude, DiscoveryProbeListsCommandsAndEnds) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ::setenv("CLAUDE_CONFIG_DIR", config_dir().c_str(), 1);
    ClaudeHarness harness(ex, finder());
    auto folder = project();
    auto commands = co_await harness.discover_commands(folder);
    EXPECT_TRUE(commands.has_value()) << (commands ? "" : commands.error().to_string());
    if (commands) {
      bool compact = false;
      for (const auto& c : *commands) compact = compact || c.name == "compact";
      EXPECT_TRUE(compact);
    }
    // The probe's program is ended by itself, without anyone asking.
    EXPECT_TRUE(co_await harness.wait_idle(15s));
    ::unsetenv("CLAUDE_CONFIG_DIR");
  });
}

TEST(ClaudeHarnessMissing, MissingProgramFailsTheStart) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, [] {
      return std::expected<fs::path, HarnessError>(
          std::unexpected(HarnessError::binary_not_found("claude (searched PATH)")));
    });
    RunConfig c;
    c.prompt = "hi";
    RunContext none;
    auto started = co_await harness.start_run(c, std::move(none));
    EXPECT_FALSE(started.has_value());
    if (!started) {
      EXPECT_EQ(started.error().to_string(), "harness binary not found: claude (searched PATH)");
    }
    EXPECT_FALSE(harness.is_installed());
    auto models = co_await harness.discover_models();
    EXPECT_FALSE(models.has_value());
  });
}

}  // namespace
}  // namespace rovedizi::harness::claude
