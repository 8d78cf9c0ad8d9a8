// Nothing the engine acknowledged is lost, seen from outside a real engine process running the
// mock agent: a kill at each named point between a message's acknowledgement and its turn's end
// is followed by a restart that answers the message exactly once; with the store's writes
// failing, queue calls answer the store's error and nothing acknowledged goes; a cancelled
// send-now, an edit racing the send and a Stop right behind a message do what was acknowledged;
// a new space is stamped with its git identity by the spaces loop; the temporary files of upload
// writes a kill cut off are gone after the restart, and the uploads themselves stay.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/child.h"
#include "rpc/client_ws.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/engine_process.h"
#include "tests/testing/journal_files.h"
#include "util/base64.h"
#include "util/json_write.h"

namespace rovedizi {
// A namespace of its own: the end-to-end tests compile in batches, and a neighbour in the batch
// may have helpers of the same names.
namespace durability_e2e {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::eventually;
using app::testing::TempDir;
using tests::Engine;

using Env = std::map<std::string, std::optional<std::string>>;
using tests::kLong;

Env mock_env(Env extra = {}) {
  extra["ROVEDIZI_ADAPTER_PREWARM"] = "0";
  return extra;
}

std::string text_of(const json::value& entry) {
  for (const auto& p : entry.at("parts").as_array()) {
    if (const auto* t = p.as_object().if_contains("text"); t && t->is_string())
      return std::string(t->as_string());
  }
  return {};
}

// What a transcript says of the user message `text`: how often it is there, how many complete
// replies follow it (up to the next user entry), and whether anything is left streaming.
struct Answer {
  std::size_t entries = 0;
  std::size_t complete = 0;
  std::size_t streaming = 0;
  bool user_incomplete = false;  // a user entry without status "complete"
};
Answer answer_of(const json::array& transcript, const std::string& text) {
  Answer out;
  bool after = false;
  for (const auto& e : transcript) {
    const auto& entry = e.as_object();
    const std::string status =
        entry.contains("status") ? std::string(entry.at("status").as_string()) : "";
    if (status == "streaming") ++out.streaming;
    if (entry.at("role") == "user") {
      if (status != "complete") out.user_incomplete = true;
      after = text_of(e) == text;
      if (after) ++out.entries;
    } else if (after && entry.at("role") == "assistant" && status == "complete") {
      ++out.complete;
    }
  }
  return out;
}

bool answered_once(Engine& engine, const std::string& chat, const std::string& text) {
  return eventually(
      [&] {
        auto a = answer_of(engine.transcript(chat), text);
        return a.entries == 1 && a.complete == 1 && a.streaming == 0;
      },
      kLong);
}

// The status of each turn's done line in the chat's journal, in order.
std::vector<std::string> turn_ends(Engine& engine, const std::string& chat) {
  std::vector<std::string> out;
  for (const auto& line : tests::journal(engine.process().data_dir(), chat)) {
    const auto& event = line.at("event").as_object();
    if (event.at("type") == "done" && event.contains("status"))
      out.emplace_back(event.at("status").as_string());
  }
  return out;
}

// Whether the chat's journal holds the done line a restart writes for a turn the kill cut off
// that it does not run again: "interrupted", with the note the turn's reply got. The restart
// writes it before it listens.
bool restart_left_the_turn(Engine& engine, const std::string& chat) {
  for (const auto& line : tests::journal(engine.process().data_dir(), chat)) {
    const auto& event = line.at("event").as_object();
    const auto* status = event.if_contains("status");
    const auto* error = event.if_contains("error");
    if (event.at("type") == "done" && status && *status == "interrupted" && error &&
        *error == "Run interrupted by engine restart")
      return true;
  }
  return false;
}

json::object run_command(const TempDir& dir, const std::string& message_id,
                         const std::string& prompt) {
  json::object request{{"prompt", prompt},
                       {"harness", "mock"},
                       {"cwd", dir.path().string()},
                       {"sandbox", "workspace-write"},
                       {"autoApprove", false}};
  return json::object{{"kind", "run"}, {"messageId", message_id}, {"request", request}};
}

struct KillCase {
  const char* point;
  bool by_command;  // sent as a run command instead of a queued message
  // Killed at a moment that races the turn, which may still be running then: a turn that had
  // reached the agent is not run again, and the restart ends it as interrupted.
  bool may_cut_the_turn = false;
};

// Names the case by its point (the default prints the struct's bytes, a pointer among them).
void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.point;
}

class KillPoint : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillPoint, RestartAnswersTheMessageExactlyOnce) {
  const KillCase c = GetParam();
  TempDir dir;
  std::string command;
  {
    Engine engine(dir, mock_env({{"ROVEDIZI_TEST_KILL_AT", c.point}}));
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("chat-1");
    // The reply may be cut off with the process: what counts is what was stored.
    if (c.by_command) {
      command = tests::queue_command(engine, "chat-1", run_command(dir, "m-1", "hello"));
    } else {
      (void)engine.call("QueueMessage", R"({"chatId":"chat-1","text":"hello"})");
    }
    // Killed by its own SIGKILL: it ends without an exit code.
    ASSERT_TRUE(eventually([&] { return !engine.process().child().running(); }, kLong))
        << engine.process().child().err();
    ASSERT_TRUE(engine.logged(std::string("test kill point reached point=") + c.point))
        << engine.process().child().err();
  }
  Engine engine(dir, mock_env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  const bool left = restart_left_the_turn(engine, "chat-1");
  ASSERT_TRUE(answered_once(engine, "chat-1", "hello")) << engine.process().child().err();
  // The command's ledger row agrees with the chat: applied, also when the kill came after the
  // chat stored the outcome and before the ledger was told.
  if (c.by_command) {
    auto row = tests::settled(engine, command);
    ASSERT_TRUE(row) << engine.process().child().err();
    EXPECT_EQ(row->status, std::optional<std::string>("applied"));
  }
  // Nothing runs any more: the session is idle, or there is none when the turn had finished
  // before the kill and its answer came back from the journal.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string status = engine.session_status("chat-1");
        return status == "idle" || status.empty();
      },
      kLong));
  auto answer = answer_of(engine.transcript("chat-1"), "hello");
  EXPECT_EQ(answer.entries, 1u);
  EXPECT_EQ(answer.complete, 1u);
  EXPECT_EQ(answer.streaming, 0u);
  EXPECT_FALSE(answer.user_incomplete);
  EXPECT_TRUE(engine.queue_texts("chat-1").empty());
  auto completed = [&] {
    const auto ends = turn_ends(engine, "chat-1");
    return std::count(ends.begin(), ends.end(), "completed");
  };
  // A turn the kill cut off after it had reached the agent is not run again: the restart ends
  // it as interrupted, and its reply is what the agent had said.
  if (c.may_cut_the_turn && left) {
    EXPECT_EQ(turn_ends(engine, "chat-1"), (std::vector<std::string>{"interrupted"}));
    return;
  }
  // The done line is written once the finished reply is stored, and a chat that lists no session
  // passes the wait above before that: wait for the line, then it is the only completed one (a
  // turn cut off and run again also has the restart's "interrupted" line).
  EXPECT_TRUE(eventually([&] { return completed() > 0; }, kLong)) << engine.process().child().err();
  EXPECT_EQ(completed(), 1);
}

INSTANTIATE_TEST_SUITE_P(Points, KillPoint,
                         ::testing::Values(KillCase{"after-user-entry", false},
                                           KillCase{"before-first-journal-line", false},
                                           KillCase{"after-done-line", false},
                                           KillCase{"before-ledger-outcome", true, true},
                                           KillCase{"after-ledger-row", true, true}),
                         [](const auto& info) {
                           std::string name = info.param.point;
                           std::erase(name, '-');
                           return name;
                         });

// A run handed to a running turn of an agent that takes no steering waits in the live session
// for that turn's end. Killed right after that turn's done line, before the waiting run started
// again on its own, the restart still answers the run it acknowledged, once.
TEST(Durability, ARunHandedToARunningTurnAndKilledAfterThatTurnsDoneLineIsAnsweredOnce) {
  TempDir dir;
  {
    // Paced: the first turn streams for seconds, so the second run lands while it runs.
    Engine engine(dir, mock_env({{"ROVEDIZI_TEST_KILL_AT", "after-done-line"},
                                 {"ROVEDIZI_MOCK_DELAY_MS", "150"}}));
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("chat-1");
    auto queue = [&](const std::string& message_id, const std::string& prompt) {
      return tests::queue_command(engine, "chat-1", run_command(dir, message_id, prompt));
    };
    (void)queue("m-1", "first");
    ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "working"; }, kLong));
    auto row = tests::settled(engine, queue("m-2", "hello"));
    ASSERT_TRUE(row) << engine.process().child().err();
    ASSERT_EQ(row->status, "applied");
    ASSERT_TRUE(eventually([&] { return !engine.process().child().running(); }, kLong))
        << engine.process().child().err();
    ASSERT_TRUE(engine.logged("test kill point reached point=after-done-line"))
        << engine.process().child().err();
  }
  Engine engine(dir, mock_env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  ASSERT_TRUE(answered_once(engine, "chat-1", "hello")) << engine.process().child().err();
  EXPECT_EQ(answer_of(engine.transcript("chat-1"), "first").complete, 1u);
}

// A message queued behind a running turn is acknowledged once it is stored in the queue (an idle
// chat takes its message straight into the transcript, the case above): killed right after that,
// the restart keeps it queued and paused, and an explicit send answers it once.
TEST(Durability, AMessageQueuedBehindATurnAndKilledAfterItsAckWaitsPausedForASend) {
  TempDir dir;
  {
    // The first turn runs until the kill, so the second message waits behind it.
    Engine engine(dir, mock_env({{"ROVEDIZI_TEST_KILL_AT", "after-ack"},
                                 {"ROVEDIZI_MOCK_DELAY_MS", "600000"}}));
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("chat-1");
    engine.queue("chat-1", "first");
    ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "working"; }, kLong));
    (void)engine.call("QueueMessage", R"({"chatId":"chat-1","text":"hello"})");
    ASSERT_TRUE(eventually([&] { return !engine.process().child().running(); }, kLong))
        << engine.process().child().err();
    ASSERT_TRUE(engine.logged("test kill point reached point=after-ack"))
        << engine.process().child().err();
  }
  Engine engine(dir, mock_env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  EXPECT_EQ(engine.queue_texts("chat-1"), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(answer_of(engine.transcript("chat-1"), "hello").entries, 0u);
  // Whatever the restart does with the turn the kill cut off, it ends before the send.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string status = engine.session_status("chat-1");
        return status == "idle" || status.empty();
      },
      kLong));
  EXPECT_EQ(engine.queue_texts("chat-1"), (std::vector<std::string>{"hello"}));
  auto id = engine.first("WatchQueue", R"({"chatId":"chat-1"})")->at("items").at(0).at("id");
  auto sent = engine.value("SendQueuedMessageNow",
                           util::json_compact(json::object{{"chatId", "chat-1"}, {"id", id}}));
  EXPECT_EQ(util::json_compact(sent), R"({"sent":true})");
  ASSERT_TRUE(answered_once(engine, "chat-1", "hello")) << engine.process().child().err();
  auto answer = answer_of(engine.transcript("chat-1"), "hello");
  EXPECT_EQ(answer.entries, 1u);
  EXPECT_EQ(answer.complete, 1u);
  EXPECT_TRUE(engine.queue_texts("chat-1").empty());
}

// The chats a WatchChats view shows, as "id title archived" lines in the view's order.
std::vector<std::string> chat_rows(Engine& engine) {
  std::vector<std::string> rows;
  auto item = engine.first("WatchChats", "{}");
  if (!item || !item->is_array()) return {"no chats view"};
  for (const auto& chat : item->as_array()) {
    const auto& row = chat.as_object();
    const auto* archived = row.if_contains("archived");
    rows.push_back(std::string(row.at("id").as_string()) + " " +
                   util::json_compact(row.at("title")) + " " +
                   (archived && archived->is_bool() && archived->as_bool() ? "archived" : "live"));
  }
  return rows;
}

// A registry change whose save fails is answered with the error and does not happen, for every
// kind of change: the chats read as before it, in the engine's view and after a restart.
TEST(Durability, RegistryChangesRefusedOnAFullDiskDoNotHappen) {
  TempDir dir;
  const fs::path full = dir.path() / "disk-full";
  const Env env = mock_env({{"ROVEDIZI_TEST_FAIL_WRITES", full.string()}});
  std::vector<std::string> before;
  {
    Engine engine(dir, env);
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("chat-1");
    before = chat_rows(engine);
    ASSERT_EQ(before.size(), 1u);

    std::ofstream(full).put('x');
    const std::string device = engine.process().device_id();
    const std::vector<std::string> refused = {
        R"({"op":"createChat","chatId":"chat-2","deviceId":")" + device +
            R"(","config":{"harness":"mock","sandbox":"workspace-write"}})",
        R"({"op":"renameChat","chatId":"chat-1","title":")" + std::string(4096, 'r') + R"("})",
        R"({"op":"setChatArchived","chatId":"chat-1","archived":true})",
        R"({"op":"deleteChat","chatId":"chat-1"})",
    };
    for (const auto& params : refused) {
      auto reply = engine.call("Mutate", params);
      EXPECT_FALSE(reply) << params.substr(0, 40);
      if (!reply) {
        EXPECT_NE(reply.error().find("registry snapshot save failed"), std::string::npos)
            << reply.error();
      }
      EXPECT_EQ(chat_rows(engine), before) << params.substr(0, 40);
    }
    fs::remove(full);
    ASSERT_TRUE(engine.call("StopEngine", "null"));
    EXPECT_EQ(engine.process().child().wait_exit(std::chrono::seconds(30)), 0);
  }
  Engine again(dir, env);
  ASSERT_TRUE(again.listening()) << again.process().child().err();
  EXPECT_EQ(chat_rows(again), before);
}

TEST(Durability, FailingWritesRefuseQueueCallsAndLoseNothingAcknowledged) {
  TempDir dir;
  const fs::path full = dir.path() / "disk-full";
  auto fill = [&] { std::ofstream(full).put('x'); };
  {
    Engine engine(dir, mock_env({{"ROVEDIZI_TEST_FAIL_WRITES", full.string()}}));
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("chat-1");
    engine.queue("chat-1", "one");
    ASSERT_TRUE(answered_once(engine, "chat-1", "one"));

    fill();
    auto refused = engine.call("QueueMessage", R"({"chatId":"chat-1","text":"refused"})");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("database or disk is full"), std::string::npos)
        << refused.error();
    auto command = engine.call(
        "QueueCommand", util::json_compact(json::object{
                            {"chatId", "chat-1"}, {"command", run_command(dir, "m-2", "also")}}));
    ASSERT_FALSE(command);
    EXPECT_NE(command.error().find("database or disk is full"), std::string::npos);
    EXPECT_TRUE(engine.queue_texts("chat-1").empty());

    // Room again: the engine takes messages without being restarted.
    fs::remove(full);
    engine.queue("chat-1", "two");
    ASSERT_TRUE(answered_once(engine, "chat-1", "two"));

    // A stop that cannot store what it holds says so and exits non-zero.
    fill();
    ASSERT_FALSE(engine.call("QueueMessage", R"({"chatId":"chat-1","text":"late"})"));
    ASSERT_TRUE(engine.call("StopEngine", "null"));
    auto code = engine.process().child().wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_TRUE(engine.logged("chat document not stored at shutdown"));
  }
  fs::remove(full);
  Engine engine(dir, mock_env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  auto transcript = engine.transcript("chat-1");
  EXPECT_EQ(tests::turns_of(transcript).user_texts, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(answer_of(transcript, "refused").entries, 0u);
  EXPECT_TRUE(engine.queue_texts("chat-1").empty());
}

// A side chat is answered only once its document is stored: on a full disk the fork fails and
// no side chat appears.
TEST(Durability, ForkOnAFullDiskIsRefusedAndLeavesNoSideChat) {
  TempDir dir;
  const fs::path full = dir.path() / "disk-full";
  Engine engine(dir, mock_env({{"ROVEDIZI_TEST_FAIL_WRITES", full.string()}}));
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  engine.queue("chat-1", "one");
  ASSERT_TRUE(answered_once(engine, "chat-1", "one"));
  const auto before = chat_rows(engine);

  std::ofstream(full).put('x');
  auto forked = engine.call("ForkSideChat", R"({"chatId":"side-1","sourceChatId":"chat-1"})");
  ASSERT_FALSE(forked) << util::json_compact(*forked);
  EXPECT_NE(forked.error().find("database or disk is full"), std::string::npos) << forked.error();
  EXPECT_EQ(chat_rows(engine), before);
  fs::remove(full);
  // With room again the same call makes the side chat.
  auto again = engine.call("ForkSideChat", R"({"chatId":"side-1","sourceChatId":"chat-1"})");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("id"), "side-1");
}

// A side chat is answered only once its row is saved too: an engine killed as the answer
// leaves has the side chat after its restart.
TEST(Durability, ASideChatKilledAtItsAnswerIsThereAfterTheRestart) {
  TempDir dir;
  {
    Engine engine(dir, mock_env({{"ROVEDIZI_TEST_KILL_AT", "side-chat-answered"}}));
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("chat-1");
    engine.queue("chat-1", "one");
    ASSERT_TRUE(answered_once(engine, "chat-1", "one"));
    (void)engine.call("ForkSideChat", R"({"chatId":"side-1","sourceChatId":"chat-1"})");
    ASSERT_TRUE(eventually([&] { return !engine.process().child().running(); }, kLong));
    ASSERT_TRUE(engine.logged("test kill point reached point=side-chat-answered"))
        << engine.process().child().err();
  }
  Engine engine(dir, mock_env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  const auto rows = chat_rows(engine);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
    return row.starts_with("side-1 ");
  })) << ::testing::PrintToString(rows);
}

// Starts `method` on a connection of its own and drops the connection `after` later, whether
// or not the call has answered.
asio::awaitable<void> dropped_call(std::uint16_t port, std::string token, std::string method,
                                   json::value params, std::chrono::milliseconds after) {
  using namespace asio::experimental::awaitable_operators;
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  (void)co_await ((*client)->call_remote(method, params) || timer.async_wait(asio::use_awaitable));
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
}

TEST(Durability, DroppedSendNowStillRunsItsMessage) {
  TempDir dir;
  Engine engine(
      dir, mock_env({{"ROVEDIZI_MOCK_DELAY_MS", "300"}, {"ROVEDIZI_MOCK_START_DELAY_MS", "400"}}));
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  engine.queue("chat-1", "first");
  ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "working"; }, kLong));
  const std::string second = engine.queue("chat-1", "second");
  engine.queue("chat-1", "third");
  tests::run(dropped_call(engine.process().port(), engine.process().token(), "SendQueuedMessageNow",
                          json::object{{"chatId", "chat-1"}, {"id", second}},
                          std::chrono::milliseconds(5)));
  ASSERT_TRUE(answered_once(engine, "chat-1", "second")) << engine.process().child().err();
  ASSERT_TRUE(answered_once(engine, "chat-1", "third"));
  auto texts = tests::turns_of(engine.transcript("chat-1")).user_texts;
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
}

// A send-now that stops a running turn: killed once the stopped turn has journaled its end and
// before the sent message's turn starts, the restart still runs the sent message, once.
TEST(Durability, SendNowKilledBetweenTheStopAndItsTurnRunsTheMessage) {
  TempDir dir;
  const std::string second_id = [&] {
    Engine engine(dir, mock_env({{"ROVEDIZI_MOCK_DELAY_MS", "300"},
                                 {"ROVEDIZI_TEST_KILL_AT", "after-turn-stopped"}}));
    EXPECT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("chat-1");
    engine.queue("chat-1", "first");
    EXPECT_TRUE(eventually([&] { return engine.session_status("chat-1") == "working"; }, kLong));
    const std::string id = engine.queue("chat-1", "second");
    (void)engine.call("SendQueuedMessageNow",
                      util::json_compact(json::object{{"chatId", "chat-1"}, {"id", id}}));
    EXPECT_TRUE(eventually([&] { return !engine.process().child().running(); }, kLong));
    EXPECT_TRUE(engine.logged("test kill point reached point=after-turn-stopped"))
        << engine.process().child().err();
    // The stopped turn's last lines left the sent message's start marker, and the stop that
    // made room for it did not mark the chat stopped.
    const fs::path data = engine.process().data_dir();
    EXPECT_EQ(tests::journal_side_file(data, "chat-1", ".start"), std::optional<std::string>(id));
    EXPECT_FALSE(tests::journal_side_file(data, "chat-1", ".stopped"));
    return id;
  }();
  ASSERT_FALSE(second_id.empty());
  ASSERT_FALSE(HasFailure());
  Engine engine(dir, mock_env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  ASSERT_TRUE(answered_once(engine, "chat-1", "second")) << engine.process().child().err();
  ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") != "working"; }, kLong));
  auto transcript = engine.transcript("chat-1");
  EXPECT_EQ(tests::turns_of(transcript).user_texts, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(answer_of(transcript, "second").streaming, 0u);
  EXPECT_TRUE(engine.queue_texts("chat-1").empty());
}

TEST(Durability, AcknowledgedEditIsTheTextThatRuns) {
  TempDir dir;
  Engine engine(dir, mock_env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  for (int i = 0; i < 5; ++i) {
    const std::string chat = "chat-" + std::to_string(i);
    engine.create_chat(chat);
    const std::string id = engine.queue(chat, "old");
    auto edit = engine.value(
        "UpdateQueuedMessage",
        util::json_compact(json::object{{"chatId", chat}, {"id", id}, {"text", "new"}}));
    const bool changed = edit.is_object() && edit.at("changed") == json::value(true);
    const std::string ran = changed ? "new" : "old";
    ASSERT_TRUE(answered_once(engine, chat, ran)) << chat << " changed=" << changed;
    EXPECT_EQ(answer_of(engine.transcript(chat), changed ? "old" : "new").entries, 0u) << chat;
  }
}

// Run commands sent to an idle chat together with a message, so that they land as the message's
// turn starts: each waits for that start and is held behind the turn (or starts its own) instead
// of being refused by it ("a turn of this chat is already starting", its prompt left in the
// transcript unanswered); every message and run stands once in the transcript, answered.
TEST(Durability, RunCommandsSentAsAMessagesTurnStartsAreEachAnsweredOnce) {
  TempDir dir;
  constexpr int kChats = 40;
  Engine engine(dir, mock_env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  std::vector<std::string> commands;
  for (int i = 0; i < kChats; ++i) {
    const std::string chat = "chat-" + std::to_string(i);
    // In the folder the runs name: a run with other settings would restart the message's turn.
    tests::create_chat_in(engine, chat, dir.path());
    auto message = std::async(std::launch::async, [&, chat, i] {
      return engine.call("QueueMessage",
                         util::json_compact(json::object{
                             {"chatId", chat}, {"text", "message " + std::to_string(i)}}));
    });
    commands.push_back(tests::queue_command(
        engine, chat, run_command(dir, "m-" + std::to_string(i), "command " + std::to_string(i))));
    ASSERT_TRUE(message.get());
  }
  for (int i = 0; i < kChats; ++i) {
    const std::string chat = "chat-" + std::to_string(i);
    auto row = tests::settled(engine, commands[i]);
    ASSERT_TRUE(row) << engine.process().child().err();
    EXPECT_EQ(row->status, std::optional<std::string>("applied"))
        << chat << ": " << row->resolution.value_or("");
    if (row->status != std::optional<std::string>("applied")) continue;
    // Each text stands once in the transcript and the chat's last turn answered in full: a
    // message that lands in the run's turn is delivered into it.
    const std::string message = "message " + std::to_string(i);
    const std::string run = "command " + std::to_string(i);
    EXPECT_TRUE(eventually(
        [&] {
          const auto transcript = engine.transcript(chat);
          return answer_of(transcript, message).entries == 1 &&
                 answer_of(transcript, run).entries == 1 && !transcript.empty() &&
                 transcript.back().at("role") == "assistant" &&
                 transcript.back().at("status") == "complete" && engine.queue_texts(chat).empty();
        },
        kLong))
        << chat << ": " << util::json_compact(engine.transcript(chat)).substr(0, 2000);
  }
}

TEST(Durability, StopRightBehindAMessageStopsItsTurn) {
  TempDir dir;
  Engine engine(dir, mock_env({{"ROVEDIZI_MOCK_START_DELAY_MS", "1500"}}));
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  engine.queue("chat-1", "hello");
  const std::string stop =
      tests::queue_command(engine, "chat-1", json::object{{"kind", "interrupt"}});
  ASSERT_TRUE(tests::settled(engine, stop));
  // Either the message still waits in the queue, or its turn ended: journaled as done.
  auto turn_over = [&] {
    for (const auto& line : tests::journal(engine.process().data_dir(), "chat-1")) {
      if (line.at("event").at("type") == "done") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(
      [&] {
        return engine.session_status("chat-1") != "working" &&
               (turn_over() || engine.queue_texts("chat-1") == std::vector<std::string>{"hello"});
      },
      kLong));
  EXPECT_EQ(answer_of(engine.transcript("chat-1"), "hello").complete, 0u);
  const auto ends = turn_ends(engine, "chat-1");
  EXPECT_EQ(std::count(ends.begin(), ends.end(), "completed"), 0);
}

// Watches the chat's transcript from its own connection and kills the engine (SIGKILL from
// outside) at the first item whose text holds `needle`. False when no item held it.
// `watching` is told once the watch has its first item (or could not start).
asio::awaitable<bool> kill_when_shown(std::uint16_t port, std::string token, std::string chat,
                                      std::string needle, pid_t pid, std::promise<void>* watching) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) {
    watching->set_value();
    co_return false;
  }
  bool shown = false;
  bool told = false;
  {
    // Named before the co_await: g++ 12 mishandles temporaries of a co_await expression.
    const std::string method = "WatchDocMessages";
    const json::value params = json::object{{"chatId", chat}};
    auto stream = co_await (*client)->start_call(method, params);
    while (stream && !shown) {
      auto item = co_await stream->next();
      if (!told) {
        watching->set_value();
        told = true;
      }
      if (!item) break;
      if (util::json_compact(*item).find(needle) != std::string::npos) {
        ::kill(pid, SIGKILL);
        shown = true;
      }
    }
  }
  if (!told) watching->set_value();
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return shown;
}

// Kills `pid` (SIGKILL from outside) as the chat's turn marker lands in the journals `folder`:
// the turn is being handed to its agent. Returned once it has killed, or after `limit`.
bool kill_at_turn_marker(const fs::path& folder, const std::string& chat, pid_t pid,
                         std::promise<void>* watching, std::chrono::seconds limit) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  // The marker is written whole under a temporary name and renamed into place.
  const int watch = fd < 0 ? -1 : ::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO);
  watching->set_value();
  if (watch < 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const std::string name = chat + ".start";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  while (!killed && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && name == event->name) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return killed;
}

// A run command on an idle chat, the engine killed from outside as the run's user entry shows,
// or as its turn is handed to the agent: whatever the kill cut, the restart settles the command as
// carried out (never "rejected" with an invitation to send it again) and its prompt is answered
// once, by one turn.
TEST(Durability, ARunKilledAsItsUserEntryShowsIsSettledAsCarriedOut) {
  TempDir dir;
  for (int round = 0; round < 16; ++round) {
    const bool at_marker = round % 2 == 1;
    SCOPED_TRACE(
        "round " + std::to_string(round) +
        (at_marker ? ", killed as the turn is handed over" : ", killed as the user entry shows"));
    const std::string chat = "chat-" + std::to_string(round);
    const std::string message = "m-" + std::to_string(round);
    const std::string prompt = "hello " + std::to_string(round);
    std::string command;
    {
      Engine engine(dir, mock_env());
      ASSERT_TRUE(engine.listening()) << engine.process().child().err();
      engine.create_chat(chat);
      const pid_t pid = engine.process().child().pid();
      std::promise<void> watching;
      std::future<void> watched = watching.get_future();
      const fs::path journals = engine.process().data_dir() / "profiles" / "local" / "journals";
      const std::string entry = R"("id":")" + message + R"(")";
      std::future<bool> killed = std::async(std::launch::async, [&] {
        if (at_marker) return kill_at_turn_marker(journals, chat, pid, &watching, kLong);
        return tests::run(kill_when_shown(engine.process().port(), engine.process().token(), chat,
                                          entry, pid, &watching));
      });
      watched.wait();
      command = tests::queue_command(engine, chat, run_command(dir, message, prompt));
      ASSERT_TRUE(killed.get()) << engine.process().child().err();
      engine.process().child().wait();
    }
    Engine engine(dir, mock_env());
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    // Opened as the app opens it: its commands are looked at then.
    (void)engine.transcript(chat);
    auto row = tests::settled(engine, command);
    ASSERT_TRUE(row) << engine.process().child().err();
    EXPECT_EQ(row->status, std::optional<std::string>("applied"))
        << row->resolution.value_or("") << "\n"
        << engine.process().child().err();
    EXPECT_FALSE(engine.logged("command consumed but never resolved"));
    ASSERT_TRUE(answered_once(engine, chat, prompt)) << engine.process().child().err();
    ASSERT_TRUE(eventually(
        [&] {
          const std::string status = engine.session_status(chat);
          return status == "idle" || status.empty();
        },
        kLong));
    const auto answer = answer_of(engine.transcript(chat), prompt);
    EXPECT_EQ(answer.entries, 1u);
    EXPECT_EQ(answer.complete, 1u);
    const auto ends = turn_ends(engine, chat);
    EXPECT_LE(std::count(ends.begin(), ends.end(), "completed"), 1);
    EXPECT_TRUE(engine.stop());
  }
}

TEST(Durability, NewSpaceGetsItsGitIdentityFromTheSpacesLoop) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  const std::string git = "git -C '" + repo.string() + "' ";
  ASSERT_EQ(std::system((git + "init -q && " + git +
                         "remote add origin https://github.com/octo/widgets.git")
                            .c_str()),
            0);
  Engine engine(dir, mock_env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  const std::string create =
      util::json_compact(json::object{{"op", "createSpace"},
                                      {"spaceId", "s1"},
                                      {"deviceId", engine.process().device_id()},
                                      {"path", repo.string()}});
  ASSERT_EQ(util::json_compact(engine.value("Mutate", create)), R"({"ok":true})");
  std::string seen;
  ASSERT_TRUE(eventually(
      [&] {
        auto item = engine.first("WatchSpaces", "{}");
        if (!item) return false;
        seen = util::json_compact(*item);
        return seen.find(R"("gitDetected":true)") != std::string::npos &&
               seen.find("octo/widgets") != std::string::npos;
      },
      kLong))
      << seen;
}

// The upload calls' replies, compact.
std::string upload_chunk(Engine& engine, const std::string& id, const std::string& bytes) {
  return util::json_compact(engine.value(
      "UploadChunk",
      util::json_compact(json::object{{"uploadId", id}, {"data", util::base64_encode(bytes)}})));
}
json::value upload_commit(Engine& engine, const std::string& id, const std::string& name) {
  return engine.value("UploadCommit",
                      util::json_compact(json::object{{"uploadId", id}, {"fileName", name}}));
}

// A kill in the middle of an upload commit or chunk write leaves the writer's temporary file
// beside its target (up to a whole upload's size); the restart removes every such file, and
// keeps the committed upload and the chunks of one still under way, which can be committed.
TEST(Durability, TemporariesOfUploadWritesCutOffByAKillAreGoneAfterARestart) {
  TempDir dir;
  fs::path committed;
  const fs::path uploads = dir.path() / "data" / "profiles" / "local" / "uploads";
  {
    Engine engine(dir, mock_env());
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    ASSERT_EQ(upload_chunk(engine, "done-0001", "kept bytes"), R"({"ok":true})");
    auto reply = upload_commit(engine, "done-0001", "kept.txt");
    ASSERT_TRUE(reply.is_object()) << util::json_compact(reply);
    committed = std::string(reply.at("path").as_string());
    ASSERT_EQ(committed.parent_path(), fs::absolute(uploads));
    ASSERT_EQ(upload_chunk(engine, "open-0001", "staged"), R"({"ok":true})");
    engine.process().child().signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return !engine.process().child().running(); }, kLong));
  }
  // What writes cut off by the kill leave: a commit's file and owner record, a chunk's file.
  const std::vector<fs::path> cut_off = {
      uploads / ".open-000-big.bin.0123456789abcdef.tmp",
      uploads / ".owners" / ".open-000-big.bin.fedcba9876543210.tmp",
      uploads / "tmp" / "open-0001" / ".000001.b64.00112233445566ff.tmp"};
  for (const auto& path : cut_off) std::ofstream(path) << std::string(1 << 16, 'x');
  Engine engine(dir, mock_env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  for (const auto& path : cut_off) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(app::testing::read_file(committed), "kept bytes");
  ASSERT_EQ(upload_chunk(engine, "open-0001", " bytes"), R"({"ok":true})");
  auto reply = upload_commit(engine, "open-0001", "big.bin");
  ASSERT_TRUE(reply.is_object()) << util::json_compact(reply);
  EXPECT_EQ(app::testing::read_file(std::string(reply.at("path").as_string())), "staged bytes");
  EXPECT_EQ(app::testing::read_file(committed), "kept bytes");
}

// The name of the first temporary file (".<name>.<hex>.tmp") created in `folder` from now on,
// waited for up to `limit`; empty when none came.
class TemporaryWatch {
 public:
  explicit TemporaryWatch(const fs::path& folder)
      : fd_(::inotify_init1(IN_CLOEXEC)),
        watch_(fd_ < 0 ? -1 : ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE)) {}
  ~TemporaryWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  TemporaryWatch(const TemporaryWatch&) = delete;
  TemporaryWatch& operator=(const TemporaryWatch&) = delete;
  bool watching() const { return watch_ >= 0; }

  std::string next(std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; got > 0 && at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        if (name.starts_with('.') && name.ends_with(".tmp")) return name;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return {};
  }

 private:
  int fd_;
  int watch_;
};

// An upload commit killed from outside while its file is being written leaves the writer's
// temporary file; the restart removes it, and the upload, committed again, is whole.
TEST(Durability, AnUploadCommitKilledWhileItWritesLeavesNoTemporaryAfterARestart) {
  TempDir dir;
  const fs::path uploads = dir.path() / "data" / "profiles" / "local" / "uploads";
  std::string bytes;
  for (int i = 0; bytes.size() < (6u << 20); ++i) bytes += std::to_string(i) + ",";
  bytes.resize(6u << 20);
  fs::path cut_off;
  {
    Engine engine(dir, mock_env());
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    constexpr std::size_t kChunk = 3 << 16;  // whole base64 groups
    for (std::size_t at = 0; at < bytes.size(); at += kChunk)
      ASSERT_EQ(upload_chunk(engine, "big-0001", bytes.substr(at, kChunk)), R"({"ok":true})");
    TemporaryWatch watch(uploads);
    ASSERT_TRUE(watch.watching());
    std::thread commit([&] { (void)upload_commit(engine, "big-0001", "big.bin"); });
    const std::string temporary = watch.next(std::chrono::seconds(60));
    engine.process().child().signal(SIGKILL);
    commit.join();
    ASSERT_FALSE(temporary.empty()) << "the commit wrote no temporary file";
    ASSERT_TRUE(eventually([&] { return !engine.process().child().running(); }, kLong));
    cut_off = uploads / temporary;
    // Only a kill before the rename leaves it: the commit may have got further first.
    if (!fs::exists(cut_off)) GTEST_SKIP() << "the commit ended before the kill landed";
  }
  Engine engine(dir, mock_env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  EXPECT_FALSE(fs::exists(cut_off)) << cut_off;
  auto reply = upload_commit(engine, "big-0001", "big.bin");
  ASSERT_TRUE(reply.is_object()) << util::json_compact(reply);
  EXPECT_EQ(app::testing::read_file(std::string(reply.at("path").as_string())), bytes);
}

}  // namespace
}  // namespace durability_e2e
}  // namespace rovedizi
