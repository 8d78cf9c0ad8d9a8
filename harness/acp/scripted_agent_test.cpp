// ACP sessions against a scripted agent (testdata/scripted_agent.py): what no real agent shows
// here — restores that fail, sign-in demands, steering, permission questions of a read-only
// chat, interrupts, stops an agent ignores, stalls and exits.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "harness/acp/testing/support.h"
#include "harness/testing/temp_dir.h"
#include "process/process_table.h"

namespace rovedizi::harness::acp {
namespace {

namespace json = boost::json;
using testing::all_of;
using testing::all_text;
using testing::LiveRun;
using testing::run_session;

using testing::kAgent;

// Runs the adapter against the scripted agent. The prompt's text (HANG, IGNORE, ASK and so on) and
// the SCRIPTED_ variables of the run's environment choose how the agent behaves, and its log shows
// what reached it. A test that counts requests of a later run first removes the log, or reads its
// counts before that run, so that lines of different runs are not mixed up.
class ScriptedAcp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    log_ = dir_.path() / "agent.log";
  }

  // The environment carries the log's path to the agent. Tests add their switches to this map one
  // by one; assigning a new map instead would lose the log.
  RunConfig config(std::string prompt) const {
    RunConfig c;
    c.prompt = std::move(prompt);
    c.cwd = dir_.path().string();
    c.environment = {{"SCRIPTED_LOG", log_.string()}};
    return c;
  }

  // Names the agent's executable directly and shortens the limits, so that tests which wait one
  // out end in seconds.
  AcpSettings settings() const {
    AcpSettings s;
    s.executable = kAgent;
    // The agent that ignores a cancel reaches these limits; one that answers does so well
    // within them, on a loaded machine too.
    s.durations.stop_grace = std::chrono::milliseconds(3000);
    s.durations.kill_grace = std::chrono::milliseconds(1000);
    s.durations.settle_limit = std::chrono::milliseconds(3000);
    return s;
  }

  // The methods the agent received, in order.
  std::vector<std::string> received() const {
    // Lines without a method, such as answers to the agent's own requests, are passed over. A line
    // that is not JSON makes parse throw and fails the test.
    std::vector<std::string> methods;
    for (const auto& line : testing::log_lines(log_)) {
      auto v = json::parse(line).as_object();
      if (const auto* m = v.if_contains("method")) methods.emplace_back(m->as_string());
    }
    return methods;
  }
  // The requests of one method as whole objects, returned as copies, so a caller may use the
  // mutable operator[] on them.
  std::vector<json::object> received(std::string_view method) const {
    std::vector<json::object> out;
    for (const auto& line : testing::log_lines(log_)) {
      auto v = json::parse(line).as_object();
      if (const auto* m = v.if_contains("method"); m && m->as_string() == method) out.push_back(v);
    }
    return out;
  }

  harness::testing::TempDir dir_;
  std::filesystem::path log_;
};

TEST_F(ScriptedAcp, PlainTurnStreamsAndCompletes) {
  auto outcome = run_session(hermes_spec(), settings(), config("hi"), 1);
  ASSERT_FALSE(outcome.error) << outcome.error->to_string();
  // The whole sequence is compared, so an extra, missing or reordered event fails as well, and
  // nothing may follow "done".
  EXPECT_EQ(
      testing::shape(outcome.events),
      (std::vector<std::string>{"sessionStarted", "availableCommands", "textDelta", "contextUsage",
                                "assistantMessageCompleted", "usage", "done"}));
  EXPECT_EQ(all_text(outcome.events), "hello world");
  auto started = all_of<event::SessionStarted>(outcome.events).at(0);
  EXPECT_EQ(started.session_id, "scripted-1");
  auto done = all_of<event::Done>(outcome.events).at(0);
  EXPECT_EQ(done.status, DoneStatus::Completed);
  EXPECT_EQ(done.session_id, "scripted-1");
  EXPECT_EQ(all_of<event::Usage>(outcome.events).at(0), (event::Usage{11, 5}));
  // Boost.JSON serializes members in the order they were parsed, so the comparison pins the order
  // of the keys on the wire too. A change of the client's name, version or capabilities has to be
  // made here as well.
  auto init = received("initialize").at(0);
  EXPECT_EQ(
      json::serialize(init["params"]),
      R"({"protocolVersion":1,"clientInfo":{"name":"rovedizi","title":"Rovedizi","version":"0.4.0"},)"
      R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}})");
  // Hermes prompts carry no prompt id.
  EXPECT_FALSE(received("session/prompt").at(0)["params"].as_object().contains("_meta"));
}

// A prompt's content is its text and, for an agent that takes images, the images inlined:
// a file that is not an image, and every attachment of an agent that takes no images, reaches
// the agent only through the path its message text names.
TEST_F(ScriptedAcp, PromptCarriesTheInlinedImagesAndNothingElse) {
  const auto image = dir_.path() / "shot.png";
  const auto notes = dir_.path() / "notes.txt";
  // The file starts with the eight bytes of the PNG signature and holds no real picture, which
  // together with its name is enough for it to be inlined. The temporary stream closes at the end
  // of the statement, so the bytes are on disk before the run.
  std::ofstream(image, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "pixels";
  std::ofstream(notes) << "plain text";
  // Both cases attach the same two files; only whether the agent takes images differs. The notes
  // file never adds a block.
  struct Case {
    const char* name;
    bool agent_takes_images;
    std::vector<std::string> block_types;
  };
  const Case cases[] = {
      {"an agent that takes images", true, {"text", "image"}},
      {"an agent that takes none", false, {"text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the at(0) below would read the first case's prompt again in the second.
    std::filesystem::remove(log_);
    // Built anew in each round, so the variable set for one case does not reach the next.
    RunConfig run = config("look at " + image.string() + " and " + notes.string());
    run.image_paths = {image.string(), notes.string()};
    if (!c.agent_takes_images) run.environment["SCRIPTED_NO_IMAGES"] = "1";
    auto outcome = run_session(hermes_spec(), settings(), run, 1);
    ASSERT_FALSE(outcome.error) << outcome.error->to_string();
    // Taken by value: the vector returned by received() is gone at the end of this statement, and
    // a reference into it would dangle.
    const auto prompt = received("session/prompt").at(0)["params"].as_object().at("prompt");
    std::vector<std::string> types;
    for (const auto& block : prompt.as_array())
      types.emplace_back(block.as_object().at("type").as_string());
    EXPECT_EQ(types, c.block_types) << json::serialize(prompt);
  }
}

// Takes one stored session through four answers to session/load: restored, gone, failed for
// another reason, and restored under another id. Only a session that is gone may be replaced by a
// new one.
TEST_F(ScriptedAcp, RestoreUsesLoadAndHandlesFailures) {
  auto c = config("hi");
  c.resume_session = "old-7";
  auto restored = run_session(devin_spec(), settings(), c, 1);
  ASSERT_FALSE(restored.error);
  EXPECT_EQ(all_of<event::SessionStarted>(restored.events).at(0).session_id, "old-7");
  // The replayed history is not shown again.
  EXPECT_EQ(all_text(restored.events), "hello world");
  // Counted before the further runs, which load too and write to the same log.
  EXPECT_EQ(received("session/load").size(), 1u);

  // The loss is reported as an Error event, yet the run goes on: it gets the new id "scripted-1"
  // and its prompt completes.
  c.environment["SCRIPTED_LOAD"] = "gone";
  auto fresh = run_session(devin_spec(), settings(), c, 1);
  auto errors = all_of<event::Error>(fresh.events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].message.starts_with("Devin could not restore session old-7; starting a new session "
                                    "without the previous context: "))
      << errors[0].message;
  EXPECT_EQ(all_of<event::Done>(fresh.events).at(0).status, DoneStatus::Completed);
  EXPECT_EQ(all_of<event::SessionStarted>(fresh.events).at(0).session_id, "scripted-1");

  // A failure that does not say the session is gone must not cost the user the conversation. The
  // run ends Errored without a SessionStarted, and its Done still names "old-7", so the next
  // message can try the same session.
  c.environment["SCRIPTED_LOAD"] = "other";
  auto broken = run_session(devin_spec(), settings(), c, 1);
  auto done = all_of<event::Done>(broken.events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, DoneStatus::Errored);
  EXPECT_TRUE(
      done[0].error->starts_with("harness protocol error: Devin could not restore session old-7; "
                                 "the next message tries again: "))
      << *done[0].error;
  EXPECT_EQ(done[0].session_id, "old-7");
  EXPECT_TRUE(all_of<event::SessionStarted>(broken.events).empty());

  // A restore answered under another id: what the agent announced under that id belongs to the
  // setup; the session keeps the stored id.
  c.environment["SCRIPTED_LOAD"] = "renamed";
  auto renamed = run_session(devin_spec(), settings(), c, 1);
  ASSERT_FALSE(renamed.error);
  EXPECT_EQ(all_of<event::SessionStarted>(renamed.events).at(0).session_id, "old-7");
  // Exactly one list is expected: commands announced under the other id are neither dropped nor
  // shown twice.
  auto announced = all_of<event::AvailableCommands>(renamed.events);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].commands.at(0).name, "review");
}

// The first run signs in through the method the agent offers and then completes. The two runs
// after it cannot sign in inside the chat and have to end with a text that tells the user where to
// do it.
TEST_F(ScriptedAcp, SignInDemandRunsAuthenticateOnce) {
  auto c = config("hi");
  c.environment["SCRIPTED_AUTH"] = "1";
  auto outcome = run_session(hermes_spec(), settings(), c, 1);
  EXPECT_EQ(all_of<event::Done>(outcome.events).at(0).status, DoneStatus::Completed);
  auto auth = received("authenticate");
  // One request: the sign-in is not repeated within the run.
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(json::serialize(auth[0]["params"]), R"({"methodId":"login"})");

  // A method of this type is not started by the adapter; the message shows its type with a space,
  // "env_var" as "env var".
  c.environment["SCRIPTED_AUTH_TYPE"] = "env_var";
  auto terminal = run_session(hermes_spec(), settings(), c, 1);
  EXPECT_EQ(*all_of<event::Done>(terminal.events).at(0).error,
            "harness protocol error: Hermes isn't signed in, and its sign-in (env var) can't run "
            "inside a chat. Sign in from a terminal, then send the message again.");

  // The method's type is the ordinary one again, so the different text comes from Antigravity's
  // spec and not from the method.
  c.environment.erase("SCRIPTED_AUTH_TYPE");
  auto antigravity = run_session(antigravity_spec(), settings(), c, 1);
  auto done = all_of<event::Done>(antigravity.events).at(0);
  EXPECT_TRUE(done.error->starts_with(
      "harness protocol error: Antigravity isn't signed in. Open Settings \u2192 Providers \u2192 "
      "Antigravity and connect an account."))
      << *done.error;
}

// The same question is answered by the user or, with bypass_permissions, without one. The agent's
// text tells which outcome it received: "Reject Once" gives "rejected:selected", the suffix
// telling a chosen rejection from a cancelled question.
TEST_F(ScriptedAcp, ReadOnlyChatAsksAndHonoursTheAnswer) {
  struct Case {
    std::optional<std::string> label;
    bool auto_approve;
    std::string text;
  };
  std::vector<Case> cases = {
      {"Allow Once", false, "allowed"},
      {"Reject Once", false, "rejected:selected"},
      {std::nullopt, true, "allowed"},
  };
  for (const auto& c : cases) {
    auto cfg = config("ASK");
    cfg.sandbox = SandboxMode::ReadOnly;
    cfg.bypass_permissions = c.auto_approve;
    // Stays empty for the automatic case, where no question may reach the bridge.
    testing::TestBridge::Answer answer;
    if (c.label) answer = testing::answer_with(*c.label);
    auto outcome = run_session(hermes_spec(), settings(), cfg, 1, answer);
    EXPECT_EQ(all_text(outcome.events), c.text) << c.text;
    EXPECT_EQ(outcome.asked.size(), c.auto_approve ? 0u : 1u);
    // The EXPECT above does not stop the test, so the emptiness is checked again before the first
    // question is read.
    if (!c.auto_approve && !outcome.asked.empty()) {
      const auto& q = outcome.asked[0].at(0);
      EXPECT_EQ(q.header, "Agent question");
      EXPECT_EQ(q.question, "Run rm -rf build");
      EXPECT_EQ(q.options, (std::vector<std::string>{"Allow Once", "Reject Once"}));
    }
    // A tool call is expected exactly when the agent was allowed to run it; a rejection must leave
    // none in the chat.
    bool ran = !all_of<event::ToolCall>(outcome.events).empty();
    EXPECT_EQ(ran, c.text == "allowed");
  }
}

// The agent waits for its permission answer, so the interrupt has to answer the open question as
// well as end the turn. The text "rejected:cancelled" shows that the agent got that answer rather
// than being left waiting.
TEST_F(ScriptedAcp, InterruptWithOpenQuestionAnswersCancelled) {
  // The question is held until the interrupt withdraws it.
  auto outcome = run_session(hermes_spec(), settings(), config("ASK"), 1, {},
                             [](const AgentEvent& e, LiveRun& live) {
                               // The interrupt is a counter: a value one higher than the current
                               // one is a new interrupt. Sending it on InputRequested makes sure
                               // that the question is already open.
                               if (std::holds_alternative<event::InputRequested>(e.value))
                                 live.interrupt.sender.send(live.interrupt.sender.borrow() + 1);
                             });
  EXPECT_EQ(outcome.asked.size(), 1u);
  EXPECT_EQ(all_text(outcome.events), "rejected:cancelled");
  EXPECT_EQ(all_of<event::Done>(outcome.events).at(0).status, DoneStatus::Interrupted);
  EXPECT_TRUE(all_of<event::ToolCall>(outcome.events).empty());
}

// Interrupts two agents right after the session starts: one that reacts to the cancel and one that
// ignores it. The user sees Interrupted in both cases.
TEST_F(ScriptedAcp, InterruptCancelsTheTurn) {
  auto outcome = run_session(hermes_spec(), settings(), config("HANG"), 1, {},
                             [](const AgentEvent& e, LiveRun& live) {
                               if (std::holds_alternative<event::SessionStarted>(e.value))
                                 live.interrupt.sender.send(live.interrupt.sender.borrow() + 1);
                             });
  auto done = all_of<event::Done>(outcome.events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, DoneStatus::Interrupted);
  // Read before the second run, which writes its own cancel to the same log.
  EXPECT_EQ(received("session/cancel").size(), 1u);

  // An agent that never answers is retired after the settle limit.
  auto ignored = run_session(hermes_spec(), settings(), config("IGNORE"), 1, {},
                             [](const AgentEvent& e, LiveRun& live) {
                               if (std::holds_alternative<event::SessionStarted>(e.value))
                                 live.interrupt.sender.send(live.interrupt.sender.borrow() + 1);
                             });
  // The agent never ends this turn, so the Done has to come from the adapter when settle_limit,
  // here 3000 ms, has passed. It must be the only one and the last event.
  auto retired = all_of<event::Done>(ignored.events);
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].status, DoneStatus::Interrupted);
  EXPECT_EQ(testing::shape(ignored.events).back(), "done");
}

// The cancel is sent once and not repeated. As the agent ignores it, the end has to come from the
// steps after it, for which settings() allows 3000 ms of stop_grace and 1000 ms of kill_grace.
TEST_F(ScriptedAcp, StopEscalatesWhenTheAgentIgnoresCancel) {
  auto outcome = run_session(grok_spec(), settings(), config("IGNORE"), 1, {},
                             [](const AgentEvent& e, LiveRun& live) {
                               // The stop is a flag and ends the whole session, while the
                               // interrupt counter used above ends a turn.
                               if (std::holds_alternative<event::SessionStarted>(e.value))
                                 live.stop.sender.send(true);
                             });
  auto done = all_of<event::Done>(outcome.events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, DoneStatus::Interrupted);
  auto cancels = received("session/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  // Grok's cancel names its trigger in `_meta`; the comparison is exact, so any other member would
  // fail it.
  EXPECT_EQ(json::serialize(cancels[0]["params"]),
            R"({"sessionId":"scripted-1","_meta":{"cancelTrigger":"ctrl_c"}})");
}

// The session's stop ends the daemon its agent left outside its process group, which came
// back to this process (a subreaper, as the engine is): it inherited the agent's session tag.
TEST_F(ScriptedAcp, StopEndsTheDaemonItsAgentLeft) {
  // As a subreaper this process becomes the parent of descendants whose own parent has exited.
  // Without that the daemon would go to another reaper, and the parent check below could not hold.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  const auto pid_file = dir_.path() / "daemon";
  auto c = config("HANG");
  c.environment["SCRIPTED_DAEMON"] = pid_file.string();
  pid_t daemon = 0;
  bool adopted = false;
  auto outcome =
      run_session(grok_spec(), settings(), c, 1, {}, [&](const AgentEvent& e, LiveRun& live) {
        // The pid is read and the process table scanned before the stop is sent, because
        // afterwards the daemon may be gone and its adoption could no longer be seen.
        if (!std::holds_alternative<event::SessionStarted>(e.value)) return;
        // An absent or empty file leaves the pid at zero or below the check's bound, so the ASSERT
        // after the run fails before kill() is called with it.
        std::ifstream(pid_file) >> daemon;
        for (const auto& entry : process::read_proc_table())
          adopted = adopted || (entry.pid == daemon && entry.parent == ::getpid());
        live.stop.sender.send(true);
      });
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(adopted) << "the daemon did not come back to this process";
  EXPECT_EQ(all_of<event::Done>(outcome.events).size(), 1u);
  bool gone = false;
  // Polls for up to 500 times 10 ms, about five seconds. Signal 0 only tests whether the pid
  // exists, and it still succeeds for a process that has ended but was not reaped, so success here
  // needs both.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(daemon, 0) != 0;  // ended and reaped
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  // Keeps a failed test from leaving the daemon running.
  if (!gone) ::kill(daemon, SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

TEST_F(ScriptedAcp, StallEndsTheSession) {
  auto c = config("SILENT");
  auto s = settings();
  auto spec = grok_spec();
  // Changes this copy of the spec only. 400 ms is less than a second, which is why the expected
  // message says "for 0s".
  spec.prompt_stall_default = std::chrono::milliseconds(400);
  auto outcome = run_session(spec, s, c, 1);
  auto errors = all_of<event::Error>(outcome.events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].message.starts_with("Grok did not respond to the prompt at all (no wire activity "
                                    "for 0s). The agent process is likely wedged"))
      << errors[0].message;
  // The two texts differ on purpose of use: the Error event carries the diagnosis, the Done only
  // the short closing line.
  EXPECT_EQ(*all_of<event::Done>(outcome.events).at(0).error,
            "Grok is unresponsive \u2014 the run was closed.");
}

// The exit must end the turn with a Done of its own, carrying the agent's exit code, instead of
// leaving the turn open.
TEST_F(ScriptedAcp, AgentExitMidTurnIsReported) {
  auto outcome = run_session(hermes_spec(), settings(), config("EXIT"), 1);
  auto done = all_of<event::Done>(outcome.events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, DoneStatus::Errored);
  EXPECT_EQ(*done[0].error, "Hermes exited unexpectedly (exit code 3)");
}

// Sends the same second message during a slow turn under three rules: wait for the turn's end,
// cancel the turn and go on, or inject into it. The number of Dones, cancels and prompts tells
// them apart: 2, 0, 2 for Hermes, 1, 1, 2 for Devin, and one Done with one prompt when steering is
// available.
TEST_F(ScriptedAcp, SteersFollowEachAgentsRule) {
  auto steer_at_start = [](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::SessionStarted>(e.value)) live.commands->send("second");
  };
  // Hermes takes it after the turn's Done as a prompt of its own.
  auto hermes = run_session(hermes_spec(), settings(), config("SLOW"), 2, {}, steer_at_start);
  // The order matters here, not just the count: "steered" has to follow the first turn's "done"
  // directly, so the message belongs to the second turn.
  auto shape = testing::shape(hermes.events);
  auto first_done = std::find(shape.begin(), shape.end(), "done");
  ASSERT_NE(first_done, shape.end());
  EXPECT_EQ(*std::next(first_done), "steered");
  EXPECT_EQ(all_of<event::Done>(hermes.events).at(0).status, DoneStatus::Completed);
  EXPECT_TRUE(received("session/cancel").empty());

  // Devin's turn is cancelled and continues with the steer, without a Done in between.
  std::filesystem::remove(log_);
  // Ends after one Done although two prompts are sent: the cancelled prompt's end is not shown to
  // the user.
  auto devin = run_session(devin_spec(), settings(), config("SLOW"), 1, {}, steer_at_start);
  EXPECT_EQ(all_of<event::Done>(devin.events).size(), 1u);
  EXPECT_EQ(received("session/cancel").size(), 1u);
  auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  // The second prompt holds the steer alone; the text of the cancelled one is not sent again.
  EXPECT_EQ(json::serialize(prompts[1]["params"].at("prompt")),
            R"([{"type":"text","text":"second"}])");

  // With the steering extension the steer is injected into the running turn.
  std::filesystem::remove(log_);
  auto c = config("SLOW");
  c.environment["SCRIPTED_STEERING"] = "1";
  // The steer goes out as a `_session/steering` request, so session/prompt is seen only once, for
  // the first message.
  auto injected = run_session(devin_spec(), settings(), c, 1, {}, steer_at_start);
  EXPECT_EQ(received("_session/steering").size(), 1u);
  EXPECT_EQ(received("session/prompt").size(), 1u);
  EXPECT_EQ(all_of<event::Steered>(injected.events).size(), 1u);
}

// An agent that answers a steer with "no turn is running" while our prompt is still unanswered
// has lost the turn: the turn is settled as completed and the steer goes out as the next prompt.
TEST_F(ScriptedAcp, SteerAnsweredWithoutARunningTurnSettlesTheLostTurn) {
  auto steer_at_start = [](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::SessionStarted>(e.value)) live.commands->send("second");
  };
  // IGNORE leaves the first prompt unanswered, and "lost" makes the agent deny that a turn is
  // running. Together they give a turn that no answer of the agent would ever end.
  auto c = config("IGNORE");
  c.environment["SCRIPTED_STEERING"] = "lost";
  auto outcome = run_session(hermes_spec(), settings(), c, 2, {}, steer_at_start);
  ASSERT_FALSE(outcome.error) << outcome.error->to_string();
  auto shape = testing::shape(outcome.events);
  auto first_done = std::find(shape.begin(), shape.end(), "done");
  ASSERT_NE(first_done, shape.end());
  // The lost turn is closed like an ordinary one, its message completed before the Done, and only
  // then does the steer start the next turn.
  EXPECT_EQ(*std::prev(first_done), "assistantMessageCompleted");
  EXPECT_EQ(*std::next(first_done), "steered");
  auto dones = all_of<event::Done>(outcome.events);
  ASSERT_EQ(dones.size(), 2u);
  EXPECT_EQ(dones[0].status, DoneStatus::Completed);
  EXPECT_EQ(dones[1].status, DoneStatus::Completed);
  // Two turns complete, but only one answer's text is there: the lost turn adds none and the steer
  // is answered once.
  EXPECT_EQ(all_text(outcome.events), "hello world");
  EXPECT_EQ(received("_session/steering").size(), 1u);
  auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(json::serialize(prompts[1]["params"].at("prompt")),
            R"([{"type":"text","text":"second"}])");
}

// A message that arrives while a model change is being applied waits for it and then goes out
// as the next prompt.
TEST_F(ScriptedAcp, MessageDuringAModelChangeIsPromptedAfterIt) {
  auto c = config("hi");
  c.environment["SCRIPTED_MODEL_SELECT"] = "a,b";
  c.environment["SCRIPTED_SLOW_SET"] = "1";
  // A full copy with one field changed, so the model is the only setting that differs and a single
  // switch is expected.
  auto change = c;
  change.model = "b";
  // The handler sees all three Dones; without this flag it would queue the two messages again
  // after each of them.
  bool sent = false;
  auto outcome =
      run_session(hermes_spec(), settings(), c, 3, {}, [&](const AgentEvent& e, LiveRun& live) {
        if (std::holds_alternative<event::Done>(e.value) && !sent) {
          sent = true;
          // Both are sent back to back, so "third" arrives while the slow switch asked for by
          // "again" is still unanswered.
          live.commands->send("again", change);
          live.commands->send("third");
        }
      });
  ASSERT_FALSE(outcome.error) << outcome.error->to_string();
  auto done = all_of<event::Done>(outcome.events);
  ASSERT_EQ(done.size(), 3u);
  for (const auto& d : done) EXPECT_EQ(d.status, DoneStatus::Completed);
  std::vector<std::string> prompts;
  for (auto& p : received("session/prompt"))
    prompts.emplace_back(
        p["params"].at("prompt").as_array().at(0).as_object().at("text").as_string());
  EXPECT_EQ(prompts, (std::vector<std::string>{"hi", "again", "third"}));
  // One switch in all: "third" brings no settings of its own and does not cause another.
  auto set = received("session/set_config_option");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(json::serialize(set[0]["params"]),
            R"({"sessionId":"scripted-1","configId":"model","value":"b"})");
}

// What the agent announces while it takes the run's settings reaches the chat after them.
TEST_F(ScriptedAcp, AnnouncementsDuringAnOptionSwitchAreKept) {
  auto c = config("hi");
  c.environment["SCRIPTED_MODEL_SELECT"] = "a,b";
  c.environment["SCRIPTED_SET_ANNOUNCES"] = "1";
  c.model = "b";
  auto outcome = run_session(hermes_spec(), settings(), c, 1);
  ASSERT_FALSE(outcome.error) << outcome.error->to_string();
  // Makes sure that the switch took place, since the second announcement comes from it.
  ASSERT_EQ(received("session/set_config_option").size(), 1u);
  std::vector<std::string> announced;
  for (const auto& a : all_of<event::AvailableCommands>(outcome.events))
    announced.push_back(a.commands.at(0).name);
  // "review" comes from the session's setup and "switched" from the option switch. Both must
  // arrive, in this order, as the later list is the one that counts.
  EXPECT_EQ(announced, (std::vector<std::string>{"review", "switched"}));
}

// A model change that arrives during a turn waits for the turn's end, and a message sent after
// it waits behind it: each goes out as its own prompt, in the order they were sent.
TEST_F(ScriptedAcp, ModelChangeDuringATurnKeepsTheOrderOfLaterMessages) {
  auto c = config("SLOW");
  c.environment["SCRIPTED_MODEL_SELECT"] = "a,b";
  auto change = c;
  change.model = "b";
  auto outcome =
      run_session(hermes_spec(), settings(), c, 3, {}, [&](const AgentEvent& e, LiveRun& live) {
        // Sent as soon as the session starts, while the SLOW turn is still running, so both
        // messages have to wait.
        if (std::holds_alternative<event::SessionStarted>(e.value)) {
          live.commands->send("again", change);
          live.commands->send("third");
        }
      });
  ASSERT_FALSE(outcome.error) << outcome.error->to_string();
  auto done = all_of<event::Done>(outcome.events);
  ASSERT_EQ(done.size(), 3u);
  for (const auto& d : done) EXPECT_EQ(d.status, DoneStatus::Completed);
  // Built from the log in one pass over both methods, because received(method) would lose the
  // order of switches relative to prompts. The switch has to lie between "SLOW" and "again":
  // earlier it would touch the running turn, later "again" would go to the old model.
  std::vector<std::string> order;
  for (const auto& line : testing::log_lines(log_)) {
    auto v = json::parse(line).as_object();
    const auto* m = v.if_contains("method");
    if (!m) continue;
    if (m->as_string() == "session/set_config_option") order.emplace_back("set");
    if (m->as_string() == "session/prompt")
      order.emplace_back(
          v["params"].at("prompt").as_array().at(0).as_object().at("text").as_string());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"SLOW", "set", "again", "third"}));
}

// Here Grok's agent also reports the prompt's completion by itself, and the turn may still give
// only one Done. The prompt carries an id of the adapter's making under both keys, "rovedizi-p1"
// for the first prompt.
TEST_F(ScriptedAcp, GrokPromptCompleteEndsTheTurnOnce) {
  auto c = config("hi");
  c.environment["SCRIPTED_PROMPT_COMPLETE"] = "1";
  auto outcome = run_session(grok_spec(), settings(), c, 1);
  EXPECT_EQ(all_of<event::Done>(outcome.events).size(), 1u);
  auto prompt = received("session/prompt").at(0);
  EXPECT_EQ(json::serialize(prompt["params"].at("_meta")),
            R"({"promptId":"rovedizi-p1","requestId":"rovedizi-p1"})");
}

TEST_F(ScriptedAcp, AntigravityTextLosesSystemMessages) {
  auto outcome = run_session(antigravity_spec(), settings(), config("SYSMSG"), 1);
  // The two spaces are expected: the system message is taken out and the text on either side of it
  // is left as it was.
  EXPECT_EQ(all_text(outcome.events), "Hi  there");
}

// The log is kept between the two runs on purpose of the count: it holds no switch after the
// read-only run, so the single one found at the end belongs to the second run.
TEST_F(ScriptedAcp, ModeIsOnlySetForChatsThatApproveAutomatically) {
  auto c = config("hi");
  c.environment["SCRIPTED_MODES"] = "1";
  c.sandbox = SandboxMode::ReadOnly;
  run_session(hermes_spec(), settings(), c, 1);
  EXPECT_TRUE(received("session/set_config_option").empty());
  c.bypass_permissions = true;
  run_session(hermes_spec(), settings(), c, 1);
  auto set = received("session/set_config_option");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(json::serialize(set[0]["params"]),
            R"({"sessionId":"scripted-1","configId":"mode","value":"bypassPermissions"})");
}

// With no process to talk to, the failure comes back as the outcome's own error. In the other
// failing runs of these tests the outcome has no error, and the failure is carried by the Done
// event.
TEST_F(ScriptedAcp, MissingAgentStartsNothing) {
  auto s = settings();
  s.executable = dir_.path() / "missing-agent";
  auto outcome = run_session(devin_spec(), s, config("hi"), 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(
      outcome.error->to_string(),
      "harness binary not found: " + (dir_.path() / "missing-agent").string() + " does not exist");
}

}  // namespace
}  // namespace rovedizi::harness::acp

namespace rovedizi::harness::acp {
namespace {

// Antigravity lists one model choice per reasoning level: a run of the folded model sets the
// choice of its level; a model the select cannot stand for ends the run before any switch.
TEST_F(ScriptedAcp, AntigravityRunPicksTheVariantOfItsLevel) {
  // `set` lists the values expected in session/set_config_option, in order; an empty list means
  // that no switch may be sent.
  struct Case {
    std::string model;
    std::optional<ReasoningEffort> level;
    std::vector<std::string> set;
    std::optional<std::string> error;
  };
  // With the list below, "gemini-x" and Low give "gemini-x-low", and "gemini-x" without a level
  // gives "gemini-x-high". "gemini-y" stands for none of the choices, so the error lists them
  // under their full values.
  const std::vector<Case> cases{
      {"gemini-x", ReasoningEffort::Low, {"gemini-x-low"}, std::nullopt},
      {"gemini-x", std::nullopt, {"gemini-x-high"}, std::nullopt},
      {"gemini-y",
       std::nullopt,
       {},
       "agent does not advertise requested model gemini-y; available models: plain, "
       "gemini-x-low, gemini-x-high"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_);
    auto run = config("hi");
    run.model = c.model;
    run.reasoning = c.level;
    // Each entry is a value and its label, joined by "=" and separated by commas; the level shows
    // in both, as "-low" and "(Low)".
    run.environment["SCRIPTED_MODEL_SELECT"] =
        "plain=Plain,gemini-x-low=Gemini X (Low),gemini-x-high=Gemini X (High)";
    auto outcome = run_session(antigravity_spec(), settings(), run, 1);
    ASSERT_FALSE(outcome.error) << outcome.error->to_string();
    std::vector<std::string> set;
    for (const auto& request : received("session/set_config_option"))
      set.emplace_back(request.at("params").at("value").as_string());
    EXPECT_EQ(set, c.set) << c.model;
    auto done = all_of<event::Done>(outcome.events);
    ASSERT_EQ(done.size(), 1u);
    if (c.error) {
      ASSERT_TRUE(done[0].error) << c.model;
      // Looks for the text anywhere in the error, so a prefix added on the way does not matter.
      EXPECT_NE(done[0].error->find(*c.error), std::string::npos) << *done[0].error;
    } else {
      EXPECT_EQ(done[0].status, DoneStatus::Completed) << c.model;
    }
  }
}

// Antigravity waiting for its sign-in prints the link instead of answering: the run ends at
// once with the sign-in text rather than at the handshake limit.
// A server that asks for its sign-in in the middle of a turn has lost its login: the turn ends
// with the not-signed-in message and the session with it.
// An option the agent never answers is given up after the switch's limit: a plain option
// leaves the agent's own value, the requested model of a strict agent fails the run.
// An agent that exits during the handshake while a child of its group keeps its output open
// fails the start at once instead of at the handshake's deadline.
TEST_F(ScriptedAcp, AgentExitDuringTheHandshakeEndsItPromptly) {
  auto run = config("hi");
  run.environment["SCRIPTED_NEW_EXITS"] = "1";
  auto s = settings();
  // Set far above what the test needs, so that a start which waited for the deadline would show as
  // a minute's delay.
  s.durations.handshake_limit = std::chrono::seconds(60);
  auto outcome = run_session(hermes_spec(), s, run, 1);
  ASSERT_FALSE(outcome.error) << outcome.error->to_string();
  auto done = all_of<event::Done>(outcome.events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, DoneStatus::Errored);
  ASSERT_TRUE(done[0].error);
  // The text joins the stage that failed with how the process ended; exit code 4 proves that the
  // end was noticed as an exit and not as a timeout.
  EXPECT_EQ(*done[0].error,
            "harness protocol error: Hermes exited during the ACP handshake; Hermes exited "
            "unexpectedly (exit code 4)");
}

TEST_F(ScriptedAcp, UnansweredOptionSwitchIsBounded) {
  struct Case {
    AcpAgentSpec spec;
    std::string model;
    std::optional<std::string> error;
  };
  // Both specs ask for "b" from an agent that never answers the switch. Hermes goes on with the
  // agent's own model, while Antigravity must not run under a model the user did not choose.
  const std::vector<Case> cases{
      {hermes_spec(), "b", std::nullopt},
      {antigravity_spec(), "b",
       "harness protocol error: agent rejected requested model b: harness protocol error: "
       "session/set_config_option: the agent did not answer within 1s"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_);
    auto run = config("hi");
    run.model = c.model;
    run.environment["SCRIPTED_MODEL_SELECT"] = "a,b";
    run.environment["SCRIPTED_SET_HANGS"] = "1";
    auto s = settings();
    // One second, which is the "1s" in the expected error; changing one means changing the other.
    s.durations.switch_request = std::chrono::milliseconds(1000);
    auto outcome = run_session(c.spec, s, run, 1);
    ASSERT_FALSE(outcome.error) << outcome.error->to_string();
    // The switch is tried once in both cases and not repeated after the limit.
    EXPECT_EQ(received("session/set_config_option").size(), 1u) << c.spec.family.display_name;
    auto done = all_of<event::Done>(outcome.events);
    ASSERT_EQ(done.size(), 1u);
    if (c.error) {
      EXPECT_EQ(done[0].status, DoneStatus::Errored);
      ASSERT_TRUE(done[0].error);
      EXPECT_TRUE(done[0].error->starts_with(*c.error)) << *done[0].error;
      // The strict agent fails before the message is sent, so nothing has run under the wrong
      // model.
      EXPECT_TRUE(received("session/prompt").empty());
    } else {
      EXPECT_EQ(done[0].status, DoneStatus::Completed) << c.spec.family.display_name;
      EXPECT_EQ(received("session/prompt").size(), 1u);
    }
  }
}

TEST_F(ScriptedAcp, AntigravitySignInLinkDuringATurnEndsTheSession) {
  auto outcome = run_session(antigravity_spec(), settings(), config("SIGNIN"), 1);
  ASSERT_FALSE(outcome.error) << outcome.error->to_string();
  auto done = all_of<event::Done>(outcome.events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, DoneStatus::Errored);
  // Comparing optionals makes a missing error fail the check instead of being dereferenced. The
  // text has no "harness protocol error: " in front, unlike the same message when the handshake
  // fails.
  EXPECT_EQ(done[0].error, std::optional<std::string>(
                               "Antigravity isn't signed in. Open Settings \u2192 Providers \u2192 "
                               "Antigravity and connect an account."));
  // The message is not sent again after the login was lost.
  EXPECT_EQ(received("session/prompt").size(), 1u);
}

TEST_F(ScriptedAcp, AntigravitySignInLinkEndsTheHandshake) {
  // The link may appear on either stream, and both have to be watched: stdout also carries the
  // protocol's messages, and there the link stands where an answer was expected.
  for (const char* stream : {"stdout", "stderr"}) {
    auto run = config("hi");
    run.environment["SCRIPTED_SIGN_IN_LINK"] = stream;
    auto outcome = run_session(antigravity_spec(), settings(), run, 1);
    ASSERT_FALSE(outcome.error) << outcome.error->to_string();
    auto done = all_of<event::Done>(outcome.events);
    // The stream's name is printed to tell which of the two rounds failed.
    ASSERT_EQ(done.size(), 1u) << stream;
    EXPECT_EQ(done[0].status, DoneStatus::Errored);
    ASSERT_TRUE(done[0].error);
    EXPECT_TRUE(done[0].error->starts_with(
        "harness protocol error: Antigravity isn't signed in. Open Settings \u2192 Providers "
        "\u2192 Antigravity and connect an account."))
        << *done[0].error;
  }
}

}  // namespace
}  // namespace rovedizi::harness::acp
