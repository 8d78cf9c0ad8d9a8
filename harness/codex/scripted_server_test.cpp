// The adapter against a scripted stand-in for `codex app-server` (tests/fakes/fake_app_server.py),
// a real child process speaking the app server's JSON-RPC, for what a fake model cannot
// provoke: relaunches, plan-mode questions, MCP forms, sub-agents, file changes, /compact,
// /review, archived threads, steering, idle and title runs.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/codex/codex_harness.h"
#include "harness/codex/testing/support.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "harness/voice_link/voice_link.h"
#include "util/json_write.h"

namespace rovedizi::harness::codex {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::all_of;
using testing::all_text;
using testing::dones_of;
using testing::find_event;
using testing::LiveRun;
using testing::Outcome;
using testing::run_session;
using testing::TestBridge;

class ScriptedCodex : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(state());
    std::filesystem::create_directories(work());
    // The login shell's PATH plays no part here and its capture costs seconds.
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    // As the engine does: a write to a program that has died fails instead of killing us.
    ::signal(SIGPIPE, SIG_IGN);
  }

  std::filesystem::path state() const { return dir_.path() / "state"; }
  std::filesystem::path work() const { return dir_.path() / "work"; }

  void options(const std::string& text) { std::ofstream(state() / "options.json") << text; }
  void threads(const std::string& text) { std::ofstream(state() / "threads.json") << text; }

  CodexSettings settings() const {
    CodexSettings s;
    s.executable = std::filesystem::path(ROVEDIZI_SOURCE_DIR) / "tests/fakes/fake_app_server.py";
    s.second_grace = std::chrono::milliseconds(500);
    s.relaunch_waits = {std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                        std::chrono::milliseconds(10)};
    return s;
  }

  RunConfig config(std::string prompt) const {
    RunConfig c;
    c.prompt = std::move(prompt);
    c.cwd = work().string();
    c.environment = {{"FAKE_APP_SERVER_DIR", state().string()}};
    c.sandbox = SandboxMode::WorkspaceWrite;
    return c;
  }

  Outcome run(RunConfig c, int dones = 1, TestBridge::Answer answer = {},
              testing::React react = {}) {
    return run_session(settings(), std::move(c), dones, std::move(answer), std::move(react));
  }

  // Every message the stand-in read, in order.
  std::vector<json::object> received() const {
    std::vector<json::object> out;
    std::ifstream in(state() / "received.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }
  std::vector<json::object> received(std::string_view method) const {
    std::vector<json::object> out;
    for (auto& m : received()) {
      const auto* name = m.if_contains("method");
      if (name && name->is_string() && name->get_string() == method) out.push_back(m);
    }
    return out;
  }
  int launches() const {
    int n = 0;
    std::ifstream(state() / "launches") >> n;
    return n;
  }

  harness::testing::TempDir dir_;
};

std::string session_of(const Outcome& out) {
  const auto* started = find_event<event::SessionStarted>(out.events);
  return started ? started->session_id : "";
}

// Answers "Yes" where that is offered, else the label `text`.
TestBridge::Answer answer_fields(std::string text) {
  return [text](const std::vector<UserInputQuestion>& questions) {
    std::vector<UserInputAnswer> answers;
    for (const auto& q : questions) {
      bool yes = std::find(q.options.begin(), q.options.end(), "Yes") != q.options.end();
      answers.push_back(UserInputAnswer{q.id, {yes ? "Yes" : text}});
    }
    return std::optional(answers);
  };
}

TEST_F(ScriptedCodex, QuestionsAndFormsRoundTripThroughTheInputBridge) {
  struct Case {
    const char* prompt;
    TestBridge::Answer answer;
    const char* header;
    std::size_t questions;
    const char* reply;
    InputKind kind = InputKind::Question;
  };
  const Case cases[] = {
      {"ask-plan please", testing::answer_with("Large"), "Scope", 1,
       R"(answered {"scope": {"answers": ["Large"]}})"},
      {"elicit-form please", answer_fields("Fix login"), "tickets asks", 2,
       R"(form {"action": "accept", "content": {"title": "Fix login", "urgent": true}})"},
      // Withdrawn unanswered: a question gets no answers, a form is declined.
      {"ask-plan again", [](const auto&) { return std::nullopt; }, "Scope", 1,
       R"(answered {"scope": {"answers": []}})"},
      {"elicit-form again", [](const auto&) { return std::nullopt; }, "tickets asks", 2,
       R"(form {"action": "decline"})"},
      // A form without fields only asks to go on: an approval, which only the user answers.
      {"elicit-confirm please", testing::answer_with("Accept"), "tickets asks", 1,
       R"(form {"action": "accept", "content": {}})", InputKind::Approval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto out = run(config(c.prompt), 1, c.answer);
    ASSERT_FALSE(out.error) << out.error->to_string();
    ASSERT_EQ(out.asked.size(), 1u);
    ASSERT_EQ(out.asked[0].size(), c.questions);
    EXPECT_EQ(out.asked[0][0].header, c.header);
    EXPECT_EQ(out.kinds, std::vector<InputKind>{c.kind});
    EXPECT_NE(all_text(out.events).find(c.reply), std::string::npos) << all_text(out.events);
    EXPECT_EQ(dones_of(out.events).at(0).status, DoneStatus::Completed);
  }
}

// At most 32 server requests wait for the user: the 33rd is refused as overloaded, and a method
// the client does not know is refused under the id exactly as it came.
TEST_F(ScriptedCodex, TheThirtyThirdOpenRequestAndAnUnknownMethodAreRefused) {
  auto out = run(config("flood-requests"));
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_EQ(out.asked.size(), 32u);
  EXPECT_NE(all_text(out.events)
                .find(R"(flood {"code": -32000, "message": "client overloaded: too many pending )"
                      R"(requests"} odd "x-7" {"code": -32601, "message": "unsupported method: )"
                      R"(item/tool/requestuserinput"})"),
            std::string::npos)
      << all_text(out.events);
  EXPECT_EQ(dones_of(out.events).at(0).status, DoneStatus::Completed);
}

// Regression: a question stayed open after an interrupt or after the server resolved it. An
// interrupt answers it with no answers; a resolved one is withdrawn without a reply.
TEST_F(ScriptedCodex, OpenQuestionsAreWithdrawnOnInterruptAndWhenResolved) {
  // The bridge holds every question until it is withdrawn.
  auto held = run(config("hold-question"), 1, {}, [&](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::TextDelta>(e.value)) live.interrupt.sender.send(1);
  });
  ASSERT_FALSE(held.error) << held.error->to_string();
  auto dones = dones_of(held.events);
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].status, DoneStatus::Interrupted);
  auto replies = received();
  std::erase_if(replies, [](const json::object& m) { return m.contains("method"); });
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(util::json_compact(replies[0].at("result")), R"({"answers":{"pick":{"answers":[]}}})");

  std::filesystem::remove(state() / "received.jsonl");
  auto resolved = run(config("resolved-question"), 1, {});
  ASSERT_FALSE(resolved.error) << resolved.error->to_string();
  EXPECT_EQ(dones_of(resolved.events).at(0).status, DoneStatus::Completed);
  EXPECT_NE(all_text(resolved.events).find("resolved itself"), std::string::npos);
  replies = received();
  std::erase_if(replies, [](const json::object& m) { return m.contains("method"); });
  EXPECT_TRUE(replies.empty()) << util::json_compact(replies[0]);
}

TEST_F(ScriptedCodex, FileChangeApprovalNamesThePathOfTheStartedItem) {
  struct Case {
    const char* answer;
    bool written;
    bool is_error;
  };
  for (const auto& c : {Case{"Yes", true, false}, Case{"No", false, true}}) {
    SCOPED_TRACE(c.answer);
    std::filesystem::remove(work() / "created.txt");
    auto out = run(config("change-file"), 1, testing::answer_with(c.answer));
    ASSERT_FALSE(out.error) << out.error->to_string();
    auto target = (work() / "created.txt").string();
    ASSERT_EQ(out.asked.size(), 1u);
    EXPECT_EQ(out.asked[0][0].header, "Approve file change");
    EXPECT_EQ(out.asked[0][0].question, "Codex wants to modify " + target + ". Allow it?");
    const auto* call = find_event<event::ToolCall>(out.events);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->call.value.at("kind"), "writeFile");
    EXPECT_EQ(call->call.value.at("path"), json::value(target));
    const auto* result = find_event<event::ToolResult>(out.events);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->id, call->id);
    EXPECT_EQ(result->is_error, c.is_error);
    EXPECT_EQ(std::filesystem::exists(target), c.written);
  }
}

// Asked, the user grants only the permissions the question showed; a run that approves
// everything once got that filtered copy too (and {} for a request naming none) instead of the
// request's own permissions.
TEST_F(ScriptedCodex, PermissionGrantsFollowTheRunsApproval) {
  const std::string requested =
      R"({"fileSystem": {"entries": [{"access": "deny", "path": {"path": "/secret"}}], )"
      R"("write": ["/w", 7]}, "macos": {"accessibility": true}, "network": {"enabled": true}})";
  struct Case {
    const char* name;
    const char* prompt;
    bool auto_approve;
    const char* answer;
    std::size_t asked;
    std::string grant;
  };
  const Case cases[] = {
      {"approving run", "ask-permissions", true, "", 0, requested},
      {"approving run, none named", "ask-permissions-none", true, "", 0, "null"},
      // What the question showed, and the request's denial, which only narrows it.
      {"asked, yes", "ask-permissions", false, "Yes", 1,
       R"({"fileSystem": {"entries": [{"access": "deny", "path": {"path": "/secret"}}], )"
       R"("write": ["/w"]}, "network": {"enabled": true}})"},
      {"asked, no", "ask-permissions", false, "No", 1, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run_config = config(c.prompt);
    run_config.bypass_permissions = c.auto_approve;
    auto out = run(std::move(run_config), 1, testing::answer_with(c.answer));
    ASSERT_FALSE(out.error) << out.error->to_string();
    EXPECT_EQ(out.asked.size(), c.asked);
    EXPECT_EQ(all_text(out.events),
              R"(grant {"permissions": )" + c.grant + R"(, "scope": "turn"})" + "\n\n");
  }
}

TEST_F(ScriptedCodex, SubAgentTranscriptIsWrappedUnderItsSpawnCall) {
  auto out = run(config("spawn-agent"));
  ASSERT_FALSE(out.error) << out.error->to_string();
  std::string child_text;
  for (const auto& sub : all_of<event::Subagent>(out.events)) {
    EXPECT_EQ(sub.parent_tool_use_id, "agent-call");
    if (const auto* t = std::get_if<event::TextDelta>(&sub.event->value)) child_text += t->text;
  }
  EXPECT_EQ(child_text.substr(0, 21), "child found two files");
  const auto* call = find_event<event::ToolCall>(out.events);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->id, "agent-call");
  EXPECT_EQ(all_text(out.events), "parent done\n\n");
  auto dones = dones_of(out.events);
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].status, DoneStatus::Completed);
}

// Regression: an inline /review never ended when its turns were linked by "rootTurnId", and
// its text came twice.
TEST_F(ScriptedCodex, CompactAndReviewEndAndTheSessionGoesOn) {
  for (const char* root_on : {"started", "completed"}) {
    SCOPED_TRACE(root_on);
    options(std::string(R"({"review_root_on":")") + root_on + R"("})");
    const char* next[] = {"/compact", "/review", "after review"};
    std::size_t sent = 0;
    auto out = run(config("hello"), 4, {}, [&](const AgentEvent& e, LiveRun& live) {
      if (std::holds_alternative<event::Done>(e.value) && sent < std::size(next))
        live.commands->send(next[sent++]);
    });
    ASSERT_FALSE(out.error) << out.error->to_string();
    auto dones = dones_of(out.events);
    ASSERT_EQ(dones.size(), 4u);
    for (const auto& d : dones) EXPECT_EQ(d.status, DoneStatus::Completed);
    auto text = all_text(out.events);
    EXPECT_NE(text.find("Context compacted."), std::string::npos);
    auto review = text.find("Review: no issues found.");
    ASSERT_NE(review, std::string::npos) << text;
    EXPECT_EQ(text.find("Review: no issues found.", review + 1), std::string::npos) << text;
    EXPECT_NE(text.find("echo: after review"), std::string::npos);
    EXPECT_EQ(received("thread/compact/start").size(), 1u);
    EXPECT_EQ(received("review/start").size(), 1u);
    std::filesystem::remove(state() / "received.jsonl");
  }
}

// A review whose end comes before its text as an agent message shows the text once and still
// closes that message, so the next turn's text is a message of its own.
TEST_F(ScriptedCodex, AReviewEndingBeforeItsMessageStillClosesTheMessage) {
  options(R"({"review_exit_first":true})");
  const char* next[] = {"/review", "after review"};
  std::size_t sent = 0;
  auto out = run(config("hello"), 3, {}, [&](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::Done>(e.value) && sent < std::size(next))
      live.commands->send(next[sent++]);
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto text = all_text(out.events);
  auto review = text.find("Review: no issues found.");
  ASSERT_NE(review, std::string::npos) << text;
  EXPECT_EQ(text.find("Review: no issues found.", review + 1), std::string::npos) << text;
  // Each of the three turns closes its message.
  std::size_t closed = 0;
  for (const auto& e : out.events)
    closed += std::holds_alternative<event::AssistantMessageCompleted>(e.value) ? 1 : 0;
  EXPECT_EQ(closed, 3u);
}

// Regression: an interrupt sent before a /compact turn had started ended it twice.
TEST_F(ScriptedCodex, InterruptBeforeACompactionStartsEndsItOnce) {
  options(R"({"slow_compact":true})");
  bool compacting = false;
  auto out = run(config("hello"), 2, {}, [&](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::Done>(e.value) && !compacting) {
      compacting = true;
      live.commands->send("/compact");
    } else if (compacting && std::holds_alternative<event::Steered>(e.value)) {
      live.interrupt.sender.send(1);
    }
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto dones = dones_of(out.events);
  ASSERT_EQ(dones.size(), 2u);
  EXPECT_EQ(dones[0].status, DoneStatus::Completed);
  EXPECT_EQ(dones[1].status, DoneStatus::Interrupted);
  auto interrupts = received("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_TRUE(interrupts[0].at("params").at("turnId").as_string().starts_with("compact-"));
}

// After an interrupted turn its commands are checked against the app server's listing of
// background terminals; without a listing, against the process their id names.
TEST_F(ScriptedCodex, CommandsOfAnInterruptedTurnAreReconciledWithTheListing) {
  struct Case {
    const char* terminals;
    std::uint64_t left;
  };
  const Case cases[] = {
      // cmd-live's id is the stand-in's own pid; cmd-gone's names no process.
      {R"("fail")", 1},
      {"[]", 0},
      {R"([{"processId":"","itemId":"cmd-gone"}])", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminals);
    std::filesystem::remove(state() / "received.jsonl");
    options(std::string(R"({"terminals":)") + c.terminals + "}");
    auto s = settings();
    s.listing_delay = std::chrono::milliseconds(50);
    auto [before, after] = harness::testing::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
          CodexHarness codex(ex, s);
          LiveRun live(ex);
          auto context = live.context();
          auto counter = context.background_work;
          auto handle = co_await codex.start_run(config("run-commands"), context);
          EXPECT_TRUE(handle.has_value());
          if (!handle) co_return std::pair<std::uint64_t, std::uint64_t>{};
          std::uint64_t running = 0;
          while (auto next = co_await handle->next()) {
            if (std::holds_alternative<event::TextDelta>(next->value) && running == 0) {
              running = counter->load();
              live.interrupt.sender.send(1);
            }
            if (std::holds_alternative<event::Done>(next->value)) break;
          }
          // The listing follows the turn's end; wait for its result to change the count.
          asio::steady_timer tick(ex);
          for (int i = 0; i < 1000 && counter->load() == running; ++i) {
            tick.expires_after(std::chrono::milliseconds(20));
            co_await tick.async_wait(asio::use_awaitable);
          }
          std::uint64_t left = counter->load();
          live.commands->close();
          while (co_await handle->next()) {
          }
          co_return std::pair{running, left};
        });
    EXPECT_EQ(before, 2u);
    EXPECT_EQ(after, c.left);
    auto listings = received("thread/backgroundTerminals/list");
    ASSERT_EQ(listings.size(), 1u);
  }
}

TEST_F(ScriptedCodex, ServerDyingBeforeTheHandshakeIsRelaunched) {
  struct Case {
    int dies;
    int launches;
    DoneStatus status;
  };
  for (const auto& c : {Case{2, 3, DoneStatus::Completed}, Case{9, 4, DoneStatus::Errored}}) {
    SCOPED_TRACE(c.dies);
    std::filesystem::remove(state() / "launches");
    options(R"({"die_before_initialize":)" + std::to_string(c.dies) + "}");
    auto out = run(config("hello"));
    ASSERT_FALSE(out.error) << out.error->to_string();
    EXPECT_EQ(launches(), c.launches);
    auto dones = dones_of(out.events);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0].status, c.status);
    if (c.status == DoneStatus::Errored) {
      ASSERT_TRUE(dones[0].error);
      EXPECT_TRUE(dones[0].error->starts_with("initialize: ")) << *dones[0].error;
      EXPECT_NE(dones[0].error->find("crashed during start-up"), std::string::npos);
    } else {
      EXPECT_EQ(all_text(out.events), "echo: hello\n\n");
    }
  }
}

TEST_F(ScriptedCodex, ArchivedThreadIsUnarchivedAndResumedUnknownStartsFresh) {
  threads(R"({"old-thread":{"archived":true,"turns":[]}})");
  auto c = config("back again");
  c.resume_session = "old-thread";
  auto resumed = run(c);
  ASSERT_FALSE(resumed.error) << resumed.error->to_string();
  EXPECT_EQ(session_of(resumed), "old-thread");
  EXPECT_EQ(find_event<event::Error>(resumed.events), nullptr);
  EXPECT_EQ(received("thread/unarchive").size(), 1u);
  EXPECT_EQ(received("thread/resume").size(), 2u);
  EXPECT_TRUE(received("thread/start").empty());
  EXPECT_EQ(dones_of(resumed.events).at(0).session_id, "old-thread");

  c.resume_session = "gone-thread";
  auto fresh = run(c);
  EXPECT_NE(session_of(fresh), "gone-thread");
  EXPECT_FALSE(session_of(fresh).empty());
  const auto* notice = find_event<event::Error>(fresh.events);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->message,
            "Couldn't restore the earlier Codex conversation (it isn't saved on this device), so "
            "this reply starts a new one without its context.");
  EXPECT_EQ(received("thread/start").size(), 1u);
}

// The input bridge of a voice orchestrator chat's run: it carries a voice link.
class VoiceBridge : public TestBridge, public voice_link::VoiceLinkCarrier {
 public:
  explicit VoiceBridge(asio::any_io_executor executor)
      : TestBridge({}), link_(std::make_shared<voice_link::VoiceLink>(executor)) {}
  std::shared_ptr<voice_link::VoiceLink> voice_link() const override { return link_; }

 private:
  std::shared_ptr<voice_link::VoiceLink> link_;
};

// A session that serves a voice conversation reads the account before it opens its thread;
// one without a voice link never does.
TEST_F(ScriptedCodex, AVoiceSessionReadsTheAccountFirst) {
  for (bool voice : {true, false}) {
    SCOPED_TRACE(voice ? "voice" : "plain");
    std::filesystem::remove(state() / "received.jsonl");
    auto out =
        harness::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
          Outcome got;
          CodexHarness codex(ex, settings());
          LiveRun live(ex);
          if (voice) live.bridge = std::make_shared<VoiceBridge>(ex);
          auto handle = co_await codex.start_run(config("hello"), live.context());
          if (!handle) {
            got.error = handle.error();
            co_return got;
          }
          co_await harness::testing::gather(*handle, live, 1, {}, got);
          co_return got;
        });
    ASSERT_FALSE(out.error) << out.error->to_string();
    ASSERT_EQ(dones_of(out.events).size(), 1u);
    std::vector<std::string> methods;
    for (const auto& m : received()) {
      const auto* name = m.if_contains("method");
      if (name && name->is_string()) methods.emplace_back(name->get_string());
    }
    auto account = std::find(methods.begin(), methods.end(), "account/read");
    auto thread = std::find(methods.begin(), methods.end(), "thread/start");
    ASSERT_NE(thread, methods.end());
    if (voice) {
      ASSERT_NE(account, methods.end());
      EXPECT_LT(account - methods.begin(), thread - methods.begin());
      EXPECT_EQ(received("account/read").at(0).at("params"),
                (json::object{{"refreshToken", false}}));
    } else {
      EXPECT_EQ(account, methods.end());
    }
  }
}

TEST_F(ScriptedCodex, MessageDuringATurnSteersIt) {
  bool sent = false;
  auto out = run(config("slow work"), 1, {}, [&](const AgentEvent& e, LiveRun& live) {
    if (!sent && std::holds_alternative<event::TextDelta>(e.value)) {
      sent = true;
      live.commands->send("go left");
    }
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto steers = received("turn/steer");
  ASSERT_EQ(steers.size(), 1u);
  const auto& params = steers[0].at("params").as_object();
  EXPECT_EQ(params.at("input").as_array()[0].at("text"), "go left");
  EXPECT_FALSE(params.at("expectedTurnId").as_string().empty());
  // The steered message starts a new assistant message.
  auto steered = all_of<event::Steered>(out.events);
  ASSERT_EQ(steered.size(), 1u);
  const auto* started = find_event<event::SessionStarted>(out.events);
  EXPECT_EQ(steered[0].assistant_message_id, started->assistant_message_id);
  EXPECT_NE(steered[0].next_assistant_message_id, started->assistant_message_id);
  EXPECT_NE(all_text(out.events).find("steered by go left"), std::string::npos);
  EXPECT_EQ(received("turn/start").size(), 1u);
  EXPECT_EQ(dones_of(out.events).at(0).status, DoneStatus::Completed);
}

// A refused command sent during a turn waits for the turn's end like a mapped one; it is
// never steered into the turn, so the app server never sees it.
TEST_F(ScriptedCodex, RefusedCommandDuringATurnIsNotSteered) {
  bool sent = false;
  auto out = run(config("slow work"), 1, {}, [&](const AgentEvent& e, LiveRun& live) {
    if (!sent && std::holds_alternative<event::TextDelta>(e.value)) {
      sent = true;
      live.commands->send("/status");
      live.interrupt.sender.send(1);
    }
  });
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_TRUE(received("turn/steer").empty());
  EXPECT_EQ(received("turn/start").size(), 1u);
  for (const auto& m : received())
    EXPECT_EQ(util::json_compact(m).find("/status"), std::string::npos);
  EXPECT_EQ(dones_of(out.events).at(0).status, DoneStatus::Interrupted);
}

TEST_F(ScriptedCodex, InterruptEndsTheTurnOnceAndTheNextMessageRuns) {
  int dones = 0;
  auto out = run(config("slow work"), 2, {}, [&](const AgentEvent& e, LiveRun& live) {
    if (std::holds_alternative<event::TextDelta>(e.value) && dones == 0) {
      live.interrupt.sender.send(1);
    }
    if (std::holds_alternative<event::Done>(e.value) && dones++ == 0) {
      live.commands->send("next one");
    }
  });
  auto all = dones_of(out.events);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].status, DoneStatus::Interrupted);
  EXPECT_EQ(all[1].status, DoneStatus::Completed);
  EXPECT_EQ(received("turn/interrupt").size(), 1u);
  EXPECT_NE(all_text(out.events).find("echo: next one"), std::string::npos);
}

// A turn of several model requests reports the usage of its last one, as each report replaces
// the one before.
TEST_F(ScriptedCodex, ATurnsUsageIsItsLatestReport) {
  auto out = run(config("usage-twice please"));
  ASSERT_FALSE(out.error) << out.error->to_string();
  std::vector<event::Usage> usages;
  for (const auto& e : out.events) {
    if (const auto* usage = std::get_if<event::Usage>(&e.value)) usages.push_back(*usage);
  }
  EXPECT_EQ(usages, (std::vector<event::Usage>{{52, 6}}));
}

// An idle run starts the thread and waits; a title run reads the config and goes read-only
// with approval "never".
TEST_F(ScriptedCodex, IdleAndTitleRuns) {
  auto outcome = testing::run_idle(settings(), config(""), "first message");
  ASSERT_FALSE(outcome.empty());
  EXPECT_TRUE(std::holds_alternative<event::SessionStarted>(outcome.front().value));
  EXPECT_EQ(all_text(outcome), "echo: first message\n\n");
  EXPECT_EQ(dones_of(outcome).size(), 1u);
  EXPECT_EQ(received("turn/start").size(), 1u);

  std::filesystem::remove(state() / "received.jsonl");
  auto c = config("name this chat");
  c.bypass_permissions = true;
  c.sandbox = SandboxMode::DangerFullAccess;
  auto title = testing::run_title(settings(), c);
  EXPECT_EQ(dones_of(title).size(), 1u);
  EXPECT_EQ(received("config/read").size(), 1u);
  auto starts = received("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  const auto& params = starts[0].at("params").as_object();
  EXPECT_EQ(params.at("sandbox"), "read-only");
  EXPECT_EQ(params.at("approvalPolicy"), "never");
}

// The program found through CODEX_EXECUTABLE: a missing one, one older than the floor, and one
// whose native package npm skipped (shown at once, without relaunching it).
TEST_F(ScriptedCodex, MissingOldAndBrokenProgramsAreReported) {
  auto launches = dir_.path() / "broken-launches";
  auto old = dir_.script("old-codex", "#!/bin/sh\necho codex-cli 0.100.0\n");
  auto broken = dir_.script(
      "broken-codex", "#!/bin/sh\necho x >> " + launches.string() +
                          "\necho 'Error: Missing optional dependency @openai/codex-linux-x64' "
                          ">&2\nexit 1\n");
  struct Case {
    std::filesystem::path program;
    std::string error;  // the start's error, or empty when the run starts and fails in its Done
    std::string done_error;
  };
  const Case cases[] = {
      {dir_.path() / "absent-codex", "harness binary not found: ", ""},
      {old,
       "harness protocol error: Codex CLI 0.100.0 is too old; update it to 0.146.0 or newer (npm "
       "install -g @openai/codex@latest)",
       ""},
      {broken, "", "initialize: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    ::setenv("CODEX_EXECUTABLE", c.program.c_str(), 1);
    auto s = settings();
    s.executable.reset();
    auto out = run_session(s, config("hello"), 1);
    ::unsetenv("CODEX_EXECUTABLE");
    if (!c.error.empty()) {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->to_string().starts_with(c.error)) << out.error->to_string();
      continue;
    }
    ASSERT_FALSE(out.error) << out.error->to_string();
    auto dones = dones_of(out.events);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0].status, DoneStatus::Errored);
    ASSERT_TRUE(dones[0].error);
    EXPECT_TRUE(dones[0].error->starts_with(c.done_error)) << *dones[0].error;
    EXPECT_NE(dones[0].error->find("Missing optional dependency"), std::string::npos);
    // Started once for the version probe and once as the app server: never relaunched.
    std::ifstream in(launches);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(all.begin(), all.end(), 'x'), 2);
  }
}

// A command the app server cannot take as given, or a working directory that is gone, is
// refused before the program is started.
TEST_F(ScriptedCodex, RefusedStartsLaunchNothing) {
  auto gone = (dir_.path() / "gone").string();
  struct Case {
    std::string prompt;
    bool resumed;
    bool attached;
    std::string cwd;  // empty: the work folder
    std::string error;
  };
  const Case cases[] = {
      {"/compact", false, true, "",
       "harness protocol error: /compact needs an existing Codex conversation"},
      {"/compact", true, true, "",
       "harness protocol error: Codex commands cannot include attachments; send them in a "
       "separate prompt"},
      {"/review look at the parser", false, true, "",
       "harness protocol error: Codex commands cannot include attachments; send them in a "
       "separate prompt"},
      {"hello", false, false, gone, "io: working directory " + gone + " does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt + " " + c.cwd);
    auto rc = config(c.prompt);
    if (c.resumed) rc.resume_session = "thread-1";
    if (c.attached) rc.image_paths = {(work() / "shot.png").string()};
    if (!c.cwd.empty()) rc.cwd = c.cwd;
    auto out = run(rc, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->to_string(), c.error);
    EXPECT_EQ(launches(), 0);
  }
}

// A run's MCP server name once went unchecked into Codex's dotted config keys, so a name with a
// dot or a quote reshaped the config. Such a run is refused before Codex starts; a plain name
// makes its three keys.
TEST_F(ScriptedCodex, McpServerNamesThatWouldReshapeTheConfigAreRefused) {
  for (const std::string name : {"a.b", "x\".command", "", "two words", "caf\xc3\xa9", "a[0]"}) {
    SCOPED_TRACE(name);
    auto rc = config("hello");
    rc.mcp_server = McpServerEntry{name, "/bin/tool", {"serve"}, {}};
    auto out = run(rc, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->to_string(),
              "harness protocol error: Codex cannot use the MCP server "
              "name \"" +
                  name +
                  "\": use only letters, digits, \"_\" "
                  "and \"-\"");
    EXPECT_EQ(launches(), 0);
  }
  auto rc = config("hello");
  rc.mcp_server = McpServerEntry{"Tools_1-x", "/bin/tool", {"serve"}, {{"K", "V"}}};
  auto out = run(rc, 1);
  ASSERT_FALSE(out.error) << out.error->to_string();
  auto starts = received("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(util::json_compact(starts[0].at("params").at("config")),
            R"({"mcp_servers.Tools_1-x.command":"/bin/tool","mcp_servers.Tools_1-x.args":)"
            R"(["serve"],"mcp_servers.Tools_1-x.env":{"K":"V"}})");
}

// A session whose reader went away (a title run dropped with its task) ends on its own time;
// settle returns once it has, so none is left for the engine's runtime to tear down.
TEST_F(ScriptedCodex, SettleWaitsForASessionWhoseReaderWentAway) {
  auto left = harness::testing::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
        CodexHarness codex(ex, settings());
        LiveRun live(ex);
        {
          auto handle = co_await codex.generate_title(config("slow title"), live.context());
          EXPECT_TRUE(handle.has_value());
          if (handle) {
            auto first = co_await handle->next();
            EXPECT_TRUE(first.has_value());
          }
        }
        std::size_t before = codex.live_runs();
        co_await codex.settle(std::chrono::seconds(30));
        co_return std::pair{before, codex.live_runs()};
      });
  EXPECT_EQ(left.first, 1u);
  EXPECT_EQ(left.second, 0u);
}

}  // namespace
}  // namespace rovedizi::harness::codex
