// The session task against scripted stand-ins for the Claude Code program: shell scripts that
// write the lines a case needs, for what the fake model server cannot make the real program do.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness/claude/claude_harness.h"
#include "harness/claude/testing/events.h"
#include "harness/claude/testing/real_claude.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::claude {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::testing::run_async;
using harness::testing::TempDir;
using testing::of_type;
using testing::RunEnds;

class ScriptedClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the engine does: a write to a gone program fails instead
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    fs::create_directories(dir_.path() / "config");
  }

  // A program made of `body`, a POSIX shell script; it ignores its arguments.
  fs::path program(const std::string& body) {
    fs::path path = dir_.path() / ("claude-" + std::to_string(++programs_));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Every event of one run of `script`, until its stream ends. The turn commands are closed at
  // once, so the program's input ends after the first turn; with `stop`, they stay open and the
  // run is stopped once the session has started instead.
  std::vector<AgentEvent> run(const fs::path& script, bool stop) {
    std::vector<AgentEvent> events;
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ClaudeHarness harness(ex, [script] { return std::expected<fs::path, HarnessError>(script); });
      RunEnds ends(ex);
      RunConfig config;
      config.prompt = "hi";
      config.environment = {{"HOME", dir_.path().string()},
                            {"CLAUDE_CONFIG_DIR", (dir_.path() / "config").string()}};
      auto started = co_await harness.start_run(std::move(config), ends.context(nullptr));
      EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().to_string());
      if (!started) co_return;
      if (!stop) ends.commands->close();
      for (;;) {
        bool timed_out = false;
        auto e = co_await testing::next_event(*started, 60s, timed_out);
        EXPECT_FALSE(timed_out) << "the stream did not end";
        if (!e) break;
        if (stop && std::holds_alternative<event::SessionStarted>(e->value))
          ends.stop.sender.send(true);
        events.push_back(std::move(*e));
      }
      EXPECT_TRUE(co_await harness.wait_idle(30s));
    });
    return events;
  }

  TempDir dir_;
  int programs_ = 0;
};

// How each program's output and exit end its run: the turn ends exactly once, with the status,
// error and result the case names, and the session id the program gave.
TEST_F(ScriptedClaude, TheProgramsOutputAndExitEndTheTurnOnce) {
  const std::string init =
      R"(printf '%s\n' '{"type":"system","subtype":"init","session_id":"s1"}')";
  const std::string until_input_ends = "cat >/dev/null";
  const struct {
    const char* name;
    std::string body;
    DoneStatus status;
    std::optional<std::string> error;  // a text the turn's error holds; none: no error
    std::optional<std::string> result;
    bool stop = false;
    const char* input_holds = nullptr;  // a text the program's input held, written to $0.in
  } cases[] = {
      {"frames wrapped in Unicode white space",
       R"(printf '\302\240{"type":"system","subtype":"init","session_id":"s1"}\342\200\203\n')"
       "\n"
       R"(printf '\343\200\200{"type":"result","subtype":"success","result":"ok","session_id":"s1"}\302\240\n')"
       "\n" +
           until_input_ends,
       DoneStatus::Completed, std::nullopt, "ok"},
      {"a result line that does not decode",
       init + "\n" + R"(printf '%s\n' '{"type":"result","is_error":true,"subtype":)')" + "\n" +
           until_input_ends,
       DoneStatus::Errored, "Claude's result for this turn could not be read.", std::nullopt},
      {"an exit in the middle of the turn", init + "\necho 'the model went away' >&2\nexit 3",
       DoneStatus::Errored, "the model went away", std::nullopt},
      {"an exit between turns",
       init + "\n" +
           R"(printf '%s\n' '{"type":"result","subtype":"success","result":"done","session_id":"s1"}')" +
           "\nexit 0",
       DoneStatus::Completed, std::nullopt, "done"},
      {"a stop the program never answers", init + "\ncat >\"$0.in\"", DoneStatus::Interrupted,
       std::nullopt, std::nullopt, true,
       R"({"type":"control_request","request_id":"int_1","request":{"subtype":"interrupt"}})"},
  };
  for (const auto& c : cases) {
    fs::path script = program(c.body);
    auto events = run(script, c.stop);
    auto started = of_type<event::SessionStarted>(events);
    ASSERT_EQ(started.size(), 1u) << c.name;
    EXPECT_EQ(started[0].session_id, "s1") << c.name;
    auto done = of_type<event::Done>(events);
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(done[0].status, c.status) << c.name;
    EXPECT_EQ(done[0].session_id, "s1") << c.name;
    EXPECT_EQ(done[0].result, c.result) << c.name;
    if (c.error) {
      ASSERT_TRUE(done[0].error) << c.name;
      EXPECT_NE(done[0].error->find(*c.error), std::string::npos)
          << c.name << ": " << *done[0].error;
    } else {
      EXPECT_FALSE(done[0].error) << c.name << ": " << done[0].error.value_or("");
    }
    EXPECT_TRUE(std::holds_alternative<event::Done>(events.back().value)) << c.name;
    if (c.input_holds) {
      std::ifstream in(script.string() + ".in");
      std::stringstream input;
      input << in.rdbuf();
      EXPECT_NE(input.str().find(c.input_holds), std::string::npos)
          << c.name << ": " << input.str();
    }
  }
}

}  // namespace
}  // namespace rovedizi::harness::claude
