// The adapter against the real `opencode serve` (npm opencode-ai@1.19.5) and the project's fake
// Anthropic server: whole turns offline.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "harness/opencode/testing/support.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::opencode {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// GoogleTest builds a new fixture for each test, so no test sees another's project folder,
// recorded requests or settings.
class RealOpencode : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto program = real_opencode(why);
    // The skip returns from SetUp at once and GoogleTest then leaves out the test body, so no test
    // reaches the fake server while it is still empty.
    if (!program) GTEST_SKIP() << "OpenCode is not available: " << why;
    fake_.emplace(dir_.path());
    settings_.executable = *program;
    settings_.startup_timeout = std::chrono::seconds(120);
    project_ = dir_.path() / "project";
    fs::create_directories(project_);
  }

  // Needs the fake server running, since its port goes into the run's environment. Full access is
  // the default so that tools run without asking; tests about permission questions pass ReadOnly
  // instead.
  RunConfig config(std::string prompt, SandboxMode sandbox = SandboxMode::DangerFullAccess) {
    RunConfig c;
    c.prompt = std::move(prompt);
    c.cwd = project_.string();
    c.model = "fake/fake-model";
    c.environment = fake_environment(fake_->port());
    c.sandbox = sandbox;
    return c;
  }

  // Declared before the fake server, which works inside this folder: members are destroyed in
  // reverse order, so the server goes first and the folder after it.
  harness::testing::TempDir dir_;
  std::optional<FakeAnthropic> fake_;
  OpencodeSettings settings_;
  fs::path project_;
};

TEST_F(RealOpencode, PlainTurnStreamsTextAndCompletesWithUsage) {
  auto out = run_session(settings_, config("say hello"), 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto started = all_of<event::SessionStarted>(out.events);
  ASSERT_EQ(started.size(), 1u) << dump(out.events);
  EXPECT_TRUE(started[0].session_id.starts_with("ses_"));
  EXPECT_EQ(started[0].harness, HarnessKind::Opencode);
  EXPECT_EQ(all_text(out.events), "hello from the fake server");
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed) << dump(out.events);
  // The session id has to be the same at both ends of the turn, since a later resume relies on it.
  EXPECT_EQ(last_done(out).session_id, started[0].session_id);
  auto usage = all_of<event::Usage>(out.events);
  ASSERT_FALSE(usage.empty());
  // Several usage events may arrive during a turn, so the last one is compared with the fake's
  // fixed counts of 7 and 5.
  EXPECT_EQ(usage.back().input_tokens, 7u);
  EXPECT_EQ(usage.back().output_tokens, 5u);
  EXPECT_FALSE(all_of<event::ContextUsage>(out.events).empty());
  // However many deltas the text was streamed in, it must be closed as a single message.
  EXPECT_EQ(all_of<event::AssistantMessageCompleted>(out.events).size(), 1u);
}

// The task tool runs a subagent session of the server's own: its events come wrapped under
// the task's tool call, and the parent's turn ends with the tool's result read.
TEST_F(RealOpencode, ATaskRunsASubagentWhoseEventsComeUnderItsToolCall) {
  auto out = run_session(settings_, config("OC_TASK please"), 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto calls = all_of<event::ToolCall>(out.events);
  ASSERT_FALSE(calls.empty()) << dump(out.events);
  auto subagents = all_of<event::Subagent>(out.events);
  ASSERT_FALSE(subagents.empty()) << dump(out.events);
  std::string sub_text;
  for (const auto& s : subagents) {
    EXPECT_EQ(s.parent_tool_use_id, calls[0].id) << dump(out.events);
    // The subagent's text sits inside the wrapper event, so it is gathered here by hand and judged
    // apart from the parent's own text below.
    if (const auto* delta = std::get_if<event::TextDelta>(&s.event->value)) sub_text += delta->text;
  }
  EXPECT_NE(sub_text.find("hello from the fake server"), std::string::npos) << dump(out.events);
  EXPECT_NE(all_text(out.events).find("tool finished ok"), std::string::npos) << dump(out.events);
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed) << dump(out.events);
}

// Follows one command through three places: the tool call shows what was asked for, the tool
// result carries the echoed output, and the file proves that the shell ran in the project folder.
TEST_F(RealOpencode, BashTurnInFullAccessRunsTheCommand) {
  auto out = run_session(settings_, config("OC_BASH please"), 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto calls = all_of<event::ToolCall>(out.events);
  ASSERT_FALSE(calls.empty()) << dump(out.events);
  EXPECT_EQ(calls[0].call.value.at("kind"), "exec");
  EXPECT_EQ(calls[0].call.value.at("command"), "touch made-by-bash.txt && echo done-touch");
  auto results = all_of<event::ToolResult>(out.events);
  ASSERT_FALSE(results.empty());
  EXPECT_FALSE(results[0].is_error);
  EXPECT_NE(results[0].output.value_or("").find("done-touch"), std::string::npos);
  EXPECT_TRUE(fs::exists(project_ / "made-by-bash.txt"));
  // Full access must not put a question to the user; the read-only tests below send the same
  // prompt and expect exactly one.
  EXPECT_TRUE(out.asked.empty());
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed);
}

// A read-only chat's server asks before running a command; the user's answer decides.
void expect_bash_answered(const Outcome& out, const fs::path& project, bool allowed) {
  // An ASSERT in a helper leaves only the helper, not the test that called it, so callers should
  // have nothing after the call that depends on it.
  ASSERT_FALSE(out.error) << out.error->to_string();
  ASSERT_EQ(out.asked.size(), 1u) << dump(out.events);
  EXPECT_NE(out.asked[0][0].question.find("touch made-by-bash.txt"), std::string::npos)
      << out.asked[0][0].question;
  auto results = all_of<event::ToolResult>(out.events);
  ASSERT_FALSE(results.empty()) << dump(out.events);
  // Both checks follow from one flag: when denied, the result is an error and the file is absent;
  // when allowed, the result is no error and the file exists. Checking the file as well catches a
  // command that ran although its result was reported as an error.
  EXPECT_EQ(results[0].is_error, !allowed);
  EXPECT_EQ(fs::exists(project / "made-by-bash.txt"), allowed);
}

TEST_F(RealOpencode, ReadOnlyChatRejectedBashDoesNotRun) {
  auto out = run_session(settings_, config("OC_BASH please", SandboxMode::ReadOnly), 1,
                         answer_with("Deny"));
  expect_bash_answered(out, project_, false);
}

TEST_F(RealOpencode, ReadOnlyChatAllowedBashRuns) {
  auto out = run_session(settings_, config("OC_BASH please", SandboxMode::ReadOnly), 1,
                         answer_with("Allow"));
  expect_bash_answered(out, project_, true);
}

TEST_F(RealOpencode, QuestionToolAsksTheUserAndDeliversTheAnswer) {
  auto out = run_session(settings_, config("OC_ASK now"), 1, answer_with("Red"));
  ASSERT_FALSE(out.error) << out.error->to_string();
  ASSERT_EQ(out.asked.size(), 1u) << dump(out.events);
  EXPECT_EQ(out.asked[0][0].question, "Which color?");
  EXPECT_EQ(out.asked[0][0].options, (std::vector<std::string>{"Red", "Blue"}));
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed) << dump(out.events);
  bool delivered = false;
  // Both words must be in the same recorded request: "Red" is also one of the offered options, so
  // finding it alone would not show that the answer came back as a tool result.
  for (const auto& line : fake_->requests())
    delivered = delivered || (line.find("Red") != std::string::npos &&
                              line.find("tool_result") != std::string::npos);
  EXPECT_TRUE(delivered);
}

// A question the user leaves unanswered is withdrawn, and the server is told it was
// rejected: the question tool fails instead of waiting for an answer, and no answer reaches
// the model. Withdrawn by an interrupt, the next message still runs.
TEST_F(RealOpencode, WithdrawnQuestionIsRejected) {
  // An empty optional means that the user gave no answer at all, which differs from a list of
  // answers that happens to be empty.
  TestBridge::Answer dismiss = [](const std::vector<UserInputQuestion>&) {
    return std::optional<std::vector<UserInputAnswer>>();
  };
  auto out = run_session(settings_, config("OC_ASK now"), 1, dismiss);
  ASSERT_FALSE(out.error) << out.error->to_string();
  ASSERT_EQ(out.asked.size(), 1u) << dump(out.events);
  auto results = all_of<event::ToolResult>(out.events);
  ASSERT_FALSE(results.empty()) << dump(out.events);
  EXPECT_TRUE(results.back().is_error) << dump(out.events);
  EXPECT_FALSE(all_of<event::Done>(out.events).empty());
  // The quotes belong to the search, so it is "Red" as a whole quoted string that must not turn up
  // in a request.
  for (const auto& line : fake_->requests())
    EXPECT_EQ(line.find("\"Red\""), std::string::npos) << line;

  // The callback sees each event of the run, including the second Done. These flags limit the
  // interrupt and the follow-up message to one each; without them the second Done would send yet
  // another message.
  bool interrupted = false;
  bool sent = false;
  auto held =
      run_session(settings_, config("OC_ASK now"), 2, {}, [&](const AgentEvent& e, LiveRun& run) {
        // Waiting for the question's own event makes sure that it is open when the interrupt
        // arrives. No answer function is passed to this run.
        if (std::holds_alternative<event::InputRequested>(e.value) && !interrupted) {
          interrupted = true;
          run.interrupt.sender.send(1);
        }
        if (std::holds_alternative<event::Done>(e.value) && !sent) {
          sent = true;
          run.commands->send("and now hello");
        }
      });
  ASSERT_FALSE(held.error) << held.error->to_string();
  // Still one question after two turns: the follow-up message must not bring the withdrawn one
  // back.
  EXPECT_EQ(held.asked.size(), 1u) << dump(held.events);
  auto dones = all_of<event::Done>(held.events);
  ASSERT_EQ(dones.size(), 2u) << dump(held.events);
  EXPECT_EQ(dones[0].status, DoneStatus::Interrupted);
  EXPECT_EQ(dones[1].status, DoneStatus::Completed) << dump(held.events);
}

TEST_F(RealOpencode, InterruptEndsTheTurnAndTheSessionStaysParked) {
  bool interrupted = false;
  bool sent = false;
  auto out =
      run_session(settings_, config("HOLD story"), 2, {}, [&](const AgentEvent& e, LiveRun& run) {
        // The first piece of text shows that the turn is under way, so the interrupt hits a
        // running turn and not one that has yet to start.
        if (std::holds_alternative<event::TextDelta>(e.value) && !interrupted) {
          interrupted = true;
          run.interrupt.sender.send(1);
        }
        // Sent only after the interrupted turn has reported its end, and on the same run, so the
        // second Done shows that the session still accepts prompts.
        if (std::holds_alternative<event::Done>(e.value) && !sent) {
          sent = true;
          run.commands->send("and now hello");
        }
      });
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto dones = all_of<event::Done>(out.events);
  ASSERT_GE(dones.size(), 2u) << dump(out.events);
  EXPECT_EQ(dones[0].status, DoneStatus::Interrupted);
  EXPECT_EQ(dones[1].status, DoneStatus::Completed) << dump(out.events);
  EXPECT_NE(all_text(out.events).find("hello from the fake server"), std::string::npos);
}

TEST_F(RealOpencode, MessagesQueuedDuringATurnPreemptItAndArriveAsOnePrompt) {
  bool queued = false;
  auto out =
      run_session(settings_, config("HOLD story"), 1, {}, [&](const AgentEvent& e, LiveRun& run) {
        // Both messages are sent from one callback during the first streamed text, so they are
        // queued together while the turn is still running.
        if (std::holds_alternative<event::TextDelta>(e.value) && !queued) {
          queued = true;
          run.commands->send("first extra");
          run.commands->send("second extra");
        }
      });
  ASSERT_FALSE(out.error) << out.error->to_string();
  // Each message is acknowledged on its own, although the two reach the model as one prompt.
  EXPECT_EQ(all_of<event::Steered>(out.events).size(), 2u) << dump(out.events);
  EXPECT_EQ(last_done(out).status, DoneStatus::Completed);
  bool merged = false;
  for (const auto& line : fake_->requests())
    merged = merged || line.find("first extra\\\\n\\\\nsecond extra") != std::string::npos;
  EXPECT_TRUE(merged);
}

TEST_F(RealOpencode, ResumeContinuesTheSession) {
  auto first = run_session(settings_, config("say hello"), 1);
  auto started = all_of<event::SessionStarted>(first.events);
  ASSERT_EQ(started.size(), 1u) << dump(first.events);
  auto again = config("say hello again");
  // The id comes from the first run's start event; the second run has to report the same id, not a
  // new one.
  again.resume_session = started[0].session_id;
  auto second = run_session(settings_, again, 1);
  auto resumed = all_of<event::SessionStarted>(second.events);
  ASSERT_EQ(resumed.size(), 1u) << dump(second.events);
  EXPECT_EQ(resumed[0].session_id, started[0].session_id);
  EXPECT_EQ(last_done(second).status, DoneStatus::Completed);
  // The model saw the earlier turn: the second prompt came with the history.
  bool history = false;
  for (const auto& line : fake_->requests()) {
    // "say hello again" picks out the second run's requests, as the first prompt is only "say
    // hello". Such a request must not hold just one message. The comma in the search matters: a
    // count of 12 is written "messages": 12, and does not match.
    history = history || (line.find("say hello again") != std::string::npos &&
                          line.find("\"messages\": 1,") == std::string::npos);
  }
  EXPECT_TRUE(history);
}

TEST_F(RealOpencode, UnknownResumeIdStartsAFreshSessionWithoutAnError) {
  auto unknown = config("say hello");
  unknown.resume_session = "ses_nosuchsession";
  auto fresh = run_session(settings_, unknown, 1);
  auto fresh_started = all_of<event::SessionStarted>(fresh.events);
  ASSERT_EQ(fresh_started.size(), 1u) << dump(fresh.events);
  // The made-up id must not be echoed back: the run reports the id of the session it really
  // created, and no error event goes with it.
  EXPECT_NE(fresh_started[0].session_id, "ses_nosuchsession");
  EXPECT_TRUE(all_of<event::Error>(fresh.events).empty());
  EXPECT_EQ(last_done(fresh).status, DoneStatus::Completed);
}

TEST_F(RealOpencode, StalledProviderEndsTheTurnWithTheStallText) {
  ::setenv("ROVEDIZI_OPENCODE_STALL_MS", "1500", 1);
  // The variable is read when a run starts, so it has to be set beforehand. It is removed again
  // ahead of the checks, because a failing ASSERT leaves the test at once and would let the short
  // limit leak into later tests.
  auto out = run_session(settings_, config("HANG forever"), 1);
  ::unsetenv("ROVEDIZI_OPENCODE_STALL_MS");
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto errors = all_of<event::Error>(out.events);
  ASSERT_FALSE(errors.empty()) << dump(out.events);
  // The message gives whole seconds, so the 1500 ms set above show up as 1s.
  EXPECT_TRUE(errors[0].message.starts_with("opencode made no progress for 1s after the prompt."))
      << errors[0].message;
  EXPECT_EQ(last_done(out).status, DoneStatus::Errored);
  // The stall is reported twice with the same text, as an error event and as the reason in the
  // closing Done.
  EXPECT_EQ(last_done(out).error, errors[0].message);
}

TEST_F(RealOpencode, ConfigurationThatIsNotAnObjectFailsTheStart) {
  auto c = config("say hello", SandboxMode::ReadOnly);
  // This is valid JSON of the wrong kind, so the check on the type has to catch it, not the
  // parser. The failure comes back as the run's own error because the server never starts.
  c.environment["OPENCODE_CONFIG_CONTENT"] = "[1, 2]";
  auto out = run_session(settings_, c, 1);
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->to_string().find("OPENCODE_CONFIG_CONTENT must be an object"),
            std::string::npos);
}

TEST_F(RealOpencode, ServerStopsWithTheRunAndRefusesRequestsWithoutItsPassword) {
  harness::testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto http = util::http::make_driver(ex);
    StartRequest request;
    request.environment = fake_environment(fake_->port());
    request.folder = project_.string();
    auto server = co_await start_server(http, settings_, std::move(request));
    // An ASSERT expands to a plain return, which a coroutine does not allow, so the check is an
    // EXPECT followed by an explicit co_return.
    EXPECT_TRUE(server.has_value());
    if (!server) co_return;
    // Works on a copy, so dropping the password here leaves the server's own client as it was.
    auto anonymous = server->client;
    anonymous.authorization.reset();
    util::http::Request plain;
    plain.url = anonymous.base + "/global/health";
    // Keeps the request to the local server away from any proxy set in the environment.
    plain.no_proxy = true;
    auto answer = co_await util::http::send(http, plain);
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      EXPECT_EQ(answer->status, 401);
    }
    // Read before the stop, while the child is still sure to be there.
    auto pid = server->child->pid();
    co_await stop_server(*server, std::chrono::seconds(3));
    // Signal 0 delivers nothing and only tests whether the process exists. A child that has exited
    // but was not waited for still counts as existing, so this also shows that stop_server reaped
    // it.
    EXPECT_NE(::kill(pid, 0), 0);
  });
}

TEST_F(RealOpencode, MissingProgramNamesThePlacesSearched) {
  // Uses fresh settings instead of the fixture's, which name a program and would bypass the
  // search. PATH is copied into a string first because setenv may invalidate the pointer from
  // getenv, and it is restored before the checks can leave the test.
  OpencodeSettings settings;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto out = run_session(settings, config("say hello"), 1);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(
      out.error->to_string().starts_with("harness binary not found: opencode (searched PATH"))
      << out.error->to_string();
}

TEST_F(RealOpencode, CatalogListsTheFakeModelAndCommands) {
  // Model discovery takes no run configuration, so the fake provider's settings have to reach the
  // probe server through the process environment.
  set_process_environment(fake_->port());
  auto models =
      harness::testing::run_async([&](boost::asio::any_io_executor ex)
                                      -> boost::asio::awaitable<HarnessResult<std::vector<Model>>> {
        // Lives in the coroutine's frame, so it outlasts the awaited refresh, which holds a bare
        // pointer to it.
        OpencodeHarness harness(ex, settings_);
        auto found = co_await harness.discover_models();
        co_return found;
      });
  ASSERT_TRUE(models.has_value()) << models.error().to_string();
  bool fake = false;
  // Other models may be listed too, so only the presence of the fake one is required.
  for (const auto& m : *models) fake = fake || m.id == "fake/fake-model";
  EXPECT_TRUE(fake);
}

}  // namespace
}  // namespace rovedizi::harness::opencode
