// Chats whose agent is Claude Code, over the loopback WebSocket against a real engine process
// that runs the real program against the project's fake model server: plain and tool turns,
// permission requests and questions answered through QueueCommand, steering and stopping,
// resuming after an engine restart, the program's failures, its models and chat titles.
#include <gtest/gtest.h>

#include "tests/testing/claude_chat.h"
#include "util/time.h"

namespace rovedizi {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using tests::ChatClient;
using tests::last_assistant;
using tests::parts_of;
using tests::text_of;

using Entries = ChatClient::Entries;

// The text of the entry's text parts.
std::string entry_text(const json::object& entry) {
  std::string out;
  if (!entry.contains("parts")) return out;
  for (const auto& p : entry.at("parts").as_array()) {
    if (text_of(p.as_object(), "kind") == "text") out += text_of(p.as_object(), "text");
  }
  return out;
}

// The last assistant entry has ended (complete or aborted) and holds `text`. The closure holds
// only a pointer, so it is trivially destroyed wherever it is built.
auto ended_with(const char* text) {
  return [text](const Entries& entries) {
    auto last = last_assistant(entries);
    std::string status = text_of(last, "status");
    return (status == "complete" || status == "aborted") &&
           entry_text(last).find(text) != std::string::npos;
  };
}

// The open question of the transcript, if one is shown.
std::optional<json::object> open_input(const Entries& entries) {
  for (const auto& p : parts_of(entries, "assistant", "input")) {
    if (!p.at("resolved").as_bool()) return p;
  }
  return std::nullopt;
}

// The respondInput command answering the first question of `input` with `label`.
json::object answer(const json::object& input, std::string label) {
  const auto& question = input.at("questions").as_array().at(0).as_object();
  json::object a{{"questionId", question.at("id")}, {"labels", json::array{json::value(label)}}};
  return {
      {"kind", "respondInput"}, {"requestId", input.at("requestId")}, {"answers", json::array{a}}};
}

std::string outcome_of(const json::object& row) {
  const auto* outcome = row.if_contains("lastTurnOutcome");
  return outcome && outcome->is_object() ? text_of(outcome->as_object(), "status") : "";
}

class ClaudeChat : public tests::ClaudeChatTest {
 protected:
  void SetUp() override {
    ClaudeChatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_engine();
  }
};

TEST_F(ClaudeChat, PlainTurnStreamsTextAndCompletes) {
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    auto id = co_await chat.queue("Say hello");
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(co_await chat.until_transcript(ended_with("hello from the fake server")))
        << chat.transcript_text();
    EXPECT_TRUE(co_await chat.until_session(
        [](const json::object& row) { return text_of(row, "status") == "idle"; }));
    auto entries = chat.entries();
    EXPECT_GE(entries.size(), 2u) << chat.transcript_text();
    if (entries.size() < 2) co_return;
    EXPECT_EQ(text_of(entries[0].as_object(), "role"), "user");
    EXPECT_EQ(entry_text(entries[0].as_object()), "Say hello");
    auto last = last_assistant(entries);
    EXPECT_EQ(text_of(last, "status"), "complete");
    EXPECT_EQ(entry_text(last), "hello from the fake server");
    EXPECT_GE(chat.statuses().size(), 2u);
    if (chat.statuses().empty()) co_return;
    EXPECT_EQ(chat.statuses().front(), "working");
    EXPECT_EQ(chat.statuses().back(), "idle");
    EXPECT_EQ(outcome_of(*chat.session()), "completed");
    auto row = co_await chat.chat_row();
    EXPECT_FALSE(text_of(row, "harnessSessionId").empty()) << util::json_compact(row);
    EXPECT_EQ(text_of(row, "harnessSessionHarness"), "claude-code") << util::json_compact(row);
  });
  // The text reached the chat as streamed deltas before the turn's end.
  auto lines = tests::journal(engine_->data_dir(), "chat-1");
  std::vector<std::string> types;
  for (const auto& l : lines) types.emplace_back(l.at("event").at("type").as_string());
  auto delta = std::find(types.begin(), types.end(), "textDelta");
  auto done = std::find(types.begin(), types.end(), "done");
  EXPECT_TRUE(delta < done && done != types.end()) << ::testing::PrintToString(types);
}

TEST_F(ClaudeChat, BashToolTurnShowsTheCommandAndItsResult) {
  json::object config{{"harness", "claude-code"}, {"sandbox", "danger-full-access"}};
  with_chat(
      [](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("RUN_BASH please");
        EXPECT_TRUE(co_await chat.until_transcript(ended_with("tool finished ok")))
            << chat.transcript_text();
        auto tools = parts_of(chat.entries(), "assistant", "tool");
        EXPECT_EQ(tools.size(), 1u) << chat.transcript_text();
        if (tools.empty()) co_return;
        const auto& call = tools[0].at("call").as_object();
        EXPECT_EQ(text_of(call, "kind"), "exec");
        EXPECT_EQ(text_of(call, "command"), "touch made-by-bash.txt && echo done-touch");
        EXPECT_TRUE(tools[0].at("resolved").as_bool());
        EXPECT_FALSE(tools[0].at("isError").as_bool());
      },
      config);
  EXPECT_TRUE(fs::exists(project() / "made-by-bash.txt"));
}

// A chat that asks: the request is a question in the transcript; deny keeps the tool from
// running, allow runs it.
TEST_F(ClaudeChat, PermissionRequestIsAnsweredThroughTheChat) {
  auto folder = project();
  with_chat([folder](ChatClient& chat) -> asio::awaitable<void> {
    for (std::string choice : {"Deny", "Allow"}) {
      SCOPED_TRACE(choice);
      std::size_t before = chat.entries().size();
      co_await chat.queue("RUN_BASH please");
      EXPECT_TRUE(co_await chat.until_transcript([&](const Entries& e) {
        return e.size() > before && open_input(e).has_value();
      })) << chat.transcript_text();
      auto input = open_input(chat.entries());
      if (!input) co_return;
      const auto& question = input->at("questions").as_array().at(0).as_object();
      EXPECT_EQ(util::json_compact(question.at("options")), R"(["Allow","Deny"])");
      EXPECT_FALSE(fs::exists(folder / "made-by-bash.txt"));
      EXPECT_EQ(co_await chat.command(answer(*input, choice)), "");
      EXPECT_TRUE(co_await chat.until_transcript([&](const Entries& e) {
        auto last = last_assistant(e);
        return e.size() > before && text_of(last, "status") == "complete";
      })) << chat.transcript_text();
      EXPECT_EQ(fs::exists(folder / "made-by-bash.txt"), choice == "Allow");
    }
  });
}

TEST_F(ClaudeChat, QuestionAnswerReachesTheProgram) {
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    co_await chat.queue("ASK_Q please");
    EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
      return open_input(e).has_value();
    })) << chat.transcript_text();
    auto input = open_input(chat.entries());
    if (!input) co_return;
    const auto& question = input->at("questions").as_array().at(0).as_object();
    EXPECT_EQ(text_of(question, "question"), "Which color?");
    EXPECT_EQ(text_of(question, "header"), "Color");
    EXPECT_EQ(util::json_compact(question.at("options")), R"(["Red","Blue"])");
    EXPECT_EQ(co_await chat.command(answer(*input, "Blue")), "");
    EXPECT_TRUE(co_await chat.until_transcript(ended_with("tool finished ok")))
        << chat.transcript_text();
  });
  // The program handed the answer to the model in the question tool's result.
  bool answered = false;
  for (const auto& r : requests())
    answered = answered ||
               (r.find("tool_result") != std::string::npos && r.find("Blue") != std::string::npos);
  EXPECT_TRUE(answered) << ::testing::PrintToString(requests());
}

// A steer lands in the running turn; a plain message waits for the turn to end; Stop ends the
// turn as interrupted.
TEST_F(ClaudeChat, SteerReachesTheTurnAndStopInterruptsIt) {
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    co_await chat.queue("SLOW please");
    EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
      return entry_text(last_assistant(e)).find("slow 0") == 0;
    })) << chat.transcript_text();
    json::object steer{{"kind", "steer"}, {"prompt", "Say hello instead"}};
    EXPECT_EQ(co_await chat.command(steer), "");
    EXPECT_TRUE(co_await chat.until_transcript(ended_with("hello from the fake server")))
        << chat.transcript_text();
    // The slow stream was cut short by the steer.
    EXPECT_EQ(entry_text(last_assistant(chat.entries())).find("slow 11"), std::string::npos);

    co_await chat.queue("SLOW again");
    EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
      auto last = last_assistant(e);
      return text_of(last, "status") == "streaming" && entry_text(last).find("slow 0") == 0;
    })) << chat.transcript_text();
    json::object stop{{"kind", "interrupt"}};
    EXPECT_EQ(co_await chat.command(stop), "");
    EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
      return text_of(last_assistant(e), "status") == "aborted";
    })) << chat.transcript_text();
    EXPECT_TRUE(co_await chat.until_session([](const json::object& row) {
      return outcome_of(row) == "interrupted";
    })) << util::json_compact(chat.session().value_or(json::object{}));
  });
}

// The entries whose text holds `text`.
std::size_t entries_with(const Entries& entries, std::string_view text) {
  std::size_t n = 0;
  for (const auto& e : entries) n += entry_text(e.as_object()).find(text) != std::string::npos;
  return n;
}

// A message queued during a turn waits for the turn's end; SteerQueuedMessageNow of a queued
// message cuts into the running turn instead.
TEST_F(ClaudeChat, QueuedMessageWaitsUntilSteeredIn) {
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    auto streaming = [](const Entries& e) {
      auto last = last_assistant(e);
      return text_of(last, "status") == "streaming" &&
             entry_text(last).find("slow 0") != std::string::npos;
    };
    co_await chat.queue("SLOW please");
    EXPECT_TRUE(co_await chat.until_transcript(streaming)) << chat.transcript_text();
    co_await chat.queue("Say hello");
    EXPECT_TRUE(co_await chat.until_transcript(ended_with("hello from the fake server")))
        << chat.transcript_text();
    // The slow turn ran to its end before the queued message went in.
    EXPECT_EQ(entries_with(chat.entries(), "slow 11"), 1u) << chat.transcript_text();

    const std::size_t before = chat.entries().size();
    co_await chat.queue("SLOW again");
    EXPECT_TRUE(co_await chat.until_transcript([&](const Entries& e) {
      return e.size() > before && streaming(e);
    })) << chat.transcript_text();
    std::string id = co_await chat.queue("Say hello now");
    json::object params{{"chatId", "chat-1"}, {"id", id}};
    auto steered = co_await chat.call("SteerQueuedMessageNow", params);
    EXPECT_EQ(util::json_compact(steered), R"({"sent":true})");
    EXPECT_TRUE(co_await chat.until_transcript([&](const Entries& e) {
      return e.size() > before + 2 && ended_with("hello from the fake server")(e) &&
             entries_with(e, "Say hello now") == 1;
    })) << chat.transcript_text();
    // The second slow stream was cut short.
    EXPECT_EQ(entries_with(chat.entries(), "slow 11"), 1u) << chat.transcript_text();
  });
  bool reached = false;
  for (const auto& r : requests())
    reached = reached || r.find("Say hello now") != std::string::npos;
  EXPECT_TRUE(reached) << ::testing::PrintToString(requests());
}

TEST_F(ClaudeChat, RestartResumesTheConversation) {
  std::string session;
  with_chat([&session](ChatClient& chat) -> asio::awaitable<void> {
    co_await chat.queue("Say hello");
    EXPECT_TRUE(co_await chat.until_transcript(ended_with("hello from the fake server")));
    session = text_of(co_await chat.chat_row(), "harnessSessionId");
  });
  ASSERT_FALSE(session.empty());
  stop_engine();
  start_engine();
  with_chat(
      [&session](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("Say hello once more");
        EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
          return e.size() >= 4 && ended_with("hello from the fake server")(e);
        })) << chat.transcript_text();
        EXPECT_TRUE(parts_of(chat.entries(), "assistant", "error").empty())
            << chat.transcript_text();
        EXPECT_EQ(text_of(co_await chat.chat_row(), "harnessSessionId"), session);
      },
      default_config(), false);
  // The resumed turn sent the model the earlier exchange as well.
  std::vector<int> counts;
  for (const auto& r : requests()) {
    auto request = json::parse(r).as_object();
    if (!request.at("title").as_bool()) counts.push_back(request.at("messages").to_number<int>());
  }
  ASSERT_EQ(counts.size(), 2u) << ::testing::PrintToString(requests());
  EXPECT_GT(counts[1], counts[0]);
}

TEST_F(ClaudeChat, LostConversationStartsANewOneWithANotice) {
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    co_await chat.queue("Say hello");
    EXPECT_TRUE(co_await chat.until_transcript(ended_with("hello from the fake server")));
  });
  stop_engine();
  // The program's own record of the conversation is gone.
  fs::remove_all(config_dir() / "projects");
  start_engine();
  with_chat(
      [](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("Say hello once more");
        EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
          return e.size() >= 4 && ended_with("hello from the fake server")(e);
        })) << chat.transcript_text();
        auto errors = parts_of(chat.entries(), "assistant", "error");
        EXPECT_EQ(errors.size(), 1u) << chat.transcript_text();
        if (errors.empty()) co_return;
        EXPECT_EQ(text_of(errors[0], "message"),
                  "The previous Claude session could not be restored, so this chat continues in a "
                  "new one without its earlier context.");
      },
      default_config(), false);
}

TEST_F(ClaudeChat, RejectedCredentialsEndTheTurnErrored) {
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    co_await chat.queue("ERR401 please");
    EXPECT_TRUE(co_await chat.until_session([](const json::object& row) {
      return outcome_of(row) == "errored";
    })) << util::json_compact(chat.session().value_or(json::object{}));
    EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
      for (const auto& p : parts_of(e, "assistant", "error"))
        if (text_of(p, "message") == "Authentication failed — sign in to Claude again.")
          return true;
      return false;
    })) << chat.transcript_text();
  });
}

// Signed in to a subscription (the program reads a limit's reset time from the response only
// then), a 429 shows the limit and its reset time on the session row; the chat's limit-resume
// setting is on by default, so once the reset (two seconds ahead) and the engine's margin have
// passed, the same message runs again by itself and the wait ends.
TEST_F(ClaudeChat, UsageLimitShowsItsResetAndTheTurnResumesAfterIt) {
  engine_.reset();
  start_engine({{"ANTHROPIC_API_KEY", std::nullopt},
                {"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-fake-subscription"}});
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    const auto before = std::chrono::system_clock::now();
    co_await chat.queue("LIMIT_SOON please");
    EXPECT_TRUE(co_await chat.until_session([](const json::object& row) {
      const auto* outcome = row.if_contains("lastTurnOutcome");
      return outcome && outcome->is_object() && outcome->as_object().contains("limit");
    })) << util::json_compact(chat.session().value_or(json::object{}));
    auto row = chat.session().value_or(json::object{});
    if (!row.contains("lastTurnOutcome")) co_return;
    EXPECT_EQ(outcome_of(row), "errored");
    const auto& limit = row.at("lastTurnOutcome").at("limit").as_object();
    EXPECT_EQ(text_of(limit, "state"), "waiting") << util::json_compact(row);
    auto resets = util::parse_rfc3339(text_of(limit, "resetsAt"));
    EXPECT_TRUE(resets) << util::json_compact(row);
    if (resets) {
      EXPECT_GE(*resets, before - std::chrono::seconds(1));
      EXPECT_LE(*resets, std::chrono::system_clock::now() + std::chrono::seconds(5));
    }
    auto errors = parts_of(chat.entries(), "assistant", "error");
    EXPECT_EQ(errors.size(), 1u) << chat.transcript_text();
    if (!errors.empty()) {
      EXPECT_EQ(text_of(errors[0], "message"),
                "Claude 5-hour limit reached — the turn was blocked. Try again after it resets.");
    }

    // The engine waits out its settling hold and a margin after the reset before it resends.
    EXPECT_TRUE(co_await chat.until_transcript(ended_with("hello from the fake server"),
                                               std::chrono::seconds(180)))
        << chat.transcript_text();
    EXPECT_TRUE(co_await chat.until_session([](const json::object& row) {
      return outcome_of(row) == "completed" && text_of(row, "status") == "idle" &&
             !row.at("lastTurnOutcome").as_object().contains("limit");
    })) << util::json_compact(chat.session().value_or(json::object{}));
    std::size_t users = 0;
    for (const auto& e : chat.entries()) users += text_of(e.as_object(), "role") == "user";
    EXPECT_EQ(users, 1u) << chat.transcript_text();  // the same message, not a second one
  });
  // The program asked the model twice for the one message: refused, then answered.
  int asked = 0;
  for (const auto& r : requests()) {
    auto request = json::parse(r).as_object();
    if (!request.at("title").as_bool() &&
        std::string_view(request.at("last").as_string()).find("LIMIT_SOON") != std::string::npos)
      ++asked;
  }
  EXPECT_EQ(asked, 2) << ::testing::PrintToString(requests());
}

TEST_F(ClaudeChat, ModelsComeFromTheCatalogAndATitleRunUsesNoTool) {
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    json::object family{{"harness", "claude-code"}};
    auto models = co_await chat.call("ListModels", family);
    EXPECT_TRUE(models.is_array() && !models.as_array().empty()) << util::json_compact(models);
    co_await chat.queue("Say hello");
    EXPECT_TRUE(co_await chat.until_transcript(ended_with("hello from the fake server")));
    // The chat's own title run holds the chat's title claim until it has written a title.
    auto titled = co_await chat.until_chat_row(
        [](const json::object& row) { return !text_of(row, "title").empty(); });
    EXPECT_TRUE(titled.has_value()) << "the chat never got its first title";
    json::object chat_id{{"chatId", "chat-1"}};
    auto title = co_await chat.call("RegenerateChatTitle", chat_id);
    EXPECT_EQ(text_of(title.as_object(), "title"), "Fake Title Here") << util::json_compact(title);
    auto row = co_await chat.chat_row();
    EXPECT_EQ(text_of(row, "title"), "Fake Title Here");
  });
  int titles = 0;
  for (const auto& r : requests()) {
    auto request = json::parse(r).as_object();
    if (!request.at("title").as_bool()) continue;
    ++titles;
    EXPECT_EQ(request.at("tools").to_number<int>(), 0) << r;
  }
  EXPECT_GE(titles, 1) << ::testing::PrintToString(requests());
}

TEST_F(ClaudeChat, MissingProgramFailsTheTurnVisibly) {
  engine_.reset();
  start_engine({{"PATH", "/usr/bin:/bin"}});
  with_chat([](ChatClient& chat) -> asio::awaitable<void> {
    co_await chat.queue("Say hello");
    EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
      for (const auto& p : parts_of(e, "assistant", "error"))
        if (text_of(p, "message").starts_with("harness binary not found: claude")) return true;
      return false;
    })) << chat.transcript_text();
    EXPECT_TRUE(co_await chat.until_session([](const json::object& row) {
      return outcome_of(row) == "errored";
    })) << util::json_compact(chat.session().value_or(json::object{}));
  });
}

}  // namespace
}  // namespace rovedizi
