// The Codex adapter against the real `codex app-server` (installed with npm into the build
// tree) running whole turns offline against the project's fake Responses server.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <spdlog/spdlog.h>
#include "harness/codex/codex_harness.h"
#include "harness/codex/errors.h"
#include "harness/codex/models.h"
#include "harness/codex/testing/support.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/watch.h"

namespace rovedizi::harness::codex {
namespace {

namespace asio = boost::asio;
using testing::all_text;
using testing::dones_of;
using testing::FakeResponses;
using testing::find_event;
using testing::LiveRun;
using testing::run_session;
using testing::write_codex_home;

// Gives each test a home directory, a work directory and a scripted fake server. A test calls
// `start_fake` before it runs anything, because that writes the home and sets the variables the
// program reads. Where the real program isn't available the tests are skipped, not failed.
class RealCodex : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("CODEX_TEST_DEBUG")) spdlog::set_level(spdlog::level::debug);
    // As the engine does: a write to a program that has died fails instead of killing us.
    ::signal(SIGPIPE, SIG_IGN);
    std::string why;
    auto program = testing::real_codex(why);
    // The skip leaves SetUp before `home_` is set, yet TearDown still runs, which is why it checks
    // for an empty path.
    if (!program) GTEST_SKIP() << "the real Codex program is not available: " << why;
    program_ = *program;
    // Under /tmp the program cannot create its helper binaries: keep the home in the build tree.
    home_ = std::filesystem::path(ROVEDIZI_NPM_CODEX_DIR).parent_path() / "codex-test-homes" /
            (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(::getpid()));
    // The name holds the test and the process id, so parallel runs don't share a home; a reused
    // process id could still find an old one.
    std::filesystem::remove_all(home_);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

  void start_fake(const std::string& script) {
    fake_.emplace(dir_.path(), script);
    // The server has to be up first, as the home's configuration needs its port. The variables
    // below go into this process's own environment because `list_models` and `discover_skills`
    // take no RunConfig that could carry them.
    write_codex_home(home_, fake_->port());
    ::setenv("CODEX_HOME", home_.c_str(), 1);
    ::setenv("FAKE_OPENAI_KEY", "sk-fake", 1);
    // The login shell's PATH plays no part here and its capture costs seconds.
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  }

  RunConfig config(std::string prompt) const {
    RunConfig c;
    c.prompt = std::move(prompt);
    c.cwd = (dir_.path()).string();
    c.environment = {{"CODEX_HOME", home_.string()}, {"FAKE_OPENAI_KEY", "sk-fake"}};
    c.sandbox = SandboxMode::WorkspaceWrite;
    // Tests that expect an approval question set this back to false.
    c.bypass_permissions = true;
    return c;
  }

  CodexSettings settings() const {
    CodexSettings s;
    s.executable = program_;
    return s;
  }

  harness::testing::TempDir dir_;
  std::filesystem::path program_;
  std::filesystem::path home_;
  // Empty until `start_fake`, since the server needs the test's script to be built.
  std::optional<FakeResponses> fake_;
};

TEST_F(RealCodex, TextTurnStreamsTextUsageAndEndsWithTheThreadId) {
  start_fake(R"({"replies":[{"text":"hello from the fake"}]})");
  auto out = run_session(settings(), config("say hello"), 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  const auto& events = out.events;
  ASSERT_FALSE(events.empty());
  // The session start must be the very first event; for any other kind `get_if` gives null and the
  // next line ends the test.
  const auto* started = std::get_if<event::SessionStarted>(&events.front().value);
  ASSERT_NE(started, nullptr);
  EXPECT_FALSE(started->session_id.empty());
  EXPECT_EQ(started->harness, HarnessKind::Codex);
  // The two newlines at the end are not in the fake's reply, so the expected text includes the
  // message's closing blank line.
  EXPECT_EQ(all_text(events), "hello from the fake\n\n");
  ASSERT_NE(find_event<event::AssistantMessageCompleted>(events), nullptr);
  EXPECT_EQ(find_event<event::AssistantMessageCompleted>(events)->assistant_message_id,
            started->assistant_message_id);
  ASSERT_NE(find_event<event::ContextUsage>(events), nullptr);
  // Equals the sum of the 5 and 5 that the usage event below reports.
  EXPECT_EQ(find_event<event::ContextUsage>(events)->tokens, 10u);
  ASSERT_NE(find_event<event::Usage>(events), nullptr);
  EXPECT_EQ(*find_event<event::Usage>(events), (event::Usage{5, 5}));
  auto dones = dones_of(events);
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].status, DoneStatus::Completed);
  EXPECT_EQ(dones[0].session_id, started->session_id);
}

// Shared by the accepting and the declining test, so those two runs differ only in the answer
// given. The second reply is marked "after_output", to follow the command's result.
constexpr const char* kShellScript =
    R"({"replies":[{"call":"exec_command","arguments":{"cmd":"echo hi-from-tool","login":false,"yield_time_ms":30000,)"
    R"("sandbox_permissions":"require_escalated","justification":"needs it"}},)"
    R"({"text":"tool ran","after_output":true}]})";

// Regression: every run used to go out with approval policy "never", so a chat that asks for
// approval never saw the question.
TEST_F(RealCodex, ShellToolAskedForApprovalRunsWhenAccepted) {
  start_fake(kShellScript);
  auto c = config("run it");
  c.bypass_permissions = false;
  auto out = run_session(settings(), c, 1, testing::answer_with("Yes"));
  ASSERT_FALSE(out.error) << out.error->to_string();
  // Must be an ASSERT, since the next lines index into the first question.
  ASSERT_EQ(out.asked.size(), 1u);
  EXPECT_EQ(out.asked[0][0].header, "Approve command");
  EXPECT_NE(out.asked[0][0].question.find("echo hi-from-tool"), std::string::npos);
  const auto* call = find_event<event::ToolCall>(out.events);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->call.value.at("kind"), "exec");
  const auto* result = find_event<event::ToolResult>(out.events);
  ASSERT_NE(result, nullptr);
  // The shared id is what ties a result to its call.
  EXPECT_EQ(result->id, call->id);
  EXPECT_FALSE(result->is_error);
  EXPECT_EQ(result->output, "hi-from-tool\n");
  EXPECT_EQ(dones_of(out.events).at(0).status, DoneStatus::Completed);
}

// Regression: a declined command used to count as a success.
TEST_F(RealCodex, DeclinedShellToolEndsAsAnError) {
  start_fake(kShellScript);
  auto c = config("run it");
  c.bypass_permissions = false;
  auto out = run_session(settings(), c, 1, testing::answer_with("No"));
  ASSERT_FALSE(out.error) << out.error->to_string();
  ASSERT_EQ(out.asked.size(), 1u);
  // A declined command still has to produce a result, or its call would stay open.
  const auto* result = find_event<event::ToolResult>(out.events);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->is_error);
  // `output` is an optional, and this expects none at all rather than an empty string.
  EXPECT_FALSE(result->output);
}

TEST_F(RealCodex, AutomaticApprovalAsksNothing) {
  start_fake(
      R"({"replies":[{"call":"exec_command","arguments":{"cmd":"echo hi-from-tool","login":false,"yield_time_ms":30000}},)"
      R"({"text":"tool ran","after_output":true}]})");
  auto c = config("run it");
  c.sandbox = SandboxMode::DangerFullAccess;
  // The answer is "No" on purpose: if a question did come, the command would be declined and the
  // result below would be an error.
  auto out = run_session(settings(), c, 1, testing::answer_with("No"));
  EXPECT_TRUE(out.asked.empty());
  const auto* result = find_event<event::ToolResult>(out.events);
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(result->is_error);
}

// The slow reply sleeps 30 s, so an interrupt sent at the session start arrives while the turn is
// still running. Its "unless" matters because the second request can carry the first question as
// history and would otherwise match the slow reply again.
TEST_F(RealCodex, InterruptEndsTheTurnAndTheSessionTakesTheNextMessage) {
  start_fake(
      R"({"replies":[{"text":"slow","sleep":30,"when":"first question","unless":"second question"},{"text":"second answer"}]})");
  int sent = 0;
  auto out = run_session(settings(), config("first question"), 2, {},
                         [&](const AgentEvent& e, LiveRun& run) {
                           if (std::holds_alternative<event::SessionStarted>(e.value)) {
                             run.interrupt.sender.send(1);
                           }
                           // The counter moves only on a Done event, so the first turn end sends
                           // the second question and the next one sends nothing.
                           if (std::holds_alternative<event::Done>(e.value) && sent++ == 0) {
                             run.commands->send("second question");
                           }
                         });
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto dones = dones_of(out.events);
  ASSERT_EQ(dones.size(), 2u);
  EXPECT_EQ(dones[0].status, DoneStatus::Interrupted);
  EXPECT_EQ(dones[1].status, DoneStatus::Completed);
  EXPECT_NE(all_text(out.events).find("second answer"), std::string::npos);
  // The interrupted reply's text must not leak into the second turn.
  EXPECT_EQ(all_text(out.events).find("slow"), std::string::npos);
}

// Uses the stop channel where the test above uses the interrupt: the run is over after it, with a
// single Done.
TEST_F(RealCodex, StopDuringATurnEndsWithOneInterruptedDone) {
  start_fake(R"({"replies":[{"text":"slow","sleep":30}]})");
  auto out = run_session(settings(), config("first question"), 1, {},
                         [&](const AgentEvent& e, LiveRun& run) {
                           if (std::holds_alternative<event::SessionStarted>(e.value)) {
                             run.stop.sender.send(true);
                           }
                         });
  auto dones = dones_of(out.events);
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].status, DoneStatus::Interrupted);
}

TEST_F(RealCodex, ANewSessionResumesTheThreadAndAnUnknownOneStartsFresh) {
  // A default reply answers each request alike, so the three runs below need no script of their
  // own.
  start_fake(R"({"default":{"text":"again"}})");
  auto first = run_session(settings(), config("remember this"), 1);
  ASSERT_FALSE(first.events.empty());
  auto thread = std::get<event::SessionStarted>(first.events.front().value).session_id;

  auto c = config("and now?");
  // Only the thread id links the two runs; the earlier turn itself has to come from the home,
  // which both share.
  c.resume_session = thread;
  auto resumed = run_session(settings(), c, 1);
  ASSERT_FALSE(resumed.events.empty());
  EXPECT_EQ(std::get<event::SessionStarted>(resumed.events.front().value).session_id, thread);
  EXPECT_EQ(find_event<event::Error>(resumed.events), nullptr);
  EXPECT_EQ(dones_of(resumed.events).at(0).status, DoneStatus::Completed);
  // The model saw the earlier turn.
  auto requests = fake_->requests();
  ASSERT_FALSE(requests.empty());
  // The resumed run's own prompt is "and now?", so these words can be in its last request only if
  // the history was loaded.
  EXPECT_NE(requests.back().find("remember this"), std::string::npos);

  // Has the form of a thread id but names no thread in this home. The run must then go on with a
  // new thread and report the loss as an Error event, while the turn itself still completes.
  c.resume_session = "00000000-0000-7000-8000-000000000000";
  auto fresh = run_session(settings(), c, 1);
  ASSERT_FALSE(fresh.events.empty());
  auto fresh_id = std::get<event::SessionStarted>(fresh.events.front().value).session_id;
  EXPECT_NE(fresh_id, c.resume_session);
  const auto* notice = find_event<event::Error>(fresh.events);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->message,
            "Couldn't restore the earlier Codex conversation (it isn't saved on this device), so "
            "this reply starts a new one without its context.");
  EXPECT_EQ(dones_of(fresh.events).at(0).status, DoneStatus::Completed);
}

TEST_F(RealCodex, UsageLimitEndsTheTurnWithTheResetTime) {
  // Lies 5370 s ahead, which is 1h 29m 30s, while the text expected below says 1h 30m: a started
  // minute counts as a whole one. The 30 s taken off leave room for the program to start, because
  // the text stays the same until less than about 1h 29m remains.
  auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               5400 - 30;
  start_fake(
      std::string(R"({"default":{"status":429,"body":{"error":{"type":"usage_limit_reached",)"
                  R"("message":"You've hit your usage limit.","plan_type":"plus",)"
                  R"("resets_in_seconds":5400}},"headers":{"x-codex-primary-used-percent":"100",)"
                  R"("x-codex-primary-window-minutes":"300","x-codex-primary-reset-at":")") +
      std::to_string(reset) + R"("}}})");
  auto out = run_session(settings(), config("hello"), 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto dones = dones_of(out.events);
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].status, DoneStatus::Errored);
  EXPECT_EQ(dones[0].error, "Codex usage limit reached \u2014 it resets in 1h 30m.");
  const auto* limit = find_event<event::LimitReached>(out.events);
  ASSERT_NE(limit, nullptr);
  ASSERT_TRUE(limit->resets_at);
  // The body's "resets_in_seconds" of 5400 would give a time at least 30 s later, so equality
  // shows that the header's absolute time is the one that reaches the event.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*limit->resets_at), reset);
}

TEST_F(RealCodex, RejectedCredentialsGiveTheLoginText) {
  start_fake(
      R"({"default":{"status":401,"body":{"error":{"type":"invalid_request_error","message":"Incorrect API key provided"}}}})");
  auto out = run_session(settings(), config("hello"), 1);
  auto dones = dones_of(out.events);
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].status, DoneStatus::Errored);
  // The user sees the fixed login text, not the message of the server's 401 body.
  EXPECT_EQ(dones[0].error, kCredentialsText);
}

TEST_F(RealCodex, ModelListGivesTheBundledModelsWithServiceTiers) {
  start_fake(R"({"default":{"text":"x"}})");
  auto models = harness::testing::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<HarnessResult<std::vector<Model>>> {
        // Starts an app server of its own, which finds the test's home through the CODEX_HOME
        // variable set by `start_fake`.
        co_return co_await list_models(ex, program_, std::chrono::seconds(3));
      });
  ASSERT_TRUE(models) << models.error().to_string();
  // A lower bound, so a program that bundles more models still passes.
  EXPECT_GE(models->size(), 5u);
  // Models without tiers are allowed, but then the checks in the loop don't run; the flag makes
  // sure they ran for at least one model.
  bool any_tier = false;
  for (const auto& m : *models) {
    EXPECT_FALSE(m.id.empty());
    if (!m.options.empty()) {
      any_tier = true;
      EXPECT_EQ(m.options[0].at("id"), "serviceTier");
      EXPECT_EQ(m.options[0].at("choices").as_array()[0].at("label"), "Standard");
    }
  }
  EXPECT_TRUE(any_tier);
}

// A message sent while the model is still answering steers the running turn: the program
// takes it into the same turn's next request, and the reply that follows starts a new
// assistant message.
TEST_F(RealCodex, MessageDuringATurnSteersTheRunningTurn) {
  // The 3 s sleep holds the first turn open long enough for the second message to arrive in it.
  // The "when" words choose the reply by what the request contains.
  start_fake(R"({"replies":[{"text":"first part","sleep":3,"when":"start working"},)"
             R"({"text":"steered reply","when":"go left"}]})");
  bool sent = false;
  auto out = run_session(settings(), config("start working"), 1, {},
                         [&](const AgentEvent& e, LiveRun& run) {
                           // The flag keeps the message from being sent again should another
                           // SessionStarted event come.
                           if (!sent && std::holds_alternative<event::SessionStarted>(e.value)) {
                             sent = true;
                             run.commands->send("go left");
                           }
                         });
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto dones = dones_of(out.events);
  // Two messages but one Done: had the second message opened a turn of its own, there would be
  // two.
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].status, DoneStatus::Completed);
  EXPECT_NE(all_text(out.events).find("steered reply"), std::string::npos) << all_text(out.events);
  EXPECT_EQ(testing::all_of<event::Steered>(out.events).size(), 1u);
  // One turn: the steered text went to the model inside it.
  bool steered_request = false;
  for (const auto& body : fake_->requests()) {
    if (body.find("go left") != std::string::npos) steered_request = true;
  }
  EXPECT_TRUE(steered_request);
}

// An idle run opens the thread and waits for the first message; a title run answers once.
TEST_F(RealCodex, IdleRunTakesTheFirstMessageAndTitleRunAnswersOnce) {
  // The title reply is bound to a word that only the title prompt contains, so the idle run gets
  // the default answer whatever the order of requests.
  start_fake(
      R"({"replies":[{"text":"Fixing the login","when":"zebra-title"}],"default":{"text":"idle answer"}})");
  // The configured prompt is empty, and "hello there" goes in as the first message after the
  // start.
  auto events = testing::run_idle(settings(), config(""), "hello there");
  EXPECT_EQ(all_text(events), "idle answer\n\n");
  ASSERT_EQ(dones_of(events).size(), 1u);
  EXPECT_EQ(dones_of(events)[0].status, DoneStatus::Completed);

  auto title = testing::run_title(settings(), config("zebra-title please"));
  EXPECT_EQ(all_text(title), "Fixing the login\n\n");
  ASSERT_EQ(dones_of(title).size(), 1u);
  EXPECT_EQ(dones_of(title)[0].status, DoneStatus::Completed);
}

TEST_F(RealCodex, SkillsListGivesTheSkillsOfTheHome) {
  start_fake(R"({"default":{"text":"x"}})");
  auto skill = home_ / "skills" / "greet-politely";
  std::filesystem::create_directories(skill);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program looks for skills.
  std::ofstream(skill / "SKILL.md") << "---\nname: greet-politely\ndescription: Greets the "
                                       "user politely\n---\n\nSay hello politely.\n";
  auto cwd = dir_.path().string();
  auto skills = harness::testing::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<HarnessResult<std::vector<SkillInfo>>> {
        co_return co_await discover_skills(ex, program_, cwd, std::chrono::seconds(3));
      });
  ASSERT_TRUE(skills) << skills.error().to_string();
  const SkillInfo* found = nullptr;
  // The program may list other skills too, so the test searches by name instead of expecting one
  // entry. `found` points into `skills` and is valid only while that is unchanged.
  for (const auto& s : *skills) {
    if (s.name == "greet-politely") found = &s;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->description, "Greets the user politely");
  EXPECT_NE(found->path.find("greet-politely"), std::string::npos);
  EXPECT_TRUE(found->enabled);
}

// /compact and an inline /review on the real program each end their turn once, and the
// session takes the next message.
TEST_F(RealCodex, CompactAndReviewEndOnce) {
  start_fake(R"({"default":{"text":"plain answer"}})");
  const char* next[] = {"/compact", "/review", "after both"};
  std::size_t sent = 0;
  // Four turn ends are expected: the one for "hello" and one for each of the three messages in
  // `next`.
  auto out =
      run_session(settings(), config("hello"), 4, {}, [&](const AgentEvent& e, LiveRun& run) {
        // Each message waits for the Done before it, so none of them steers a running turn. The
        // bound stops the sending at the fourth Done.
        if (std::holds_alternative<event::Done>(e.value) && sent < std::size(next))
          run.commands->send(next[sent++]);
      });
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto dones = dones_of(out.events);
  ASSERT_EQ(dones.size(), 4u);
  for (const auto& d : dones) EXPECT_EQ(d.status, DoneStatus::Completed) << d.error.value_or("");
  auto text = all_text(out.events);
  EXPECT_NE(text.find("Context compacted."), std::string::npos);
  // The first answer, the review's text (once) and the last answer.
  std::size_t answers = 0;
  for (auto at = text.find("plain answer"); at != std::string::npos;
       at = text.find("plain answer", at + 1))
    ++answers;
  // All replies of the fake are the same text, so the count tells the turns apart: "hello", the
  // review and "after both" make 3. A fourth would mean that the review's text came twice or that
  // the compaction's reply was shown as an answer.
  EXPECT_EQ(answers, 3u) << text;
}

}  // namespace
}  // namespace rovedizi::harness::codex
