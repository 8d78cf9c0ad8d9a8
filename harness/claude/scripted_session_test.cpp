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

  // What a run does on each of its events, with the session's ends at hand.
  using React = std::function<void(const AgentEvent&, RunEnds&)>;

  // The configuration every run starts with.
  RunConfig base_config() const {
    RunConfig config;
    config.prompt = "hi";
    config.environment = {{"HOME", dir_.path().string()},
                          {"CLAUDE_CONFIG_DIR", (dir_.path() / "config").string()}};
    return config;
  }

  // Every event of one run of `script`, until its stream ends. Without `react` the turn
  // commands are closed at once, so the program's input ends after the first turn.
  std::vector<AgentEvent> run(const fs::path& script, React react = nullptr,
                              std::optional<std::string> resume = std::nullopt) {
    std::vector<AgentEvent> events;
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ClaudeHarness harness(ex, [script] { return std::expected<fs::path, HarnessError>(script); });
      RunEnds ends(ex);
      RunConfig config = base_config();
      config.resume_session = resume;
      auto started = co_await harness.start_run(std::move(config), ends.context(nullptr));
      EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().to_string());
      if (!started) co_return;
      if (!react) ends.commands->close();
      for (;;) {
        bool timed_out = false;
        auto e = co_await testing::next_event(*started, 60s, timed_out);
        EXPECT_FALSE(timed_out) << "the stream did not end";
        if (!e) break;
        if (react) react(*e, ends);
        events.push_back(std::move(*e));
      }
      EXPECT_TRUE(co_await harness.wait_idle(30s));
    });
    return events;
  }

  static std::string contents(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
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
    React stop = [](const AgentEvent& e, RunEnds& ends) {
      if (std::holds_alternative<event::SessionStarted>(e.value)) ends.stop.sender.send(true);
    };
    auto events = run(script, c.stop ? stop : nullptr);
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
      std::string input = contents(script.string() + ".in");
      EXPECT_NE(input.find(c.input_holds), std::string::npos) << c.name << ": " << input;
    }
  }
}

// A resume the program reports as missing in its result: the session starts the program again
// without the resume, writes it the same opening frames and tells the chat, and the turn runs.
TEST_F(ScriptedClaude, AResumeReportedMissingInTheResultRelaunchesFreshWithTheSameFrames) {
  fs::path script = program(R"(printf '%s\n' "$*" >>"$0.args"
case "$*" in
*--resume=*)
  printf '%s\n' '{"type":"result","subtype":"error_during_execution","is_error":true,"errors":["No conversation found with session ID: old-1"]}'
  cat >/dev/null ;;
*)
  printf '%s\n' '{"type":"system","subtype":"init","session_id":"s2"}'
  printf '%s\n' '{"type":"result","subtype":"success","result":"ok","session_id":"s2"}'
  cat >"$0.in" ;;
esac)");
  auto events = run(script, nullptr, "old-1");
  auto errors = of_type<event::Error>(events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            "The previous Claude session could not be restored, so this chat continues in a new "
            "one without its earlier context.");
  auto done = of_type<event::Done>(events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, DoneStatus::Completed);
  EXPECT_EQ(done[0].session_id, "s2");
  std::string args = contents(script.string() + ".args");
  auto second = args.find('\n');
  ASSERT_NE(second, std::string::npos) << args;
  EXPECT_NE(args.substr(0, second).find("--resume=old-1"), std::string::npos) << args;
  EXPECT_EQ(args.find("--resume", second), std::string::npos) << args;
  std::string input = contents(script.string() + ".in");
  EXPECT_NE(input.find(R"("request_id":"rovedizi_initialize")"), std::string::npos) << input;
  EXPECT_NE(input.find(R"("content":"hi")"), std::string::npos) << input;
}

// A model change the program refuses is reported once per requested model: the refusal makes
// the next change write its requests again, and the same model refused again says nothing new.
TEST_F(ScriptedClaude, ARefusedModelChangeIsReportedOncePerModel) {
  // The program takes up each user message at once: it replays it, then ends the turn.
  fs::path script = program(R"sh(while IFS= read -r line; do
  printf '%s\n' "$line" >>"$0.in"
  case "$line" in
  *'"subtype":"set_model"'*)
    id=$(printf '%s' "$line" | sed 's/.*"request_id":"\([^"]*\)".*/\1/')
    printf '{"type":"control_response","response":{"subtype":"error","request_id":"%s","error":"no such model"}}\n' "$id" ;;
  *'"type":"user"'*)
    printf '%s\n' "$line" '{"type":"result","subtype":"success","result":"ok"}' ;;
  esac
done)sh");
  // The turn commands after the first turn, each sent once the turn before it has ended.
  std::vector<std::string> models = {"m1", "m1", "m2"};
  std::size_t sent = 0;
  RunConfig base = base_config();
  React next_turn = [&](const AgentEvent& e, RunEnds& ends) {
    if (!std::holds_alternative<event::Done>(e.value)) return;
    if (sent == models.size()) return ends.commands->close();
    RunConfig changed = base;
    changed.model = models[sent++];
    ends.commands->push(TurnCommand{"again", {}, "m" + std::to_string(sent), changed});
  };
  auto events = run(script, next_turn);
  EXPECT_EQ(of_type<event::Done>(events).size(), 4u);
  auto errors = of_type<event::Error>(events);
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors)
    EXPECT_EQ(e.message, "Claude could not change its model: no such model");
  std::string input = contents(script.string() + ".in");
  // The second change asks for the same model and is written only because the first failed,
  // with the settings beside it.
  for (const char* request :
       {R"("request_id":"rovedizi_model_1","request":{"subtype":"set_model","model":"m1"})",
        R"("request_id":"rovedizi_model_2","request":{"subtype":"set_model","model":"m1"})",
        R"("request_id":"rovedizi_settings_2","request":{"subtype":"apply_flag_settings")",
        R"("request_id":"rovedizi_model_3","request":{"subtype":"set_model","model":"m2"})"})
    EXPECT_NE(input.find(request), std::string::npos) << request << "\n" << input;
  EXPECT_EQ(input.find("rovedizi_settings_1"), std::string::npos) << input;
}

}  // namespace
}  // namespace rovedizi::harness::claude
