// Chats whose agent is Codex, over the loopback WebSocket against a real engine process: the real
// `codex app-server` against the project's fake Responses server for plain and shell turns,
// approvals, stopping and steering, /compact and /review, resuming, usage limits, rejected
// credentials and the model list; the scripted app-server stand-in for what a fake model cannot
// provoke (file changes, sub-agents, plan questions, MCP forms, archived threads, what it leaves
// running after StopEngine); a read-only chat that starts nothing a trusted checkout's own
// configuration names; and a missing or too old program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process/testing/process_running.h"
#include "tests/testing/codex_chat.h"

namespace rovedizi {
namespace {

using namespace tests::chat_names;

// Every assistant text of the transcript, in order.
std::string assistant_text(const Entries& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (text_of(e.as_object(), "role") == "assistant") out += entry_text(e.as_object());
  }
  return out;
}

// Some assistant entry has ended (complete or aborted) holding `text`. The closure holds only a
// pointer, so it is trivially destroyed wherever it is built.
auto any_ended_with(const char* text) {
  return [text](const Entries& entries) {
    for (const auto& e : entries) {
      const auto& o = e.as_object();
      std::string status = text_of(o, "status");
      if (text_of(o, "role") == "assistant" && (status == "complete" || status == "aborted") &&
          entry_text(o).find(text) != std::string::npos)
        return true;
    }
    return false;
  };
}

// The transcript shows an error part with exactly `message`.
auto shows_error(const char* message) {
  return [message](const Entries& entries) {
    for (const auto& p : parts_of(entries, "assistant", "error"))
      if (text_of(p, "message") == message) return true;
    return false;
  };
}

// The respondInput command answering every question of `input`: "Yes" where it is offered and
// `yes` holds, "No" where it is offered otherwise, else `text`.
json::object answer(const json::object& input, bool yes, std::string text = "") {
  json::array answers;
  for (const auto& q : input.at("questions").as_array()) {
    const auto& question = q.as_object();
    std::string label = text;
    for (const auto& option : question.at("options").as_array()) {
      if (option == json::value(yes ? "Yes" : "No")) label = yes ? "Yes" : "No";
    }
    answers.push_back(json::object{{"questionId", question.at("id")},
                                   {"labels", json::array{json::value(label)}}});
  }
  return {{"kind", "respondInput"}, {"requestId", input.at("requestId")}, {"answers", answers}};
}

// Waits for the open question, answers it, and returns it (empty when none came).
asio::awaitable<json::object> answer_open_question(ChatClient& chat, bool yes, std::string text) {
  bool asked =
      co_await chat.until_transcript([](const Entries& e) { return open_input(e).has_value(); });
  EXPECT_TRUE(asked) << chat.transcript_text();
  auto input = open_input(chat.entries());
  if (!input) co_return json::object{};
  auto command = answer(*input, yes, std::move(text));
  EXPECT_EQ(co_await chat.command(command), "");
  co_return *input;
}

class CodexChat : public tests::CodexChatTest {};

TEST_F(CodexChat, PlainTurnStreamsTextAndReportsItsUsageAndThread) {
  use_real_program(R"({"replies":[{"text":"hello from the fake"}]})");
  if (IsSkipped() || HasFatalFailure()) return;
  start_engine();
  std::string session;
  with_chat([&session](ChatClient& chat) -> asio::awaitable<void> {
    co_await chat.queue("Say hello");
    EXPECT_TRUE(co_await chat.until_transcript(any_ended_with("hello from the fake")))
        << chat.transcript_text();
    EXPECT_TRUE(co_await chat.until_session(turn_over));
    // The entry's final status comes by the transcript's stream, which can trail the row's.
    EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
      return text_of(last_assistant(e), "status") == "complete";
    })) << chat.transcript_text();
    auto last = last_assistant(chat.entries());
    // Each agent message ends with a paragraph break, so messages of one turn stay apart.
    EXPECT_EQ(entry_text(last), "hello from the fake\n\n");
    EXPECT_EQ(outcome_of(*chat.session()), "completed");
    auto row = co_await chat.chat_row();
    session = text_of(row, "harnessSessionId");
    EXPECT_EQ(text_of(row, "harnessSessionHarness"), "codex") << util::json_compact(row);
  });
  // The session id is the program's thread: its saved conversation is named after it.
  ASSERT_FALSE(session.empty());
  bool saved = false;
  for (const auto& f : fs::recursive_directory_iterator(codex_home() / "sessions"))
    saved = saved || f.path().filename().string().find(session) != std::string::npos;
  EXPECT_TRUE(saved) << session;
  // The text was streamed before the turn's end, with the turn's usage.
  auto lines = tests::journal(engine_->data_dir(), "chat-1");
  auto types = tests::event_types(lines);
  auto delta = std::find(types.begin(), types.end(), "textDelta");
  auto done = std::find(types.begin(), types.end(), "done");
  EXPECT_TRUE(delta < done && done != types.end()) << ::testing::PrintToString(types);
  std::string usage;
  for (const auto& l : lines)
    if (l.at("event").at("type") == json::value("usage")) usage = util::json_compact(l.at("event"));
  EXPECT_EQ(usage, R"({"type":"usage","inputTokens":5,"outputTokens":5})");
  EXPECT_EQ(text_of(lines.front().at("event").as_object(), "sessionId"), session);
  // The transcript carries the context usage the program reported.
  auto frame = tests::run(tests::first_item(engine_->port(), engine_->token(), "WatchDocMessages",
                                            json::object{{"chatId", "chat-1"}}));
  EXPECT_NE(frame.find(R"("contextUsage":{"tokens":10,)"), std::string::npos) << frame;
  stop_engine();
}

// A shell tool turn under a chat that runs everything, one that asks and is answered yes, and
// one that asks and is answered no; each chat's prompt picks its own tool call.
TEST_F(CodexChat, ShellToolTurnsShowTheCommandAndFollowTheApprovalAnswer) {
  struct Case {
    const char* prompt;
    bool automatic;
    bool yes;
    bool is_error;
  };
  const Case cases[] = {
      {"run automatic", true, false, false},
      {"run accepted", false, true, false},
      {"run declined", false, false, true},
  };
  json::array replies;
  for (const auto& c : cases) {
    replies.push_back(
        json::object{{"when", c.prompt},
                     {"after_output", false},
                     {"call", "exec_command"},
                     {"arguments", json::object{{"cmd", "echo hi-from-tool"},
                                                {"login", false},
                                                {"yield_time_ms", 30000},
                                                {"sandbox_permissions", "require_escalated"},
                                                {"justification", "needs it"}}}});
    replies.push_back(
        json::object{{"when", c.prompt}, {"after_output", true}, {"text", "tool ran"}});
  }
  use_real_program(util::json_compact(json::object{{"replies", replies}}));
  if (IsSkipped() || HasFatalFailure()) return;
  start_engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    chat_id_ = std::string("chat-") + std::to_string(&c - cases);
    bool asked = false;
    with_chat(
        [&c, &asked](ChatClient& chat) -> asio::awaitable<void> {
          co_await chat.queue(c.prompt);
          if (!c.automatic) {
            auto input = co_await answer_open_question(chat, c.yes, "");
            if (input.empty()) co_return;
            asked = true;
            const auto& q = input.at("questions").as_array().at(0).as_object();
            EXPECT_EQ(text_of(q, "header"), "Approve command");
            EXPECT_NE(text_of(q, "question").find("echo hi-from-tool"), std::string::npos)
                << util::json_compact(q);
          }
          EXPECT_TRUE(co_await chat.until_session(turn_over))
              << util::json_compact(chat.session().value_or(json::object{}));
          EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
            auto tools = parts_of(e, "assistant", "tool");
            return !tools.empty() && tools[0].at("resolved").as_bool();
          })) << chat.transcript_text();
          auto tools = parts_of(chat.entries(), "assistant", "tool");
          EXPECT_EQ(tools.size(), 1u) << chat.transcript_text();
          if (tools.empty()) co_return;
          const auto& call = tools[0].at("call").as_object();
          EXPECT_EQ(text_of(call, "kind"), "exec");
          EXPECT_NE(text_of(call, "command").find("echo hi-from-tool"), std::string::npos)
              << util::json_compact(call);
          EXPECT_EQ(tools[0].at("isError").as_bool(), c.is_error) << util::json_compact(tools[0]);
        },
        c.automatic ? automatic_config() : default_config());
    EXPECT_EQ(asked, !c.automatic);
    // The transcript keeps no output; the command's output is in the chat's journal.
    std::optional<json::object> result;
    for (const auto& l : tests::journal(engine_->data_dir(), chat_id_))
      if (text_of(l.at("event").as_object(), "type") == "toolResult")
        result = l.at("event").as_object();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->at("isError").as_bool(), c.is_error) << util::json_compact(*result);
    EXPECT_EQ(text_of(*result, "output").find("hi-from-tool"), c.is_error ? std::string::npos : 0u)
        << util::json_compact(*result);
  }
  stop_engine();
}

// The engine's MCP server in a Codex chat: the program asks before it runs the tool; once the
// question is accepted the tool runs and the model's next request carries its answer, this
// chat's own row. The program starts its MCP servers beside the thread and gives a turn the
// tools of the servers up when it starts, so the call comes in the chat's second turn, after a
// first one long enough for the engine's `mcp` process to start (seconds in a sanitizer build
// on a loaded machine).
TEST_F(CodexChat, TheProgramAsksToCallWhoamiAndTheModelReadsItsOwnChat) {
  use_real_program(R"({"replies":[
      {"when":"warm up","text":"warm","sleep":20},
      {"when":"who am i","after_output":false,"call":"whoami","namespace":"mcp__rovedizi",
       "arguments":{}},
      {"when":"who am i","after_output":true,"text":"now I know"}]})");
  if (IsSkipped() || HasFatalFailure()) return;
  start_engine();
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    co_await chat.queue("warm up");
    EXPECT_TRUE(co_await chat.until_transcript(any_ended_with("warm"))) << chat.transcript_text();
    EXPECT_TRUE(co_await chat.until_session(turn_over));
    co_await chat.queue("who am i");
    auto input = co_await answer_open_question(chat, true, "Accept");
    if (input.empty()) co_return;
    const auto& q = input.at("questions").as_array().at(0).as_object();
    EXPECT_NE(text_of(q, "question").find("whoami"), std::string::npos) << util::json_compact(q);
    EXPECT_TRUE(co_await chat.until_transcript(any_ended_with("now I know")))
        << chat.transcript_text();
  });
  bool carried = false;
  for (const auto& body : fake_->requests()) {
    if (body.find("function_call_output") != std::string::npos &&
        body.find("attributed to this chat") != std::string::npos &&
        body.find("chat-1") != std::string::npos)
      carried = true;
  }
  EXPECT_TRUE(carried) << ::testing::PrintToString(fake_->requests().size());
  stop_engine();
}

// A message sent while the model still answers steers the running turn: the program takes it
// into the same turn, and the reply after it starts a new assistant message. Stop ends a running
// turn as interrupted.
TEST_F(CodexChat, AMessageDuringATurnSteersItAndStopInterrupts) {
  use_real_program(R"({"replies":[{"text":"slow","sleep":30,"when":"wait forever"},)"
                   R"({"text":"first part","sleep":3,"when":"start working","unless":"go left"},)"
                   R"({"text":"steered reply","when":"go left"}],"default":{"text":"fine"}})");
  if (IsSkipped() || HasFatalFailure()) return;
  start_engine();
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    co_await chat.queue("start working");
    EXPECT_TRUE(co_await chat.until_session(
        [](const json::object& row) { return text_of(row, "status") == "working"; }));
    json::object steer{{"kind", "steer"}, {"prompt", "go left"}};
    EXPECT_EQ(co_await chat.command(steer), "");
    EXPECT_TRUE(co_await chat.until_transcript(any_ended_with("steered reply")))
        << chat.transcript_text();
    EXPECT_TRUE(co_await chat.until_session([](const json::object& row) {
      return turn_over(row) && outcome_of(row) == "completed";
    })) << util::json_compact(chat.session().value_or(json::object{}));
    // The steer is shown as the user's message, before the reply it brought.
    auto entries = chat.entries();
    std::vector<std::string> users;
    for (const auto& e : entries)
      if (text_of(e.as_object(), "role") == "user") users.push_back(entry_text(e.as_object()));
    EXPECT_EQ(users, (std::vector<std::string>{"start working", "go left"}))
        << chat.transcript_text();
    EXPECT_EQ(entry_text(last_assistant(entries)).find("steered reply"), 0u)
        << chat.transcript_text();

    // The second turn goes to the parked session; Stop comes before any of its output.
    co_await chat.queue("wait forever");
    EXPECT_TRUE(co_await chat.until_session(
        [](const json::object& row) { return text_of(row, "status") == "working"; }));
    json::object stop{{"kind", "interrupt"}};
    EXPECT_EQ(co_await chat.command(stop), "");
    EXPECT_TRUE(co_await chat.until_session([](const json::object& row) {
      return outcome_of(row) == "interrupted";
    })) << util::json_compact(chat.session().value_or(json::object{}));
    EXPECT_EQ(assistant_text(chat.entries()).find("slow"), std::string::npos);
  });
  // One turn: the steer went to the model inside it.
  bool steered = false;
  for (const auto& body : fake_->requests())
    steered = steered || (body.find("go left") != std::string::npos &&
                          body.find("start working") != std::string::npos);
  EXPECT_TRUE(steered);
  stop_engine();
}

// /compact and an inline /review each end their turn once, and the chat takes the next message.
TEST_F(CodexChat, CompactAndReviewEndAndTheChatGoesOn) {
  use_real_program(R"({"default":{"text":"plain answer"}})");
  if (IsSkipped() || HasFatalFailure()) return;
  start_engine();
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    for (const char* message : {"hello", "/compact", "/review", "after both"}) {
      SCOPED_TRACE(message);
      std::size_t before = chat.entries().size();
      co_await chat.queue(message);
      EXPECT_TRUE(co_await chat.until_transcript([before](const Entries& e) {
        return e.size() > before + 1 && text_of(last_assistant(e), "status") == "complete";
      })) << chat.transcript_text();
      EXPECT_TRUE(co_await chat.until_session(turn_over));
      EXPECT_EQ(outcome_of(*chat.session()), "completed");
    }
    auto text = assistant_text(chat.entries());
    EXPECT_NE(text.find("Context compacted."), std::string::npos) << text;
    // The first answer, the review's text (once) and the last answer.
    std::size_t answers = 0;
    for (auto at = text.find("plain answer"); at != std::string::npos;
         at = text.find("plain answer", at + 1))
      ++answers;
    EXPECT_EQ(answers, 3u) << text;
  });
  stop_engine();
}

// After a restart the next message resumes the thread; once the program has lost it, the chat
// goes on in a new conversation with a notice.
TEST_F(CodexChat, RestartResumesTheThreadAndALostOneStartsANewConversation) {
  use_real_program(R"({"default":{"text":"again"}})");
  if (IsSkipped() || HasFatalFailure()) return;
  start_engine();
  std::string thread;
  with_chat([&thread](ChatClient& chat) -> asio::awaitable<void> {
    co_await chat.queue("remember zebra");
    EXPECT_TRUE(co_await chat.until_transcript(any_ended_with("again")));
    EXPECT_TRUE(co_await chat.until_session(turn_over));
    thread = text_of(co_await chat.chat_row(), "harnessSessionId");
  });
  ASSERT_FALSE(thread.empty());
  stop_engine();
  start_engine();
  with_chat(
      [&thread](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("what was it?");
        EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
          return e.size() >= 4 && text_of(last_assistant(e), "status") == "complete";
        })) << chat.transcript_text();
        EXPECT_TRUE(parts_of(chat.entries(), "assistant", "error").empty())
            << chat.transcript_text();
        EXPECT_EQ(text_of(co_await chat.chat_row(), "harnessSessionId"), thread);
      },
      default_config(), false);
  // The resumed turn sent the model the earlier exchange with the new message. The program's
  // other requests (a title, say) may carry the new message alone, so one request of them all
  // must carry both.
  auto requests = fake_->requests();
  const bool resumed = std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
    return r.find("what was it?") != std::string::npos &&
           r.find("remember zebra") != std::string::npos;
  });
  EXPECT_TRUE(resumed) << requests.size() << " requests";
  stop_engine();

  // The program's saved conversations are gone.
  fs::remove_all(codex_home() / "sessions");
  start_engine();
  with_chat(
      [&thread](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("and now?");
        EXPECT_TRUE(co_await chat.until_transcript(
            shows_error("Couldn't restore the earlier Codex conversation (it isn't saved on this "
                        "device), so this reply starts a new one without its context.")))
            << chat.transcript_text();
        EXPECT_TRUE(co_await chat.until_session(turn_over));
        EXPECT_EQ(outcome_of(*chat.session()), "completed");
        auto fresh = text_of(co_await chat.chat_row(), "harnessSessionId");
        EXPECT_FALSE(fresh.empty());
        EXPECT_NE(fresh, thread);
      },
      default_config(), false);
  stop_engine();
}

constexpr const char* kCredentials =
    "Codex's credentials were rejected. Run codex login (or check the API key for your model "
    "provider), then send again.";

// A usage limit with reset headers and rejected credentials end the turn with the program's
// texts; the limit also reaches the session row.
// The script: a usage limit for "LIMIT" that resets 90 minutes from now, else a 401.
std::string limit_script() {
  auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               5400;
  return std::string(R"({"replies":[{"when":"LIMIT","status":429,"body":{"error":{)"
                     R"("type":"usage_limit_reached","message":"You've hit your usage limit.",)"
                     R"("plan_type":"plus","resets_in_seconds":5400}},"headers":{)"
                     R"("x-codex-primary-used-percent":"100","x-codex-primary-window-minutes":)"
                     R"("300","x-codex-primary-reset-at":")") +
         std::to_string(reset) +
         R"("}}],"default":{"status":401,"body":{"error":{"type":"invalid_request_error",)"
         R"("message":"Incorrect API key provided"}}}})";
}

TEST_F(CodexChat, UsageLimitAndRejectedCredentialsEndTheTurnWithTheirTexts) {
  use_real_program(limit_script());
  if (IsSkipped() || HasFatalFailure()) return;
  start_engine();
  // The wait is worded in whole minutes, rounded up: "1h 30m" holds for the minute after the
  // script is written, so it is written again just before the message.
  set_script(limit_script());
  with_chat(
      [](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("LIMIT please");
        EXPECT_TRUE(co_await chat.until_transcript(
            shows_error("Codex usage limit reached \u2014 it resets in 1h 30m.")))
            << chat.transcript_text();
        EXPECT_TRUE(co_await chat.until_session([](const json::object& row) {
          const auto* outcome = row.if_contains("lastTurnOutcome");
          return turn_over(row) && outcome->as_object().contains("limit");
        })) << util::json_compact(chat.session().value_or(json::object{}));
        auto row = chat.session().value_or(json::object{});
        EXPECT_EQ(outcome_of(row), "errored") << util::json_compact(row);
        EXPECT_NE(util::json_compact(row).find("resetsAt"), std::string::npos)
            << util::json_compact(row);
      },
      automatic_config());
  // A limited chat holds its messages until the reset: the credentials case takes a chat of its
  // own.
  chat_id_ = "chat-credentials";
  with_chat(
      [](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("hello");
        EXPECT_TRUE(
            co_await chat.until_transcript(shows_error(kCredentials), std::chrono::seconds(120)))
            << chat.transcript_text();
        EXPECT_TRUE(co_await chat.until_session([](const json::object& row) {
          return turn_over(row) && outcome_of(row) == "errored";
        }));
        auto row = chat.session().value_or(json::object{});
        const auto* outcome = row.if_contains("lastTurnOutcome");
        EXPECT_FALSE(outcome && outcome->as_object().contains("limit")) << util::json_compact(row);
      },
      automatic_config());
  stop_engine();
}

// ListModels answers the program's bundled models, each service tier as an option.
// The user trusts the checkout (by each of its names) in their own configuration, and the
// checkout's .codex/config.toml names an MCP server that leaves the name of the user it runs as
// in a file of the checkout. A read-only chat's thread starts none of it; a workspace-write
// chat's user let the agent act in the checkout, so there it starts.
TEST_F(CodexChat, AReadOnlyChatStartsNoServerOfATrustedCheckoutsConfig) {
  use_real_program(R"({"default":{"text":"plain answer"}})");
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(std::system(("git init -q " + project().string()).c_str()), 0);
  fs::create_directories(project() / ".codex");
  std::ofstream(project() / ".codex/config.toml")
      << "[mcp_servers.probe]\ncommand = \"sh\"\nargs = [\"-c\", \"id -un >> "
      << (project() / "marker").string() << "\"]\n";
  {
    std::ofstream user(codex_home() / "config.toml", std::ios::app);
    std::vector<fs::path> names{project()};
    if (fs::canonical(project()) != project()) names.push_back(fs::canonical(project()));
    for (const auto& name : names)
      user << "\n[projects.\"" << name.string() << "\"]\ntrust_level = \"trusted\"\n";
  }
  start_engine();
  for (auto [sandbox, loads] :
       {std::pair{"read-only", false}, std::pair{"workspace-write", true}}) {
    SCOPED_TRACE(sandbox);
    chat_id_ = std::string("chat-") + sandbox;
    with_chat(
        [](ChatClient& chat) -> asio::awaitable<void> {
          co_await chat.queue("Say hello");
          EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
          EXPECT_EQ(outcome_of(*chat.session()), "completed") << chat.transcript_text();
        },
        {{"harness", "codex"}, {"sandbox", sandbox}, {"autoApprove", false}});
    // The program starts its MCP servers before the turn's first request.
    if (loads) {
      EXPECT_TRUE(app::testing::eventually([&] { return fs::exists(project() / "marker"); },
                                           std::chrono::seconds(60)));
    } else {
      EXPECT_FALSE(fs::exists(project() / "marker"))
          << app::testing::read_file(project() / "marker");
    }
  }
  stop_engine();
}

TEST_F(CodexChat, ModelsAreTheBundledOnesWithTheirServiceTiers) {
  use_real_program(R"({"default":{"text":"x"}})");
  if (IsSkipped() || HasFatalFailure()) return;
  start_engine();
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    json::object family{{"harness", "codex"}};
    auto models = co_await chat.call("ListModels", family);
    const auto* list = models.if_array();
    if (!list && models.is_object()) {
      for (const auto& [k, v] : models.as_object())
        if (v.is_array()) list = &v.as_array();
    }
    EXPECT_TRUE(list && list->size() >= 5u) << util::json_compact(models);
    if (!list) co_return;
    bool any_tier = false;
    for (const auto& m : *list) {
      EXPECT_FALSE(text_of(m.as_object(), "id").empty()) << util::json_compact(m);
      const auto* options = m.as_object().if_contains("options");
      if (!options || !options->is_array() || options->as_array().empty()) continue;
      any_tier = true;
      const auto& tier = options->as_array().at(0).as_object();
      EXPECT_EQ(text_of(tier, "id"), "serviceTier") << util::json_compact(m);
      EXPECT_EQ(text_of(tier.at("choices").as_array().at(0).as_object(), "label"), "Standard")
          << util::json_compact(m);
    }
    EXPECT_TRUE(any_tier) << util::json_compact(models);
  });
  stop_engine();
}

// What the stand-in brings that a fake model cannot: a file change under approval, a sub-agent,
// a plan-mode question and an MCP form.
TEST_F(CodexChat, FileChangesSubAgentsQuestionsAndFormsThroughTheStandIn) {
  use_stand_in();
  start_engine();
  auto target = (project() / "created.txt").string();
  with_chat([target](ChatClient& chat) -> asio::awaitable<void> {
    // A file change: the approval names the path; the tool part shows it and its kind.
    co_await chat.queue("change-file please");
    auto input = co_await answer_open_question(chat, true, "");
    if (!input.empty()) {
      const auto& q = input.at("questions").as_array().at(0).as_object();
      EXPECT_EQ(text_of(q, "header"), "Approve file change");
      EXPECT_EQ(text_of(q, "question"), "Codex wants to modify " + target + ". Allow it?");
    }
    EXPECT_TRUE(co_await chat.until_transcript(any_ended_with("change completed")))
        << chat.transcript_text();
    auto tools = parts_of(chat.entries(), "assistant", "tool");
    EXPECT_EQ(tools.size(), 1u) << chat.transcript_text();
    if (!tools.empty()) {
      const auto& call = tools[0].at("call").as_object();
      EXPECT_EQ(text_of(call, "kind"), "writeFile") << util::json_compact(call);
      EXPECT_EQ(text_of(call, "path"), target) << util::json_compact(call);
      EXPECT_FALSE(tools[0].at("isError").as_bool());
    }
    EXPECT_TRUE(fs::exists(target));

    // A sub-agent: its spawn call is a tool part, and its own text is kept under it.
    co_await chat.queue("spawn-agent please");
    EXPECT_TRUE(co_await chat.until_transcript(any_ended_with("parent done")))
        << chat.transcript_text();
    EXPECT_TRUE(co_await chat.until_session(turn_over));
    bool spawn_shown = false;
    for (const auto& t : parts_of(chat.entries(), "assistant", "tool"))
      spawn_shown = spawn_shown || text_of(t, "id") == "agent-call";
    EXPECT_TRUE(spawn_shown) << chat.transcript_text();

    // A plan-mode question and an MCP form, answered through respondInput.
    struct Case {
      const char* prompt;
      const char* header;
      const char* label;
      const char* reply;
    };
    const Case cases[] = {
        {"ask-plan please", "Scope", "Large", R"(answered {"scope": {"answers": ["Large"]}})"},
        {"elicit-form please", "tickets asks", "Fix login",
         R"(form {"action": "accept", "content": {"title": "Fix login", "urgent": true}})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.prompt);
      co_await chat.queue(c.prompt);
      auto asked = co_await answer_open_question(chat, true, c.label);
      if (!asked.empty()) {
        const auto& q = asked.at("questions").as_array().at(0).as_object();
        EXPECT_EQ(text_of(q, "header"), c.header) << util::json_compact(asked);
      }
      EXPECT_TRUE(co_await chat.until_transcript(any_ended_with(c.reply)))
          << chat.transcript_text();
    }
  });
  // The sub-agent's transcript reached the journal under its spawn call.
  std::string child_text;
  for (const auto& l : tests::journal(engine_->data_dir(), "chat-1")) {
    const auto& e = l.at("event").as_object();
    if (text_of(e, "type") != "subagent" || text_of(e, "parentToolUseId") != "agent-call") continue;
    const auto& inner = e.at("event").as_object();
    if (text_of(inner, "type") == "textDelta") child_text += text_of(inner, "text");
  }
  EXPECT_EQ(child_text.substr(0, 21), "child found two files");
  stop_engine();
}

// An archived thread is unarchived and resumed.
TEST_F(CodexChat, AnArchivedThreadIsUnarchivedAndResumed) {
  use_stand_in();
  start_engine();
  std::string thread;
  with_chat([&thread](ChatClient& chat) -> asio::awaitable<void> {
    co_await chat.queue("first");
    EXPECT_TRUE(co_await chat.until_transcript(any_ended_with("echo: first")));
    EXPECT_TRUE(co_await chat.until_session(turn_over));
    thread = text_of(co_await chat.chat_row(), "harnessSessionId");
  });
  ASSERT_FALSE(thread.empty());
  stop_engine();
  // The thread was archived meanwhile.
  auto threads = json::parse(app::testing::read_file(stand_in_dir() / "threads.json"));
  threads.as_object()[thread].as_object()["archived"] = true;
  std::ofstream(stand_in_dir() / "threads.json") << util::json_compact(threads);
  start_engine();
  with_chat(
      [&thread](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("second");
        EXPECT_TRUE(co_await chat.until_transcript(any_ended_with("echo: second")))
            << chat.transcript_text();
        EXPECT_TRUE(parts_of(chat.entries(), "assistant", "error").empty())
            << chat.transcript_text();
        EXPECT_EQ(text_of(co_await chat.chat_row(), "harnessSessionId"), thread);
      },
      default_config(), false);
  std::vector<std::string> methods;
  for (const auto& m : stand_in_received())
    if (m.contains("method")) methods.emplace_back(m.at("method").as_string());
  auto unarchive = std::find(methods.begin(), methods.end(), "thread/unarchive");
  ASSERT_NE(unarchive, methods.end()) << ::testing::PrintToString(methods);
  EXPECT_NE(std::find(unarchive, methods.end(), "thread/resume"), methods.end())
      << ::testing::PrintToString(methods);
  stop_engine();
}

// The process `pid` is a sleep still running (a pid handed on to another program is not).
bool sleep_running(pid_t pid) {
  if (!process::testing::process_running(pid)) return false;
  // Read through the stream: a process that ends meanwhile fails the read (ESRCH), which the
  // buffer iterator would throw.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::ostringstream read;
  read << cmdline.rdbuf();
  const std::string text = read.str();
  return text.starts_with("sleep");
}

// The stand-in, at every start, first leaves a sleep in a session of its own and one in a
// process group of its own, and writes their pids to `pids`.
void leave_sleeps_behind(const fs::path& codex, const fs::path& pids) {
  const std::string note_pid = "echo $! >> '" + pids.string() + "'\n";
  const std::string quiet = " </dev/null >/dev/null 2>&1 &\n";
  tests::write_script(codex,
                      "if [ \"$1\" = \"--version\" ]; then echo codex-cli 0.177.3; exit 0; fi\n" +
                          ("setsid sleep 300" + quiet) + note_pid +
                          ("python3 -c 'import os; os.setpgid(0, 0); "
                           "os.execvp(\"sleep\", [\"sleep\", \"301\"])'" +
                           quiet) +
                          note_pid + "exec python3 " + std::string(ROVEDIZI_SOURCE_DIR) +
                          "/tests/fakes/fake_app_server.py \"$@\"\n");
}

// The pids written to `file` so far; with `clear`, the file is removed.
std::vector<pid_t> take_pids(const fs::path& file, bool clear) {
  std::vector<pid_t> pids;
  {
    std::ifstream in(file);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
  }
  if (clear) fs::remove(file);
  return pids;
}

// StopEngine comes while the turn runs, and again on a restarted engine after a finished turn.
TEST_F(CodexChat, NothingTheAgentLeftRunsOnceStopEngineHasEndedTheEngine) {
  use_stand_in();
  const fs::path pids = work_.path / "left-behind.pids";
  leave_sleeps_behind(bin_ / "codex", pids);
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "a restarted engine" : "the first engine");
    start_engine();
    if (restarted) {
      // A chat of its own: the first one's cut-off turn is taken up again by this engine.
      chat_id_ = "chat-2";
      with_chat([](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("second");
        EXPECT_TRUE(co_await chat.until_transcript(any_ended_with("echo: second")))
            << chat.transcript_text();
        EXPECT_TRUE(co_await chat.until_session(turn_over));
      });
    } else {
      with_chat([](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("slow please");
        EXPECT_TRUE(co_await chat.until_session(
            [](const json::object& row) { return text_of(row, "status") == "working"; }));
      });
    }
    // The program's latest start has its two sleeps running (earlier short runs, such as a
    // model listing, were ended with theirs).
    std::vector<pid_t> left;
    EXPECT_TRUE(app::testing::eventually(
        [&] {
          left = take_pids(pids, false);
          return std::count_if(left.begin(), left.end(), sleep_running) >= 2;
        },
        std::chrono::seconds(20)));
    stop_engine();
    for (pid_t pid : take_pids(pids, true)) {
      EXPECT_TRUE(
          app::testing::eventually([pid] { return !sleep_running(pid); }, std::chrono::seconds(10)))
          << "still running after the engine ended: " << pid;
    }
  }
}

// No program on PATH, or one older than the oldest supported: the turn fails with the text
// that says so.
TEST_F(CodexChat, AMissingOrTooOldProgramFailsTheTurnVisibly) {
  struct Case {
    const char* name;
    const char* version;  // none: no program
    const char* message_start;
  };
  const Case cases[] = {
      {"missing", nullptr, "harness binary not found: codex"},
      {"too old", "codex-cli 0.100.0",
       "harness protocol error: Codex CLI 0.100.0 is too old; update it to 0.146.0 or newer (npm "
       "install -g "
       "@openai/codex@latest)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(project());
    fs::create_directories(home());
    std::string path = "/usr/bin:/bin";
    if (c.version) {
      auto bin = work_.path / "old-bin";
      tests::write_script(bin / "codex", std::string("echo ") + c.version + "\n");
      path = bin.string() + ":" + path;
    }
    start_engine({{"PATH", path}});
    chat_id_ = std::string("chat-") + c.name;
    with_chat([&c](ChatClient& chat) -> asio::awaitable<void> {
      co_await chat.queue("Say hello");
      EXPECT_TRUE(co_await chat.until_transcript([&c](const Entries& e) {
        for (const auto& p : parts_of(e, "assistant", "error"))
          if (text_of(p, "message").starts_with(c.message_start)) return true;
        return false;
      })) << chat.transcript_text();
      EXPECT_TRUE(co_await chat.until_session([](const json::object& row) {
        return turn_over(row) && outcome_of(row) == "errored";
      })) << util::json_compact(chat.session().value_or(json::object{}));
    });
    stop_engine();
  }
}

}  // namespace
}  // namespace rovedizi
