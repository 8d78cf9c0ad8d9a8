// The adapter against a second-generation server: no such OpenCode runs here, so
// tests/fakes/fake_opencode_v2.py plays one (routes under /api/, {type, data} events, versions
// 2.0.3 and 2.0.4), along with what a fake model cannot provoke: a server that never gets
// healthy, a port already in use and an event stream that never opens.

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/opencode/testing/support.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/http/http_client.h"

namespace rovedizi::harness::opencode {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace testing;

const std::string kStandIn = std::string(ROVEDIZI_SOURCE_DIR) + "/tests/fakes/fake_opencode_v2.py";

class V2StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    settings_.executable = kStandIn;
    settings_.startup_timeout = std::chrono::seconds(60);
    settings_.stop_grace = std::chrono::milliseconds(500);
    settings_.server_grace = std::chrono::milliseconds(500);
    project_ = dir_.path() / "project";
    fs::create_directories(project_);
    log_ = dir_.path() / "standin.log";
  }

  RunConfig config(std::string prompt, std::string version = "2.0.4",
                   SandboxMode sandbox = SandboxMode::DangerFullAccess) {
    RunConfig c;
    c.prompt = std::move(prompt);
    c.cwd = project_.string();
    c.model = "fake/fake-model";
    c.sandbox = sandbox;
    c.environment = {{"STANDIN_LOG", log_.string()},
                     {"STANDIN_VERSION", version},
                     {"STANDIN_STATE", dir_.path().string()}};
    return c;
  }

  // The logged requests to `path`, or to every path ending with `suffix` when it starts "*".
  std::vector<json::object> requests(std::string_view path) const {
    std::vector<json::object> out;
    for (const auto& line : harness::testing::file_lines(log_)) {
      auto v = json::parse(line).as_object();
      std::string_view p = v.at("path").as_string();
      bool match = path.starts_with("*") ? p.ends_with(path.substr(1)) : p == path;
      if (match && v.at("method") == "POST") out.push_back(v);
    }
    return out;
  }

  harness::testing::TempDir dir_;
  OpencodeSettings settings_;
  fs::path project_, log_;
};

TEST_F(V2StandIn, WholeTurnThroughTheApiRoutes) {
  auto picture = project_ / "shot one.png";
  std::ofstream(picture) << "png";
  auto c = config("say hello");
  c.image_paths = {picture.string()};
  auto out = run_session(settings_, c, 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto started = all_of<event::SessionStarted>(out.events);
  ASSERT_EQ(started.size(), 1u) << dump(out.events);
  EXPECT_TRUE(started[0].session_id.starts_with("ses_standin")) << started[0].session_id;
  EXPECT_EQ(all_text(out.events), "hello from v2") << dump(out.events);
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed) << dump(out.events);
  auto usage = all_of<event::Usage>(out.events);
  ASSERT_FALSE(usage.empty()) << dump(out.events);
  EXPECT_EQ(usage.back().input_tokens, 7u);
  EXPECT_EQ(usage.back().output_tokens, 5u);

  // The session is made in the project, its model set, and the prompt carries the file's URL.
  auto created = requests("/api/session");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].at("body").at("location").at("directory"), json::value(project_.string()));
  EXPECT_EQ(created[0].at("directory"), json::value(project_.string()));
  auto model = requests("*/model");
  ASSERT_EQ(model.size(), 1u);
  EXPECT_EQ(json::serialize(model[0].at("body")),
            R"({"model":{"providerID":"fake","id":"fake-model"}})");
  auto prompts = requests("*/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  const auto& body = prompts[0].at("body").as_object();
  EXPECT_EQ(body.at("text"), "say hello");
  ASSERT_EQ(body.at("files").as_array().size(), 1u);
  const auto& file = body.at("files").as_array()[0].as_object();
  EXPECT_EQ(file.at("uri"), json::value("file://" + project_.string() + "/shot%20one.png"));
  EXPECT_EQ(file.at("name"), "shot one.png");
  // No first-generation route was used for the turn.
  EXPECT_TRUE(requests("*/prompt_async").empty());
}

TEST_F(V2StandIn, CommandBodyAndPermissionKeyFollowTheVersion) {
  struct Case {
    std::string version, command_key, answer_key;
  };
  for (const Case& v : {Case{"2.0.3", "command", "reply"}, Case{"2.0.4", "name", "decision"}}) {
    fs::remove(log_);
    // A slash command goes out as a command, never as a prompt.
    auto command = run_session(settings_, config("/review src", v.version), 1);
    ASSERT_FALSE(command.error) << command.error->to_string();
    auto commands = requests("*/command");
    ASSERT_EQ(commands.size(), 1u) << v.version;
    const auto& body = commands[0].at("body").as_object();
    EXPECT_EQ(body.at(v.command_key), "review") << v.version;
    EXPECT_EQ(body.at("text"), "src") << v.version;
    EXPECT_TRUE(requests("*/prompt").empty()) << v.version;
    EXPECT_EQ(all_text(command.events), "ran review") << dump(command.events);

    // A read-only chat asks; the answer goes out under the version's key.
    for (auto [label, reply, text] :
         {std::tuple{"Allow", "once", "allowed"}, std::tuple{"Deny", "reject", "rejected"}}) {
      fs::remove(log_);
      auto asked = run_session(settings_, config("STANDIN_ASK", v.version, SandboxMode::ReadOnly),
                               1, answer_with(label));
      ASSERT_FALSE(asked.error) << asked.error->to_string();
      auto replies = requests("*/permission/per_1/reply");
      ASSERT_EQ(replies.size(), 1u) << v.version << " " << label;
      EXPECT_EQ(json::serialize(replies[0].at("body")),
                json::serialize(json::object{{v.answer_key, reply}}))
          << v.version;
      EXPECT_EQ(all_text(asked.events), text) << dump(asked.events);
    }
  }
}

// A session the server cannot give back, whether unknown or failing, gives way to a fresh one:
// the run starts without an error.
TEST_F(V2StandIn, ResumeThatFailsStartsAFreshSession) {
  for (std::string asked : {"ses_unknown", "ses_broken"}) {
    fs::remove(log_);
    auto c = config("say hello");
    c.resume_session = asked;
    auto out = run_session(settings_, c, 1);
    ASSERT_FALSE(out.error) << out.error->to_string();
    auto started = all_of<event::SessionStarted>(out.events);
    ASSERT_EQ(started.size(), 1u) << asked << dump(out.events);
    EXPECT_TRUE(started[0].session_id.starts_with("ses_standin")) << started[0].session_id;
    EXPECT_TRUE(all_of<event::Error>(out.events).empty()) << asked << dump(out.events);
    EXPECT_EQ(requests("/api/session").size(), 1u) << asked;
    EXPECT_EQ(last_done(out).status, DoneStatus::Completed) << asked << dump(out.events);
  }
}

// A stop and a message both waiting when the session's loop begins: the stop is served first,
// so the message neither preempts the turn nor goes out as a prompt.
TEST_F(V2StandIn, AStopIsServedBeforeAMessageWaitingBesideIt) {
  auto c = config("say hello");
  c.environment["STANDIN_MODE"] = "held_stream";
  const auto release = dir_.path() / "release";
  auto out = run_session(settings_, c, 1, {}, [&](const AgentEvent& e, LiveRun& run) {
    if (!std::holds_alternative<event::SessionStarted>(e.value)) return;
    // Both wait while the event stream is held; then the stream may connect.
    run.commands->send("and one more thing");
    run.stop.sender.send(true);
    std::ofstream(release) << "go";
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_EQ(last_done(out).status, DoneStatus::Interrupted) << dump(out.events);
  EXPECT_EQ(requests("*/interrupt").size(), 1u);
  auto prompts = requests("*/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].at("body").at("text"), "say hello");
}

TEST_F(V2StandIn, InterruptUsesTheInterruptRoute) {
  bool interrupted = false;
  auto out =
      run_session(settings_, config("STANDIN_SLOW"), 1, {}, [&](const AgentEvent& e, LiveRun& run) {
        if (std::holds_alternative<event::TextDelta>(e.value) && !interrupted) {
          interrupted = true;
          run.interrupt.sender.send(1);
        }
      });
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_EQ(last_done(out).status, DoneStatus::Interrupted) << dump(out.events);
  EXPECT_FALSE(requests("*/interrupt").empty());
  EXPECT_TRUE(requests("*/abort").empty());
}

TEST_F(V2StandIn, ServerThatNeverGetsHealthyFailsTheStart) {
  settings_.startup_timeout = std::chrono::seconds(3);
  auto c = config("say hello");
  c.environment["STANDIN_MODE"] = "unhealthy";
  auto out = run_session(settings_, c, 1);
  std::string text = out.error ? out.error->to_string() : last_done(out).error.value_or("");
  EXPECT_NE(text.find("1.14"), std::string::npos) << text << dump(out.events);
}

TEST_F(V2StandIn, PortAlreadyInUseIsRetried) {
  auto c = config("say hello");
  c.environment["STANDIN_MODE"] = "port_once";
  auto out = run_session(settings_, c, 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_TRUE(fs::exists(dir_.path() / "started-once"));
  EXPECT_EQ(all_text(out.events), "hello from v2") << dump(out.events);
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed);
}

TEST_F(V2StandIn, DeadEventStreamEndsTheRunWithAnError) {
  auto c = config("say hello");
  c.environment["STANDIN_MODE"] = "dead_stream";
  // The reader gives up while the session still waits for its first connection, so the prompt
  // goes out unwatched and the turn ends at its stall limit: a short one keeps the wait short.
  ::setenv("ROVEDIZI_OPENCODE_STALL_MS", "1000", 1);
  auto out = run_session(settings_, c, 1);
  ::unsetenv("ROVEDIZI_OPENCODE_STALL_MS");
  std::string text = out.error ? out.error->to_string() : last_done(out).error.value_or("");
  EXPECT_FALSE(text.empty()) << dump(out.events);
  if (!out.error) {
    EXPECT_EQ(last_done(out).status, DoneStatus::Errored) << dump(out.events);
  }
  EXPECT_EQ(all_text(out.events), "");
}

// A server that dies mid-turn is reported as its exit, marked as such: the stderr it quotes is
// not the agent's own notice.
TEST_F(V2StandIn, AServerThatDiesMidTurnIsReportedAsItsExit) {
  auto out = run_session(settings_, config("STANDIN_DIE"), 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  std::vector<event::Error> errors;
  for (const auto& e : out.events) {
    if (const auto* error = std::get_if<event::Error>(&e.value)) errors.push_back(*error);
  }
  ASSERT_EQ(errors.size(), 1u) << dump(out.events);
  EXPECT_TRUE(errors[0].program_exited);
  EXPECT_EQ(errors[0].message,
            "opencode serve exited unexpectedly (exit code 3): usage limit reached");
  EXPECT_EQ(last_done(out).status, DoneStatus::Errored);
}

// A HOME that cannot even be looked at (its name is too long) is no folder to start in: the
// server starts in the engine's own folder instead.
TEST_F(V2StandIn, AHomeThatCannotBeLookedAtStartsTheServerInTheEngineFolder) {
  const char* saved = std::getenv("HOME");
  std::string home = saved ? saved : "";
  ::setenv("HOME", ("/" + std::string(300, 'h')).c_str(), 1);
  harness::testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto http = util::http::make_driver(ex);
    StartRequest request;
    request.environment = config("").environment;
    auto server = co_await start_server(http, settings_, std::move(request));
    EXPECT_TRUE(server.has_value()) << server.error().to_string();
    if (server) co_await stop_server(*server, settings_.server_grace);
  });
  if (saved) {
    ::setenv("HOME", home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// A folder that does not exist fails the start with an error that names it.
TEST_F(V2StandIn, AStartInAFolderThatDoesNotExistNamesTheFolder) {
  const std::string gone = (dir_.path() / "gone").string();
  auto error = harness::testing::run_async(
      [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<std::string> {
        auto http = util::http::make_driver(ex);
        StartRequest request;
        request.environment = config("").environment;
        request.folder = gone;
        auto server = co_await start_server(http, settings_, std::move(request));
        if (server) {
          co_await stop_server(*server, settings_.server_grace);
          co_return std::string("started");
        }
        co_return server.error().to_string();
      });
  EXPECT_EQ(error, "harness protocol error: working directory " + gone + " does not exist");
}

TEST_F(V2StandIn, CatalogCarriesTheServerAgents) {
  auto models =
      harness::testing::run_async([&](boost::asio::any_io_executor ex)
                                      -> boost::asio::awaitable<HarnessResult<std::vector<Model>>> {
        OpencodeHarness harness(ex, settings_);
        auto found = co_await harness.discover_models();
        co_return found;
      });
  ASSERT_TRUE(models.has_value()) << models.error().to_string();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ(models->at(0).id, "fake/fake-model");
  const json::object* agent = nullptr;
  for (const auto& o : models->at(0).options) {
    if (o.as_object().at("id") == "agent") agent = &o.as_object();
  }
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(json::serialize(agent->at("choices")),
            R"([{"id":"","label":"Server default"},{"id":"build","label":"Build"}])");
}

}  // namespace
}  // namespace rovedizi::harness::opencode
