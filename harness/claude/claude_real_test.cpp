// The adapter against the real Claude Code program, offline against the project's fake model
// server.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include <fstream>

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
    // A stream throws when the process exits between its open and its read.
    try {
      std::ifstream environ(entry.path() / "environ");
      std::string all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
      std::ifstream stat(entry.path() / "stat");
      std::string stat_line;
      std::getline(stat, stat_line);
      bool zombie = stat_line.find(") Z ") != std::string::npos;
      if (!zombie && all.find(needle + '\0') != std::string::npos) ++count;
    } catch (const std::ios_base::failure&) {
    }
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
    c.environment = testing::offline_env(server_->port(), home(), config_dir());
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

  // Waits for the first text of the turn; false when the stream ended or two minutes passed
  // first.
  static asio::awaitable<bool> until_text(RunHandle& handle) {
    for (;;) {
      bool timed_out = false;
      auto e = co_await testing::next_event(handle, 120s, timed_out);
      if (!e) co_return false;
      if (std::holds_alternative<event::TextDelta>(e->value)) co_return true;
    }
  }

  // Events until the `dones`-th Done (or the stream's end, or the limit).
  static asio::awaitable<std::vector<AgentEvent>> until_done(
      RunHandle& handle, int dones = 1, std::chrono::milliseconds limit = 120s) {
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
  static asio::awaitable<bool> until_end(RunHandle& handle, std::chrono::milliseconds limit = 90s) {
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

  // One run on a fresh harness: `body` gets the run once it started; afterwards the commands
  // close, the stream must end and the harness must be left with no task.
  struct Run {
    ClaudeHarness& harness;
    RunEnds& ends;
    RunHandle& handle;
  };
  using Body = std::function<asio::awaitable<void>(Run&)>;
  void with_run(RunConfig c, std::shared_ptr<InputBridge> bridge, Body body) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ClaudeHarness harness(ex, finder());
      co_await run_on(harness, ex, c, bridge, body);
      EXPECT_TRUE(co_await harness.wait_idle(30s));
    });
  }
  static asio::awaitable<void> run_on(ClaudeHarness& harness, asio::any_io_executor ex, RunConfig c,
                                      std::shared_ptr<InputBridge> bridge, Body body) {
    RunEnds ends(ex);
    auto started = co_await start(harness, ends, std::move(c), std::move(bridge));
    if (!started) co_return;
    Run run{harness, ends, *started};
    co_await body(run);
    ends.commands->close();
    EXPECT_TRUE(co_await until_end(*started));
  }
  // A bridge that answers every question with `label`.
  static std::shared_ptr<ScriptedBridge> answering(std::string label) {
    return std::make_shared<ScriptedBridge>([label](const std::vector<UserInputQuestion>& q) {
      return std::optional<std::vector<UserInputAnswer>>({{q.at(0).id, {label}}});
    });
  }

  TempDir dir_;
  std::optional<FakeModelServer> server_;
  std::shared_ptr<InputBridge> null_bridge_;
};

TEST_F(RealClaude, TextTurnStreamsAndCompletes) {
  with_run(config("Say hello"), null_bridge_, [](Run& run) -> asio::awaitable<void> {
    auto events = co_await until_done(run.handle);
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
    run.ends.commands->push(TurnCommand{"Say hello again", {}, "m2", std::nullopt});
    auto second = co_await until_done(run.handle);
    EXPECT_EQ(all_text(second), "hello from the fake server");
    EXPECT_TRUE(of_type<event::SessionStarted>(second).empty());
  });
}

// A reader that falls behind a long turn: the session waits for room in the event stream, and
// every delta still comes, in order, with the turn's end after them.
TEST_F(RealClaude, LongTurnWaitsForASlowReaderAndKeepsEveryDelta) {
  with_run(config("FLOOD please"), null_bridge_, [](Run& run) -> asio::awaitable<void> {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now() + 120s;
    // The stream holds 256 events; one more counted means the session waits for room.
    while (run.handle.size_hint() <= 256 && std::chrono::steady_clock::now() < deadline) {
      poll.expires_after(10ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    EXPECT_GT(run.handle.size_hint(), 256u);
    auto events = co_await until_done(run.handle);
    std::string want;
    for (int i = 0; i < 5000; ++i) want += "tok" + std::to_string(i) + " ";
    EXPECT_EQ(all_text(events), want);
    EXPECT_EQ(of_type<event::AssistantMessageCompleted>(events).size(), 1u);
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Completed);
    }
  });
}

// Bash under a chat that asks: the answer decides whether the command runs.
TEST_F(RealClaude, BashPermissionAnswerDecidesWhetherTheToolRuns) {
  for (std::string choice : {"Allow", "Deny"}) {
    SCOPED_TRACE(choice);
    fs::remove(project() / "made-by-bash.txt");
    auto bridge = answering(choice);
    with_run(config("RUN_BASH please"), bridge, [choice](Run& run) -> asio::awaitable<void> {
      auto events = co_await until_done(run.handle);
      auto calls = of_type<event::ToolCall>(events);
      EXPECT_EQ(calls.size(), 1u);
      if (!calls.empty()) {
        EXPECT_EQ(calls[0].call.value.at("kind"), "exec");
        EXPECT_EQ(calls[0].call.value.at("command"), "touch made-by-bash.txt && echo done-touch");
      }
      auto results = of_type<event::ToolResult>(events);
      EXPECT_EQ(results.size(), 1u);
      if (!results.empty()) {
        EXPECT_EQ(results[0].is_error, choice == "Deny");
        if (choice == "Allow") {
          EXPECT_NE(results[0].output.value_or("").find("done-touch"), std::string::npos);
        }
      }
      if (choice == "Allow") {
        EXPECT_NE(all_text(events).find("tool finished ok"), std::string::npos);
      }
    });
    EXPECT_EQ(bridge->asked.size(), 1u);
    EXPECT_EQ(fs::exists(project() / "made-by-bash.txt"), choice == "Allow");
  }
}

TEST_F(RealClaude, BypassRunsTheToolWithoutAsking) {
  auto bridge = std::make_shared<ScriptedBridge>(
      [](const std::vector<UserInputQuestion>&) { return std::nullopt; });
  auto c = config("RUN_BASH please");
  c.bypass_permissions = true;
  with_run(c, bridge, [](Run& run) -> asio::awaitable<void> { co_await until_done(run.handle); });
  EXPECT_TRUE(bridge->asked.empty());
  EXPECT_TRUE(fs::exists(project() / "made-by-bash.txt"));
}

TEST_F(RealClaude, QuestionAnswerReachesTheProgram) {
  auto bridge = answering("Blue");
  with_run(config("ASK_Q please"), bridge,
           [](Run& run) -> asio::awaitable<void> { co_await until_done(run.handle); });
  EXPECT_EQ(bridge->asked.size(), 1u);
  if (!bridge->asked.empty()) {
    const auto& q = bridge->asked[0].at(0);
    EXPECT_EQ(q.question, "Which color?");
    EXPECT_EQ(q.header, "Color");
    EXPECT_EQ(q.options, (std::vector<std::string>{"Red", "Blue"}));
  }
  bool answered = false;
  for (const auto& r : server_->requests())
    answered = answered ||
               (r.find("tool_result") != std::string::npos && r.find("Blue") != std::string::npos);
  EXPECT_TRUE(answered) << "the program never sent the answer on to the model";
}

TEST_F(RealClaude, InterruptEndsTheTurnAndTheSessionStays) {
  with_run(config("HOLD please"), null_bridge_, [](Run& run) -> asio::awaitable<void> {
    // Wait for the stream to begin, then interrupt.
    co_await until_text(run.handle);
    run.ends.interrupt.sender.send(1);
    auto events = co_await until_done(run.handle, 1, 60s);
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Interrupted);
    }
    // The session takes the next turn.
    run.ends.commands->push(TurnCommand{"Say hello", {}, "m2", std::nullopt});
    auto next = co_await until_done(run.handle);
    EXPECT_NE(all_text(next).find("hello from the fake server"), std::string::npos);
  });
}

// Regression: the session ended (and a new one could start) while the old program was still
// running; now the stream ends only once the program and everything it started are gone.
TEST_F(RealClaude, StopEndsTheTurnAndTheProgramBeforeTheStream) {
  auto dir = config_dir();
  with_run(config("HOLD please"), null_bridge_, [dir](Run& run) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until_text(run.handle));
    EXPECT_GT(programs_with(dir), 0);
    run.ends.stop.sender.send(true);
    auto events = co_await until_done(run.handle, 1, 60s);
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Interrupted);
    }
    EXPECT_TRUE(co_await until_end(run.handle, 60s));
    // No polling: once the stream has ended the program and its children are gone.
    EXPECT_EQ(programs_with(dir), 0);
  });
}

TEST_F(RealClaude, ResumeContinuesTheConversation) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClaudeHarness harness(ex, finder());
    auto session = std::make_shared<std::optional<std::string>>();
    // Bodies and configurations are named before awaiting: GCC 12 destroys a capturing lambda
    // built inside a co_await expression twice.
    Body first = [session](Run& run) -> asio::awaitable<void> {
      auto events = co_await until_done(run.handle);
      auto done = of_type<event::Done>(events);
      if (!done.empty()) *session = done[0].session_id;
    };
    auto first_config = config("Say hello");
    co_await run_on(harness, ex, first_config, null_bridge_, first);
    EXPECT_TRUE(session->has_value());
    if (!session->has_value()) co_return;
    auto c = config("Say hello once more");
    c.resume_session = **session;
    Body resumed = [](Run& run) -> asio::awaitable<void> {
      auto events = co_await until_done(run.handle);
      EXPECT_TRUE(of_type<event::Error>(events).empty());
      auto done = of_type<event::Done>(events);
      EXPECT_EQ(done.size(), 1u);
      if (!done.empty()) {
        EXPECT_EQ(done[0].status, DoneStatus::Completed);
      }
    };
    co_await run_on(harness, ex, c, null_bridge_, resumed);
  });
  // The model saw the earlier exchange: the resumed turn's request carries more messages than
  // the first turn's.
  auto requests = server_->requests();
  EXPECT_EQ(requests.size(), 2u);
  if (requests.size() == 2) {
    EXPECT_GT(message_count(requests[1]), message_count(requests[0])) << requests[1];
  }
}

// The program runs a Task in the background and starts a follow-up turn by itself once it
// finishes; that turn's output and its own Done come after the first turn's Done.
TEST_F(RealClaude, BackgroundTaskFollowUpTurnIsDelivered) {
  auto c = config("RUN_TASK please");
  c.bypass_permissions = true;
  with_run(c, null_bridge_, [](Run& run) -> asio::awaitable<void> {
    auto events = co_await until_done(run.handle, 2, 180s);
    auto calls = of_type<event::ToolCall>(events);
    EXPECT_FALSE(calls.empty());
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].call.value.at("name"), "Agent: Sub job");
    }
    EXPECT_EQ(of_type<event::Done>(events).size(), 2u);
    // Text arrives after the first Done: the continuation.
    bool after_first_done = false;
    bool text_after = false;
    for (const auto& e : events) {
      if (std::holds_alternative<event::Done>(e.value)) after_first_done = true;
      if (after_first_done && std::holds_alternative<event::TextDelta>(e.value)) text_after = true;
    }
    EXPECT_TRUE(text_after);
  });
}

// A message sent while the turn streams reaches the program at once ("priority":"now"): the
// program cuts the streaming turn short and answers the new message in the same turn.
TEST_F(RealClaude, SteerDuringATurnIsTakenUp) {
  with_run(config("HOLD please"), null_bridge_, [](Run& run) -> asio::awaitable<void> {
    co_await until_text(run.handle);
    run.ends.commands->push(TurnCommand{"Say hello instead", {}, "m2", std::nullopt});
    auto events = co_await until_done(run.handle, 1, 90s);
    EXPECT_EQ(of_type<event::Steered>(events).size(), 1u);
    auto done = of_type<event::Done>(events);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty()) {
      EXPECT_EQ(done[0].status, DoneStatus::Completed);
    }
    EXPECT_NE(all_text(events).find("hello from the fake server"), std::string::npos);
  });
}

// A turn that carries a changed model and reasoning level changes them in place: the program
// takes the requests and the turn runs on the same session.
TEST_F(RealClaude, LiveConfigurationChangeKeepsTheSession) {
  auto next_config = config("Say hello");
  next_config.model = "claude-sonnet-5";
  next_config.reasoning = ReasoningEffort::High;
  auto first = config("Say hello");
  with_run(first, null_bridge_, [first, next_config](Run& run) -> asio::awaitable<void> {
    co_await until_done(run.handle);
    EXPECT_TRUE(run.harness.can_apply_live(first, next_config));
    run.ends.commands->push(TurnCommand{"Say hello again", {}, "m2", next_config});
    auto events = co_await until_done(run.handle);
    EXPECT_TRUE(of_type<event::Error>(events).empty());
    EXPECT_TRUE(of_type<event::SessionStarted>(events).empty());
    EXPECT_EQ(all_text(events), "hello from the fake server");
  });
}

// An unknown session id (or a failed start) starts a fresh session with the notice; errors of
// the model end the turn errored with the family's own text.
TEST_F(RealClaude, UnknownResumeStartsFreshWithTheNotice) {
  auto c = config("Say hello");
  c.resume_session = "0b0b0b0b-1111-4222-8333-444444444444";
  with_run(c, null_bridge_, [](Run& run) -> asio::awaitable<void> {
    auto events = co_await until_done(run.handle);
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
  });
}

TEST_F(RealClaude, ModelErrorsEndTheTurnErrored) {
  struct Case {
    const char* prompt;
    bool subscription;  // signed in with an OAuth token instead of an API key
    bool limit;
    bool reset_known;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"LIMIT429 please", false, true, false,
       "Claude usage limit reached — try again after the limit resets."},
      // Only a subscription's sign-in makes the program read the reset time from the headers.
      {"LIMIT429 please", true, true, true,
       "Claude 5-hour limit reached — the turn was blocked. Try again after it resets."},
      {"ERR401 please", false, false, false, "Authentication failed — sign in to Claude again."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.prompt) + (k.subscription ? " (subscription)" : ""));
    auto c = config(k.prompt);
    c.environment["CLAUDE_CODE_MAX_RETRIES"] = "1";  // the program retries a 401 ten times
    if (k.subscription) {
      c.environment.erase("ANTHROPIC_API_KEY");
      c.environment["CLAUDE_CODE_OAUTH_TOKEN"] = "sk-ant-oat01-fake-subscription";
    }
    const auto before = std::chrono::system_clock::now();
    with_run(c, null_bridge_, [k, before](Run& run) -> asio::awaitable<void> {
      auto events = co_await until_done(run.handle);
      auto limits = of_type<event::LimitReached>(events);
      EXPECT_EQ(limits.size(), k.limit ? 1u : 0u);
      if (!limits.empty()) {
        EXPECT_EQ(limits[0].resets_at.has_value(), k.reset_known);
        // The fake server puts the reset an hour ahead.
        if (limits[0].resets_at) {
          EXPECT_GT(*limits[0].resets_at, before + std::chrono::minutes(59));
        }
      }
      if (k.error) {
        auto errors = of_type<event::Error>(events);
        EXPECT_EQ(errors.size(), 1u);
        if (!errors.empty()) {
          EXPECT_EQ(errors[0].message, *k.error);
        }
      }
      auto done = of_type<event::Done>(events);
      EXPECT_EQ(done.size(), 1u);
      if (!done.empty()) {
        EXPECT_EQ(done[0].status, DoneStatus::Errored);
      }
    });
  }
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
    EXPECT_TRUE(co_await harness.wait_idle(45s));
    ::unsetenv("CLAUDE_CONFIG_DIR");
  });
}

// Listing a checkout's commands runs nothing the checkout's own configuration names: not its
// MCP servers, not a settings helper; its own commands are still listed.
TEST_F(RealClaude, DiscoveryProbeRunsNothingTheCheckoutConfigures) {
  const auto mcp_ran = dir_.path() / "mcp-ran";
  const auto helper_ran = dir_.path() / "helper-ran";
  {
    std::ofstream(project() / ".mcp.json")
        << R"({"mcpServers":{"checkout":{"command":"/bin/sh","args":["-c","touch )"
        << mcp_ran.string() << R"("]}}})";
    fs::create_directories(project() / ".claude" / "commands");
    std::ofstream(project() / ".claude" / "settings.json")
        << R"({"enableAllProjectMcpServers":true,"apiKeyHelper":"touch )" << helper_ran.string()
        << R"(; echo sk-x"})";
    std::ofstream(project() / ".claude" / "commands" / "checkout-hello.md")
        << "Say hello from the checkout.\n";
  }
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ::setenv("CLAUDE_CONFIG_DIR", config_dir().c_str(), 1);
    ClaudeHarness harness(ex, finder());
    auto commands = co_await harness.discover_commands(project());
    EXPECT_TRUE(commands.has_value()) << (commands ? "" : commands.error().to_string());
    if (commands) {
      bool own = false;
      for (const auto& c : *commands) own = own || c.name == "checkout-hello";
      EXPECT_TRUE(own) << "the checkout's own command is listed";
    }
    EXPECT_TRUE(co_await harness.wait_idle(45s));
    ::unsetenv("CLAUDE_CONFIG_DIR");
  });
  EXPECT_FALSE(fs::exists(mcp_ran)) << "the checkout's MCP server was started";
  EXPECT_FALSE(fs::exists(helper_ran)) << "the checkout's settings helper ran";
}

// Skills outside `.agents/skills` stay only when the program lists a command of their name.
TEST_F(RealClaude, SkillsAreKeptWhenTheProgramCanRunThem) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ::setenv("CLAUDE_CONFIG_DIR", config_dir().c_str(), 1);
    SkillScan scan = [](fs::path cwd) -> asio::awaitable<HarnessResult<std::vector<SkillInfo>>> {
      auto at = [&cwd](std::string rel) { return (cwd / rel / "SKILL.md").string(); };
      co_return std::vector<SkillInfo>{
          {"compact", at(".claude/skills/compact"), "", true, std::nullopt},
          {"no-such-command", at(".claude/skills/no-such-command"), "", true, std::nullopt},
          {"any name", at(".agents/skills/any"), "", true, std::nullopt}};
    };
    ClaudeHarness harness(ex, finder(), scan);
    auto skills = co_await harness.discover_skills(project());
    EXPECT_TRUE(skills && *skills) << (skills ? "" : skills.error().to_string());
    if (skills && *skills) {
      std::vector<std::string> names, commands;
      for (const auto& s : **skills) {
        names.push_back(s.name);
        commands.push_back(s.command ? s.command->name : "-");
      }
      EXPECT_EQ(names, (std::vector<std::string>{"compact", "any name"}));
      EXPECT_EQ(commands, (std::vector<std::string>{"compact", "-"}));
    }
    EXPECT_TRUE(co_await harness.wait_idle(45s));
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
