// Cursor runs against a scripted shim (testdata/scripted_shim.py as CURSOR_SDK_SHIM_EXECUTABLE):
// the "run" line, the frames as agent events, steering, stopping and ending a run, the kill
// escalation of a shim that ignores everything, fatal frames and crashes, the conversation lock
// and its resume checks, and the refusal of chats that would need approvals.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "harness/cursor/cursor_harness.h"
#include "harness/cursor/run.h"
#include "harness/testing/live_run.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "process/testing/process_running.h"

namespace rovedizi::harness::cursor {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using testing::LiveRun;
using testing::Outcome;

const std::string kShim =
    std::string(ROVEDIZI_SOURCE_DIR) + "/harness/cursor/testdata/scripted_shim.py";

class ScriptedShim : public ::testing::Test {
 protected:
  void SetUp() override {
    // The login shell's PATH plays no part here and its capture costs seconds.
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    ::signal(SIGPIPE, SIG_IGN);
  }

  fs::path state() const { return dir_.path() / "state"; }
  fs::path log() const { return dir_.path() / "shim.log"; }

  CursorSettings settings() const {
    CursorSettings s;
    std::map<std::string, std::string> overlay{{"CURSOR_SDK_SHIM_EXECUTABLE", kShim},
                                               {"ROVEDIZI_CURSOR_STATE_DIR", state().string()}};
    s.env = [overlay](const std::string& name) -> std::optional<std::string> {
      if (auto it = overlay.find(name); it != overlay.end()) return it->second;
      return util::process_env()(name);
    };
    // Short enough that the shim that ignores everything is killed soon, long enough that a
    // shim that answers does so on a loaded machine before a limit retires it.
    s.exit_wait = std::chrono::milliseconds(1000);
    s.kill_grace = std::chrono::milliseconds(3000);
    s.stop_settle = std::chrono::milliseconds(20000);
    s.lock_wait = std::chrono::milliseconds(300);
    return s;
  }

  RunConfig config(std::string prompt) const {
    RunConfig c;
    c.prompt = std::move(prompt);
    c.cwd = dir_.path().string();
    c.model = "composer-2";
    c.sandbox = SandboxMode::DangerFullAccess;
    c.environment["SHIM_LOG"] = log().string();
    return c;
  }

  // The JSON lines the shim read (models-mode starts logged as "models").
  std::vector<json::object> received() const {
    std::vector<json::object> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }
  // How many of the lines the shim read were the operation `op`.
  int ops_read(std::string_view op) const {
    int count = 0;
    for (auto& o : received())
      if (const auto* name = o.if_contains("op");
          name && name->is_string() && name->get_string() == op)
        ++count;
    return count;
  }
  std::string log_text() const {
    std::ifstream in(log());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs `prompt` until `dones` Done events, with `react` steering it.
  Outcome run(RunConfig c, int dones, testing::React react = {}) {
    auto s = settings();
    return testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
      return drive(ex, s, c, dones, react);
    });
  }

  static asio::awaitable<Outcome> drive(asio::any_io_executor ex, CursorSettings s, RunConfig c,
                                        int dones, testing::React react) {
    CursorHarness harness(ex, s);
    LiveRun live(ex);
    Outcome out;
    auto started = std::chrono::steady_clock::now();
    auto handle = co_await harness.start_run(std::move(c), live.context());
    if (!handle) {
      out.error = handle.error();
    } else {
      co_await testing::gather(*handle, live, dones, react, out);
    }
    co_await harness.settle(std::chrono::seconds(10));
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    co_return out;
  }

  testing::TempDir dir_;
};

const event::Done* last_done_event(const Outcome& out) {
  const event::Done* done = nullptr;
  for (const auto& e : out.events)
    if (const auto* d = std::get_if<event::Done>(&e.value)) done = d;
  return done;
}

TEST_F(ScriptedShim, RunLineCarriesTheConfigurationStoreAndLimits) {
  auto c = config("plain");
  c.model_options["thinking"] = "high";
  c.mcp_server = McpServerEntry{"rovedizi", "/bin/mcp", {"--stdio"}, {{"TOKEN", "t"}}};
  auto out = run(c, 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto lines = received();
  ASSERT_FALSE(lines.empty()) << log_text();
  // The run start first asks the models mode for option defaults, then sends the run.
  auto run_line = std::find_if(lines.begin(), lines.end(),
                               [](const json::object& o) { return o.contains("op"); });
  ASSERT_NE(run_line, lines.end());
  const auto& r = *run_line;
  EXPECT_EQ(r.at("op"), "run");
  EXPECT_EQ(r.at("prompt"), "plain");
  EXPECT_EQ(r.at("cwd"), json::value(dir_.path().string()));
  EXPECT_EQ(r.at("model"), "composer-2");
  EXPECT_EQ(r.at("modelOptions"), (json::object{{"thinking", "high"}}));
  EXPECT_TRUE(r.at("resume").is_null());
  EXPECT_EQ(r.at("mcp"), json::parse(R"({"name":"rovedizi","command":"/bin/mcp",)"
                                     R"("args":["--stdio"],"env":{"TOKEN":"t"}})"));
  auto store = fs::path(std::string(r.at("storeDir").as_string()));
  EXPECT_EQ(store.parent_path(), state() / "agents");
  EXPECT_TRUE(fs::is_directory(store));
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(store / ".rovedizi-owner.lock"));
  EXPECT_EQ(r.at("images"), json::array());
  EXPECT_EQ(r.at("imageBudget"), 8388608);
  EXPECT_EQ(r.at("silenceTimeoutMs"), 600000);
}

TEST_F(ScriptedShim, FramesBecomeEventsWithNestedTaskActivity) {
  auto out = run(config("plain"), 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  std::vector<std::string> words;
  for (const auto& e : out.events) {
    std::string word(e.type());
    if (const auto* sub = std::get_if<event::Subagent>(&e.value))
      word += ":" + sub->parent_tool_use_id + ":" + std::string(sub->event->type());
    words.push_back(word);
  }
  EXPECT_EQ(words, (std::vector<std::string>{
                       "sessionStarted", "reasoningDelta", "textDelta", "toolCall",
                       "subagent:t1:userMessage", "subagent:t1:textDelta", "subagent:t1:toolCall",
                       "subagent:t1:toolCall", "subagent:t1:toolResult", "toolCall", "toolResult",
                       "subagent:t1:done", "toolCall", "toolCall", "toolResult", "textDelta",
                       "usage", "done"}));
  const auto* started = testing::find_event<event::SessionStarted>(out.events);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->session_id, "agent-1");
  EXPECT_EQ(started->model, "composer-2");
  EXPECT_EQ(started->harness, HarnessKind::Cursor);
  const auto* usage = testing::find_event<event::Usage>(out.events);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->input_tokens, 12u);
  EXPECT_EQ(usage->output_tokens, 34u);
  const auto* done = last_done_event(out);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, DoneStatus::Completed);
  EXPECT_EQ(done->session_id, "agent-1");
  // The last text was cut inside an emoji; it still arrives, with U+FFFD in its place.
  std::string last_text;
  for (const auto& e : out.events)
    if (const auto* t = std::get_if<event::TextDelta>(&e.value)) last_text = t->text;
  EXPECT_EQ(last_text, "world \xef\xbf\xbd");
  // The failed read is an errored tool result.
  bool read_failed = false;
  for (const auto& e : out.events)
    if (const auto* r = std::get_if<event::ToolResult>(&e.value); r && r->id == "r1")
      read_failed = r->is_error;
  EXPECT_TRUE(read_failed);
}

// Thousands of frames in one write, a line that is not JSON among them and a message sent while
// they come: every frame arrives once and in order, the bad line is skipped, and the message
// runs as the next turn.
TEST_F(ScriptedShim, AFloodOfFramesArrivesWholeAndInOrderAroundAMessage) {
  auto out = run(config("count"), 2, [](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::SessionStarted>(e.value)) live.commands->send("more");
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += std::to_string(i) + " ";
  std::string flood;
  std::size_t deltas = 0;
  for (const auto& e : out.events) {
    if (std::holds_alternative<event::Done>(e.value)) break;
    if (const auto* t = std::get_if<event::TextDelta>(&e.value)) {
      flood += t->text;
      ++deltas;
    }
  }
  EXPECT_EQ(deltas, 3000u);
  EXPECT_EQ(flood, expected);
  EXPECT_EQ(testing::shape(out.events),
            (std::vector<std::string>{"sessionStarted", "textDelta", "done", "steered", "textDelta",
                                      "done"}))
      << testing::dump(out.events);
  EXPECT_NE(testing::all_text(out.events).find("again:more"), std::string::npos);
}

TEST_F(ScriptedShim, SteeringGoesAsSteerAndAModelChangeReconfigures) {
  int dones = 0;
  auto out = run(config("plain"), 3, [&dones](const AgentEvent& e, LiveRun& live) {
    if (!std::holds_alternative<event::Done>(e.value)) return;
    ++dones;
    if (dones == 1) live.commands->send("next one");
    if (dones == 2) {
      RunConfig changed;
      changed.model = "gpt-5";
      changed.model_options["fast"] = "on";
      live.commands->send("on the new model", changed);
    }
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  std::vector<json::object> steers;
  for (auto& o : received())
    if (o.contains("op") && o.at("op") == "steer") steers.push_back(o);
  ASSERT_EQ(steers.size(), 2u) << log_text();
  EXPECT_EQ(steers[0], (json::object{{"op", "steer"}, {"prompt", "next one"}}));
  EXPECT_EQ(steers[1], (json::object{{"op", "steer"},
                                     {"prompt", "on the new model"},
                                     {"reconfigure", true},
                                     {"model", "gpt-5"},
                                     {"modelOptions", json::object{{"fast", "on"}}}}));
  // Each "steered" rotates the assistant message.
  std::vector<const event::Steered*> steered;
  for (const auto& e : out.events)
    if (const auto* s = std::get_if<event::Steered>(&e.value)) steered.push_back(s);
  ASSERT_EQ(steered.size(), 2u);
  EXPECT_EQ(steered[0]->next_assistant_message_id, steered[1]->assistant_message_id);
  EXPECT_EQ(testing::all_text(out.events).find("again:next one") != std::string::npos, true);
}

TEST_F(ScriptedShim, AnInterruptedTurnParksAndAStopWhileParkedAnswersAtOnce) {
  int dones = 0;
  auto out = run(config("hold"), 3, [&dones](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::SessionStarted>(e.value))
      live.interrupt.sender.send(live.interrupt.sender.borrow() + 1);
    if (!std::holds_alternative<event::Done>(e.value)) return;
    ++dones;
    // Parked: the next interrupt is answered without the shim; then a message runs a turn.
    if (dones == 1) live.interrupt.sender.send(live.interrupt.sender.borrow() + 1);
    if (dones == 2) live.commands->send("after the stop");
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  std::vector<DoneStatus> statuses;
  for (const auto& e : out.events)
    if (const auto* d = std::get_if<event::Done>(&e.value)) statuses.push_back(d->status);
  EXPECT_EQ(statuses, (std::vector<DoneStatus>{DoneStatus::Interrupted, DoneStatus::Interrupted,
                                               DoneStatus::Completed}));
  EXPECT_EQ(ops_read("stop"), 1) << log_text();
}

// Regression: a message the shim had not acknowledged when a stop dropped it stayed counted as
// outstanding, so the session never parked again: every later stop went to the shim, and
// closing the commands left the shim running until the session ended.
TEST_F(ScriptedShim, AMessageDroppedByAStopLeavesTheSessionParkedAsAfterAnyStop) {
  int dones = 0;
  int stops_at_last_done = -1;
  auto out = run(config("drop"), 3, [&](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::SessionStarted>(e.value)) live.commands->send("early");
    if (const auto* text = std::get_if<event::TextDelta>(&e.value);
        text && text->text == "held:early")
      live.interrupt.sender.send(live.interrupt.sender.borrow() + 1);
    if (!std::holds_alternative<event::Done>(e.value)) return;
    ++dones;
    if (dones == 1) live.commands->send("next");
    if (dones == 2) live.interrupt.sender.send(live.interrupt.sender.borrow() + 1);
    if (dones == 3) {
      // The shim logs a stop before it answers one, so a stop it got is counted by now.
      stops_at_last_done = ops_read("stop");
      // A session still waiting for the dropped message would not retire when the commands
      // close: end it, so the run ends and the checks below fail.
      if (stops_at_last_done != 1) live.stop.sender.send(true);
    }
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  std::vector<DoneStatus> statuses;
  for (const auto& e : out.events)
    if (const auto* d = std::get_if<event::Done>(&e.value)) statuses.push_back(d->status);
  EXPECT_EQ(statuses, (std::vector<DoneStatus>{DoneStatus::Interrupted, DoneStatus::Completed,
                                               DoneStatus::Interrupted}))
      << testing::dump(out.events);
  // The stop while parked was answered without the shim.
  EXPECT_EQ(stops_at_last_done, 1) << log_text();
  EXPECT_NE(testing::all_text(out.events).find("again:next"), std::string::npos);
  EXPECT_EQ(testing::all_of<event::Steered>(out.events).size(), 1u);
}

TEST_F(ScriptedShim, EndingTheSessionInterruptsAndEscalatesOnAShimThatIgnoresIt) {
  auto out = run(config("ignore"), 1, [](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::TextDelta>(e.value)) live.stop.sender.send(true);
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  const auto* done = last_done_event(out);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, DoneStatus::Interrupted);
  // The shim got "interrupt", then SIGTERM (which it logged and ignored), then SIGKILL.
  auto text = log_text();
  EXPECT_NE(text.find(R"({"op":"interrupt"})"), std::string::npos) << text;
  EXPECT_NE(text.find("term"), std::string::npos) << text;
  // No time bound: a shim that ignores SIGTERM and was never killed would not let the run end.
}

TEST_F(ScriptedShim, FatalFramesCrashesAndErrorTurnsEndTheRunErrored) {
  struct Case {
    const char* prompt;
    const char* error_part;
  };
  for (const Case& c : {Case{"fatal", "Cursor sign-in required"},
                        Case{"crash", "cursor shim exited unexpectedly (exit code 3)"},
                        Case{"error turn", "the model refused"}}) {
    SCOPED_TRACE(c.prompt);
    auto out = run(config(c.prompt), 1);
    ASSERT_FALSE(out.error) << out.error->to_string();
    const auto* done = last_done_event(out);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, DoneStatus::Errored);
    ASSERT_TRUE(done->error);
    EXPECT_NE(done->error->find(c.error_part), std::string::npos) << *done->error;
    if (std::string(c.prompt) == "crash") {
      EXPECT_NE(done->error->find("kaput"), std::string::npos);
    }
  }
}

TEST_F(ScriptedShim, AChatThatWouldAskIsRefusedBeforeAnyShimStarts) {
  for (auto sandbox : {SandboxMode::ReadOnly, SandboxMode::WorkspaceWrite}) {
    auto c = config("plain");
    c.sandbox = sandbox;
    auto out = run(c, 1);
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.events.size(), 1u);
    const auto* done = last_done_event(out);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, DoneStatus::Errored);
    EXPECT_EQ(done->error, std::string(kFullAccessNeeded));
  }
  EXPECT_FALSE(fs::exists(log()));
  // Automatic approval is enough.
  auto c = config("plain");
  c.sandbox = SandboxMode::ReadOnly;
  c.bypass_permissions = true;
  auto out = run(c, 1);
  ASSERT_TRUE(last_done_event(out));
  EXPECT_EQ(last_done_event(out)->status, DoneStatus::Completed);
}

TEST_F(ScriptedShim, ResumeIdsAreCheckedAndLegacyConversationsLockApart) {
  for (const char* bad : {"a/b", "..", ".", "x\\y", ""}) {
    auto c = config("plain");
    c.resume_session = bad;
    auto out = run(c, 1);
    ASSERT_TRUE(out.error) << bad;
    EXPECT_EQ(out.error->to_string(), "harness protocol error: Invalid Cursor session id");
  }
  EXPECT_FALSE(fs::exists(state()));
  // No "by-agent" file: a conversation from before per-conversation stores.
  auto c = config("plain");
  c.resume_session = "old-agent";
  auto out = run(c, 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto lines = received();
  auto r = std::find_if(lines.begin(), lines.end(),
                        [](const json::object& o) { return o.contains("op"); });
  ASSERT_NE(r, lines.end());
  EXPECT_TRUE(r->at("storeDir").is_null());
  EXPECT_EQ(r->at("resume"), "old-agent");
  EXPECT_EQ(fs::directory_iterator(state() / "legacy-locks")->path().extension(), ".lock");
  // A "by-agent" file naming nothing usable.
  fs::create_directories(state() / "by-agent");
  std::ofstream(state() / "by-agent" / "gone") << (state() / "missing").string();
  c.resume_session = "gone";
  out = run(c, 1);
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->to_string().find("Cursor conversation storage is missing"),
            std::string::npos);
}

// Regression: a "by-agent" file rewritten to name another folder (the home folder, another
// checkout) made the resume set that folder's mode to 0700 and write its lock file there.
TEST_F(ScriptedShim, AResumeRefusesAStoreOutsideAgentsAndLeavesItAlone) {
  const fs::path outside = dir_.path() / "checkout";
  fs::create_directories(outside);
  fs::permissions(outside, fs::perms(0755));
  fs::create_directories(state() / "agents");
  fs::create_symlink(outside, state() / "agents" / "link");
  fs::create_directories(state() / "by-agent");
  for (const fs::path& named : {outside, state() / "agents" / "link"}) {
    SCOPED_TRACE(named.string());
    std::ofstream(state() / "by-agent" / "moved") << named.string();
    auto c = config("plain");
    c.resume_session = "moved";
    auto out = run(c, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->to_string(),
              "harness protocol error: Cursor conversation storage is missing; restore its state "
              "directory before resuming");
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0755));
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

asio::awaitable<bool> listed_max_mode(asio::any_io_executor ex, CursorSettings s) {
  CursorHarness harness(ex, s);
  auto models = co_await harness.discover_models();
  co_return models&& harness.is_max_mode("big");
}

asio::awaitable<void> drain(RunHandle& handle) {
  for (;;) {
    auto event = co_await handle.next();
    if (!event) break;
  }
}

// The first run holds the conversation; the second fails; after the first ends a third starts.
asio::awaitable<std::string> contend(asio::any_io_executor ex, CursorSettings s, RunConfig c) {
  CursorHarness harness(ex, s);
  std::string out;
  LiveRun first(ex);
  auto first_context = first.context();
  auto one = co_await harness.start_run(c, std::move(first_context));
  if (!one) co_return "first: " + one.error().to_string();
  auto started = co_await one->next();
  if (!started) co_return "first ended early";
  LiveRun second(ex);
  auto second_context = second.context();
  auto two = co_await harness.start_run(c, std::move(second_context));
  out = two ? std::string("second started") : two.error().to_string();
  first.stop.sender.send(true);
  co_await drain(*one);
  co_await harness.settle(std::chrono::seconds(5));
  LiveRun third(ex);
  auto third_context = third.context();
  auto three = co_await harness.start_run(c, std::move(third_context));
  out += three ? std::string("|started again") : "|" + three.error().to_string();
  if (three) {
    third.stop.sender.send(true);
    co_await drain(*three);
  }
  co_await harness.settle(std::chrono::seconds(5));
  co_return out;
}

// The models mode's Max Mode models are remembered and give no option defaults to a run.
TEST_F(ScriptedShim, MaxModeModelsAreRememberedAndLeftOutOfRunDefaults) {
  ::setenv(
      "SHIM_MODELS",
      R"({"ev":"models","items":[{"id":"big","displayName":"Big","parameters":[{"id":"thinking",)"
      R"("values":[{"value":"high"}]}],"variants":[{"isDefault":true,"isMaxMode":true,"params":)"
      R"([{"id":"thinking","value":"high"}]}]}]})",
      1);
  auto c = config("plain");
  c.model = "big";
  auto s = settings();
  auto maxed = testing::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<bool> { return listed_max_mode(ex, s); });
  EXPECT_TRUE(maxed);
  auto out = run(c, 1);
  ::unsetenv("SHIM_MODELS");
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto lines = received();
  auto r = std::find_if(lines.begin(), lines.end(),
                        [](const json::object& o) { return o.contains("op"); });
  ASSERT_NE(r, lines.end());
  EXPECT_EQ(r->at("modelOptions"), json::object());
}

struct TimedRefresh {
  HarnessResult<ModelCatalog> result;
  std::chrono::milliseconds elapsed;
};

asio::awaitable<TimedRefresh> timed_refresh(asio::any_io_executor ex, CursorSettings s) {
  CursorHarness harness(ex, s);
  const auto started = std::chrono::steady_clock::now();
  auto refreshed = co_await harness.refresh_catalog(true);
  co_return TimedRefresh{std::move(refreshed),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)};
}

// Regression: a models listing that hung ran to its own limit whatever the refresh's limit,
// so the refresh answered late and held the catalog that long. The refresh's limit ends it.
TEST_F(ScriptedShim, ARefreshEndsAHangingModelsListingAtItsOwnLimit) {
  ::setenv("SHIM_MODELS_HANG", "1", 1);
  ::setenv("SHIM_LOG", log().c_str(), 1);
  auto s = settings();
  // The refresh's limit leaves the shim time to start and log its pid even on a busy machine;
  // the listing's own limit is far beyond it.
  s.refresh_limit = std::chrono::seconds(2);
  s.models_limit = std::chrono::seconds(60);
  auto timed = testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<TimedRefresh> {
    return timed_refresh(ex, s);
  });
  ::unsetenv("SHIM_MODELS_HANG");
  ::unsetenv("SHIM_LOG");
  ASSERT_FALSE(timed.result);
  const auto* failure = timed.result.error().as<HarnessError::ModelDiscovery>();
  ASSERT_TRUE(failure) << timed.result.error().to_string();
  EXPECT_EQ(failure->kind, DiscoveryFailureKind::Timeout);
  EXPECT_LT(timed.elapsed, s.models_limit);
  // The listing's shim was ended and reaped before the refresh answered.
  const auto logged = log_text();
  const auto at = logged.find("models pid ");
  ASSERT_NE(at, std::string::npos) << logged;
  const pid_t pid = std::stoi(logged.substr(at + 11));
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Two runs of one conversation: the second waits for the lock and gives up with the
// still-running message; once the first has ended, a run starts again.
TEST_F(ScriptedShim, ASecondRunOfOneConversationWaitsForTheFirst) {
  auto store = state() / "agents" / "s1";
  fs::create_directories(store);
  fs::create_directories(state() / "by-agent");
  std::ofstream(state() / "by-agent" / "agent-1") << store.string() << "\n";
  auto s = settings();
  auto c = config("hold");
  c.resume_session = "agent-1";
  auto result = testing::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<std::string> { return contend(ex, s, c); });
  EXPECT_EQ(result,
            "harness protocol error: This Cursor conversation is still running. Stop the "
            "current run before retrying.|started again");
}

TEST_F(ScriptedShim, WhatTheShimStartedIsStoppedWhenItsRunRetires) {
  auto out = run(config("orphan"), 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto text = log_text();
  auto at = text.find("orphan pid ");
  ASSERT_NE(at, std::string::npos) << text;
  pid_t helper = std::stoi(text.substr(at + 11));
  // The helper left the shim's group and carries no session tag: only the list taken while the
  // shim still ran names it.
  bool running = process::testing::process_running(helper);
  if (running) ::kill(helper, SIGKILL);
  EXPECT_FALSE(running);
}

// The strings a handled batch hands to the next keep their room, except a huge line's: one
// image frame must not leave megabytes held for the rest of the session.
TEST(LineRoom, AHugeLinesRoomIsGivenBackAndTheOthersAreKept) {
  std::vector<std::string> lines{std::string(200, 'a'), std::string(8 * 1024 * 1024, 'i'),
                                 std::string(kKeptLineRoom / 2, 'k')};
  const std::size_t short_room = lines[0].capacity();
  const std::size_t middle_room = lines[2].capacity();
  keep_line_room(lines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].capacity(), short_room);
  EXPECT_LE(lines[1].capacity(), kKeptLineRoom);
  EXPECT_EQ(lines[2].capacity(), middle_room);
}

}  // namespace

}  // namespace rovedizi::harness::cursor
