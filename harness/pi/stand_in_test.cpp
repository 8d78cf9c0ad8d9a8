// The adapter against the scripted RPC stand-in (testdata/pi_stand_in.py), for what the real
// program will not do: a crash in the middle of a turn, an old version, a lone surrogate escape
// and a line over the frame cap, what a stop sends, and a reader that drops the run.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/pi/testing/support.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::pi {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class StandInPi : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    ::signal(SIGPIPE, SIG_IGN);  // as the engine does
    program_ = write_stand_in(dir_.path() / "bin");
    project_ = dir_.path() / "project";
    fs::create_directories(project_);
    settings_.executable = program_;
    settings_.agent_dir = dir_.path() / "agent";
    settings_.termination_grace = std::chrono::milliseconds(500);
    log_ = dir_.path() / "received.jsonl";
  }

  RunConfig config(const std::string& mode, std::string prompt = "go") {
    RunConfig c;
    c.prompt = std::move(prompt);
    c.cwd = project_.string();
    c.environment = {{"PI_STAND_IN", mode}, {"PI_STAND_IN_LOG", log_.string()}};
    return c;
  }

  Outcome run(RunConfig c, React react = {}) {
    return harness::testing::run_async([&](boost::asio::any_io_executor ex) {
      return [](boost::asio::any_io_executor ex, PiSettings settings, RunConfig c,
                React react) -> boost::asio::awaitable<Outcome> {
        PiHarness adapter(ex, settings);
        LiveRun live(ex);
        Outcome out;
        auto handle = co_await adapter.start_run(c, live.context());
        if (!handle) {
          out.error = handle.error();
          co_return out;
        }
        co_await harness::testing::gather(*handle, live, 1, react, out);
        co_await adapter.settle(std::chrono::seconds(10));
        co_return out;
      }(ex, settings_, std::move(c), react);
    });
  }

  // Pi answers its first get_state after the prompt as busy, followed by the delta "still ".
  static RunConfig busy_once(RunConfig c) {
    c.environment["PI_STAND_IN_BUSY_ONCE"] = "1";
    return c;
  }

  std::vector<std::string> received_types() const {
    std::vector<std::string> out;
    for (const auto& line : harness::testing::file_lines(log_)) {
      auto v = boost::json::parse(line);
      out.emplace_back(v.at("type").as_string());
    }
    return out;
  }

  harness::testing::TempDir dir_;
  fs::path program_, project_, log_;
  PiSettings settings_;
};

TEST_F(StandInPi, CrashMidTurnEndsWithTheExitAndStderrTail) {
  auto out = run(config("crash"));
  ASSERT_FALSE(out.error) << out.error->to_string();
  // The text printed just before the crash arrives only when it is read within the 100 ms the
  // channel waits after the exit, which a loaded machine may miss; the Done is what counts.
  auto dones = all_of<event::Done>(out.events);
  ASSERT_EQ(dones.size(), 1u) << dump(out.events);
  EXPECT_EQ(dones[0].status, DoneStatus::Errored);
  EXPECT_EQ(dones[0].error, "Pi exited unexpectedly (exit code 3): boom: the model exploded");
  EXPECT_EQ(dones[0].session_id, "stand-in-session");
}

TEST_F(StandInPi, LoneSurrogateIsRepairedAndAnOverlongLineDropped) {
  auto out = run(config("odd"));
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_EQ(all_text(out.events),
            "x\xEF\xBF\xBD"
            "after")
      << dump(out.events);
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed);
}

TEST_F(StandInPi, StopDuringATurnSendsClearQueueAndAbort) {
  bool stopped = false;
  auto out = run(config("hang"), [&](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::TextDelta>(e.value) && !stopped) {
      stopped = true;
      live.stop.sender.send(true);
    }
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_EQ(last_done(out).status, DoneStatus::Interrupted) << dump(out.events);
  auto types = received_types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "clear_queue");
  EXPECT_EQ(types.back(), "abort");
}

TEST_F(StandInPi, StopWhileIdleSendsNothing) {
  bool stopped = false;
  auto c = config("");
  auto out = harness::testing::run_async([&](boost::asio::any_io_executor ex) {
    return [](boost::asio::any_io_executor ex, PiSettings settings, RunConfig c,
              bool& stopped) -> boost::asio::awaitable<Outcome> {
      PiHarness adapter(ex, settings);
      LiveRun live(ex);
      Outcome out;
      auto handle = co_await adapter.start_run(c, live.context());
      if (!handle) co_return out;
      for (;;) {
        auto e = co_await handle->next();
        if (!e) break;
        if (std::holds_alternative<event::Done>(e->value) && !stopped) {
          stopped = true;
          live.stop.sender.send(true);
        }
        out.events.push_back(std::move(*e));
      }
      co_await adapter.settle(std::chrono::seconds(10));
      co_return out;
    }(ex, settings_, c, stopped);
  });
  EXPECT_EQ(all_of<event::Done>(out.events).size(), 1u) << dump(out.events);
  for (const auto& t : received_types()) {
    EXPECT_NE(t, "abort");
    EXPECT_NE(t, "clear_queue");
  }
}

// A reader that drops the run's event stream ends the session at once, and Pi is shut down
// without clear_queue or abort: between turns while the chat could still send messages, and in
// a turn Pi streams nothing more for. Each drop follows the event of Pi's last frame, so the
// session has nothing left to read but the drop.
TEST_F(StandInPi, DroppingTheEventStreamEndsTheSessionAtOnce) {
  struct Case {
    const char* name;
    const char* mode;
    bool (*drop_after)(const AgentEvent&);
  };
  const Case cases[] = {
      {"idle between turns", "",
       [](const AgentEvent& e) { return std::holds_alternative<event::Done>(e.value); }},
      {"in a silent turn", "hang",
       [](const AgentEvent& e) {
         const auto* delta = std::get_if<event::TextDelta>(&e.value);
         return delta && delta->text == "still ";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    struct Left {
      std::size_t dropped = 0, ended = 0;
    };
    auto left = harness::testing::run_async([&](boost::asio::any_io_executor ex) {
      return [](boost::asio::any_io_executor ex, PiSettings settings, RunConfig config,
                const Case& c) -> boost::asio::awaitable<Left> {
        PiHarness adapter(ex, settings);
        LiveRun live(ex);  // its messages stay open throughout
        Left left;
        {
          auto handle = co_await adapter.start_run(config, live.context());
          EXPECT_TRUE(handle.has_value());
          if (!handle) co_return left;
          for (;;) {
            auto e = co_await handle->next();
            if (!e || c.drop_after(*e)) break;
          }
          left.dropped = adapter.live_runs();
        }
        // The session's end, waited for within a bound far beyond it.
        auto ending = adapter.runs_ended_within(std::chrono::seconds(20));
        (void)co_await std::move(ending);
        left.ended = adapter.live_runs();
        co_await adapter.settle(std::chrono::seconds(10));
        co_return left;
      }(ex, settings_, busy_once(config(c.mode)), c);
    });
    EXPECT_EQ(left.dropped, 1u);
    EXPECT_EQ(left.ended, 0u);
    auto types = received_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "prompt"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "clear_queue"), 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), "abort"), 0);
  }
}

// A session still in its turn when the adapter settles is cancelled: its pumps and answer
// tasks end before it is freed, so nothing reads the freed session afterwards.
TEST_F(StandInPi, ASessionCancelledInItsTurnEndsItsHelpersFirst) {
  auto left = harness::testing::run_async([&](boost::asio::any_io_executor ex) {
    return [](boost::asio::any_io_executor ex, PiSettings settings,
              RunConfig config) -> boost::asio::awaitable<std::size_t> {
      PiHarness adapter(ex, settings);
      LiveRun live(ex);
      auto handle = co_await adapter.start_run(config, live.context());
      EXPECT_TRUE(handle.has_value());
      if (!handle) co_return 0;
      for (;;) {
        // Pi streams one delta, then waits in its turn.
        auto e = co_await handle->next();
        if (!e || std::holds_alternative<event::TextDelta>(e->value)) break;
      }
      // The reader stays: only the settle's cancel ends the session.
      co_await adapter.settle(std::chrono::milliseconds(0));
      co_return adapter.live_runs();
    }(ex, settings_, config("hang"));
  });
  EXPECT_EQ(left, 0u);
}

// Each request of a live model change is answered within the limit, the four together are not:
// the limit bounds the change as a whole, so the session ends before the message is sent.
TEST_F(StandInPi, ModelChangeLimitBoundsTheWholeChange) {
  settings_.model_change_limit = std::chrono::milliseconds(1000);
  auto c = config("");
  c.environment["PI_STAND_IN_MODEL_DELAY"] = "0.4";
  bool sent = false;
  auto out = run(c, [&](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::Done>(e.value) && !sent) {
      sent = true;
      RunConfig next = c;
      next.model = "p/m";
      next.reasoning = ReasoningEffort::High;
      live.commands->send("next", next);
    }
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  ASSERT_TRUE(sent);
  EXPECT_EQ(all_of<event::Done>(out.events).size(), 1u) << dump(out.events);
  auto types = received_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "prompt"), 1) << dump(out.events);
}

// The engine asks for steering mode "all" unless the user chose a mode in Pi's settings or in
// the checkout's, which a read-only chat's Pi does not load; a file that is not a JSON object
// chooses nothing.
TEST_F(StandInPi, SteeringModeIsSetUnlessTheUserChoseOne) {
  struct Case {
    const char* name;
    const char* agent_settings;    // nullptr: no file
    const char* project_settings;  // nullptr: no file
    SandboxMode sandbox;
    bool sent;
  };
  const Case cases[] = {
      {"no settings", nullptr, nullptr, SandboxMode::WorkspaceWrite, true},
      {"Pi's settings", R"({"steeringMode":"one-at-a-time"})", nullptr, SandboxMode::WorkspaceWrite,
       false},
      {"the checkout's", nullptr, R"({"steeringMode":"one-at-a-time"})",
       SandboxMode::WorkspaceWrite, false},
      {"the checkout's in a read-only chat", nullptr, R"({"steeringMode":"one-at-a-time"})",
       SandboxMode::ReadOnly, true},
      {"not objects", R"({"steeringMode":)", R"(["steeringMode"])", SandboxMode::WorkspaceWrite,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    fs::remove_all(*settings_.agent_dir);
    fs::remove_all(project_ / ".pi");
    fs::create_directories(*settings_.agent_dir);
    fs::create_directories(project_ / ".pi");
    if (c.agent_settings) std::ofstream(*settings_.agent_dir / "settings.json") << c.agent_settings;
    if (c.project_settings) std::ofstream(project_ / ".pi" / "settings.json") << c.project_settings;
    auto run_config = config("");
    run_config.sandbox = c.sandbox;
    auto out = run(run_config);
    ASSERT_FALSE(out.error) << out.error->to_string();
    EXPECT_EQ(last_done(out).status, DoneStatus::Completed) << dump(out.events);
    std::vector<std::string> steering;
    for (const auto& line : harness::testing::file_lines(log_)) {
      auto v = boost::json::parse(line);
      if (v.at("type") == "set_steering_mode") steering.emplace_back(v.at("mode").as_string());
    }
    EXPECT_EQ(steering, c.sent ? std::vector<std::string>{"all"} : std::vector<std::string>{});
  }
}

// An extension's notify while the session starts is shown in the turn's text, framed by line
// feeds, before what Pi streams for the first message.
TEST_F(StandInPi, NotifyDuringStartupIsShownInTheTurnsText) {
  auto c = config("");
  c.environment["PI_STAND_IN_NOTIFY"] = "extension loaded";
  auto out = run(c);
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_EQ(all_text(out.events), "\nextension loaded\nhi") << dump(out.events);
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed);
}

// What the session takes from Pi's first get_state: a session id that is missing, empty or not
// text fails the start; only an automatic compaction that is the boolean false is off (a
// message of "/autocompact" alone asks for the opposite).
TEST_F(StandInPi, StartupReadsPisState) {
  struct Case {
    const char* state;
    const char* prompt;
    DoneStatus status;
    const char* error;        // "" when none
    const char* autocompact;  // the "enabled" sent, "" when nothing is sent
  };
  const char* omitted = "harness protocol error: Pi get_state omitted sessionId";
  const Case cases[] = {
      {R"({"sessionId":null})", "go", DoneStatus::Errored, omitted, ""},
      {R"({"sessionId":""})", "go", DoneStatus::Errored, omitted, ""},
      {R"({"sessionId":5})", "go", DoneStatus::Errored, omitted, ""},
      {R"({})", "/autocompact", DoneStatus::Completed, "", "false"},
      {R"({"autoCompactionEnabled":"no"})", "/autocompact", DoneStatus::Completed, "", "false"},
      {R"({"autoCompactionEnabled":false})", "/autocompact", DoneStatus::Completed, "", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.prompt);
    fs::remove(log_);
    auto run_config = config("", c.prompt);
    run_config.environment["PI_STAND_IN_STATE"] = c.state;
    auto out = run(run_config);
    ASSERT_FALSE(out.error) << out.error->to_string();
    auto dones = all_of<event::Done>(out.events);
    ASSERT_EQ(dones.size(), 1u) << dump(out.events);
    EXPECT_EQ(dones[0].status, c.status);
    EXPECT_EQ(dones[0].error.value_or(""), c.error);
    std::string enabled;
    for (const auto& line : harness::testing::file_lines(log_)) {
      auto v = boost::json::parse(line);
      if (v.at("type") == "set_auto_compaction") enabled = boost::json::serialize(v.at("enabled"));
    }
    EXPECT_EQ(enabled, c.autocompact);
  }
}

TEST_F(StandInPi, OldVersionIsRefusedBeforeAnyRun) {
  settings_.executable.reset();
  ::setenv("PI_EXECUTABLE", program_.c_str(), 1);
  ::setenv("PI_STAND_IN_VERSION", "0.85.0", 1);
  auto out = run(config(""));
  ::unsetenv("PI_EXECUTABLE");
  ::unsetenv("PI_STAND_IN_VERSION");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->to_string(),
            "harness protocol error: Pi 0.85.0 is unsupported; update Pi to 0.85.1 or newer");
}

// Waits (up to 30 s) until `file` holds a line containing `text`.
boost::asio::awaitable<bool> until_line(fs::path file, std::string text) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 1500; ++i) {
    for (const auto& line : harness::testing::file_lines(file))
      if (line.find(text) != std::string::npos) co_return true;
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
  co_return false;
}

// A model discovery whose caller stops waiting mid-conversation still shuts its Pi down in
// order (SIGTERM first), instead of dropping it with the caller.
TEST_F(StandInPi, DiscoveryWhoseCallerLeavesShutsPiDownInOrder) {
  const fs::path term = dir_.path() / "term.log";
  ::setenv("PI_STAND_IN_MODEL_DELAY", "60", 1);
  ::setenv("PI_STAND_IN_LOG", log_.c_str(), 1);
  ::setenv("PI_STAND_IN_TERM_LOG", term.c_str(), 1);
  settings_.termination_grace = std::chrono::seconds(10);
  auto outcome = harness::testing::run_async([&](boost::asio::any_io_executor ex) {
    return [](boost::asio::any_io_executor ex, PiSettings settings, fs::path log,
              fs::path term) -> boost::asio::awaitable<std::pair<int, bool>> {
      using namespace boost::asio::experimental::awaitable_operators;
      PiHarness adapter(ex, settings);
      // The caller leaves once Pi holds the models question it will not answer for a minute.
      auto first = co_await (adapter.list_models() || until_line(log, "get_available_models"));
      const bool terminated = co_await until_line(term, "SIGTERM");
      co_return std::pair<int, bool>{static_cast<int>(first.index()), terminated};
    }(ex, settings_, log_, term);
  });
  ::unsetenv("PI_STAND_IN_MODEL_DELAY");
  ::unsetenv("PI_STAND_IN_LOG");
  ::unsetenv("PI_STAND_IN_TERM_LOG");
  EXPECT_EQ(outcome.first, 1);
  EXPECT_TRUE(outcome.second);
}

}  // namespace
}  // namespace rovedizi::harness::pi
