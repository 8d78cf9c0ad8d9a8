// A chat runs whole turns of the mock agent in a real engine process, seen over the loopback
// WebSocket: the queue and transcript streams, the session rows and the run journal, and the
// same transcript and journal after a restart.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/testing/child.h"
#include "chat_doc/transcript_delta.h"
#include "rpc/client_ws.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/engine_process.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using app::testing::TempDir;
using tests::RunningEngine;

std::vector<std::string> event_types(const std::vector<json::object>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.emplace_back(l.at("event").at("type").as_string());
  return out;
}

const json::object* session_of(const json::value& item, std::string_view chat) {
  const json::array* list = item.if_array();
  if (!list && item.is_object()) {
    for (const auto& [key, value] : item.as_object()) {
      if (value.is_array()) list = &value.as_array();
    }
  }
  if (!list) return nullptr;
  for (const auto& row : *list) {
    if (row.is_object() && row.as_object().contains("chatId") &&
        row.at("chatId") == json::value(chat))
      return &row.as_object();
  }
  return nullptr;
}

// A viewer of the transcript stream: keeps its own copy by applying every frame, as the
// application does.
struct TranscriptViewer {
  std::vector<chat_doc::SessionMessageEntry> local;
  std::size_t deltas = 0;
  std::string failure;  // a frame that did not read or did not fit
};

asio::awaitable<void> follow_transcript(rpc::client::ClientStream stream,
                                        std::shared_ptr<TranscriptViewer> viewer) {
  while (auto item = co_await stream.next()) {
    auto message = chat_doc::transcript_delta::read_frame(*item);
    if (!message) {
      viewer->failure = "unreadable frame: " + util::json_compact(*item);
      co_return;
    }
    if (std::holds_alternative<chat_doc::TranscriptFrame::Delta>(message->frame.value))
      ++viewer->deltas;
    auto applied = chat_doc::transcript_delta::apply_frame(viewer->local, message->frame);
    if (!applied) {
      viewer->failure = "frame did not fit: " + applied.error().reason;
      co_return;
    }
  }
}

struct TurnSeen {
  std::string create;
  std::string first_queue;
  std::string first_transcript;
  std::string queued_first, queued_second;
  bool second_in_queue = false;
  std::vector<std::string> statuses;
  std::string outcome;
  std::string last_completed;
  std::optional<json::value> reset_after;
  // The viewer's copy once it matched the fresh stream's transcript (or when waiting ended).
  std::string viewer_copy;
  std::size_t viewer_deltas = 0;
  std::string viewer_failure;
  std::string error;
};

// Creates the chat, opens the three streams, queues two messages and follows the turns.
asio::awaitable<TurnSeen> drive_turns(std::uint16_t port, std::string token,
                                      std::filesystem::path data_dir, std::string device_id) {
  TurnSeen seen;
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) {
    seen.error = "connect: " + client.error().display();
    co_return seen;
  }
  auto& c = **client;
  auto created = co_await c.call_remote(
      "Mutate", json::parse(R"({"op":"createChat","chatId":"chat-1","deviceId":")" + device_id +
                            R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"));
  seen.create = tests::reply_text(created);
  auto params = json::parse(R"({"chatId":"chat-1"})");
  auto queue = co_await c.start_call("WatchQueue", params);
  auto docs = co_await c.start_call("WatchDocMessages", params);
  auto sessions = co_await c.start_call("WatchSessions", json::object{});
  if (!queue || !docs || !sessions) {
    seen.error = "stream open failed";
    co_return seen;
  }
  if (auto first = co_await queue->next()) seen.first_queue = util::json_compact(*first);
  auto viewer = std::make_shared<TranscriptViewer>();
  if (auto first = co_await docs->next()) {
    seen.first_transcript = util::json_compact(*first);
    if (auto message = chat_doc::transcript_delta::read_frame(*first))
      (void)chat_doc::transcript_delta::apply_frame(viewer->local, message->frame);
  }
  connection.spawn(follow_transcript(std::move(*docs), viewer), "transcript viewer");
  seen.queued_first = tests::reply_text(
      co_await c.call_remote("QueueMessage", json::parse(R"({"chatId":"chat-1","text":"hello"})")));
  // Follow the session rows until the chat worked; queue the second message while it
  // works.
  bool idle_after_two = false;
  while (!idle_after_two) {
    auto item = co_await sessions->next();
    if (!item) break;
    const json::object* row = session_of(*item, "chat-1");
    if (!row) continue;
    std::string status(row->at("status").as_string());
    if (seen.statuses.empty() || seen.statuses.back() != status) seen.statuses.push_back(status);
    if (status == "working" && seen.queued_second.empty()) {
      seen.queued_second = tests::reply_text(co_await c.call_remote(
          "QueueMessage", json::parse(R"({"chatId":"chat-1","text":"second"})")));
    }
    // Both turns are journaled (8 lines each) and the chat is idle again.
    if (status == "idle" && !seen.queued_second.empty() &&
        tests::journal(data_dir, "chat-1").size() >= 16) {
      if (const auto* outcome = row->if_contains("lastTurnOutcome");
          outcome && outcome->is_object())
        seen.outcome = std::string(outcome->at("status").as_string());
      if (const auto* last = row->if_contains("lastCompletedTurn"); last && last->is_string())
        seen.last_completed = std::string(last->as_string());
      idle_after_two = true;
    }
  }
  // The queue stream showed the second message while the first turn ran.
  for (int i = 0; i < 50 && !seen.second_in_queue; ++i) {
    auto item = co_await queue->next();
    if (!item) break;
    seen.second_in_queue = util::json_compact(*item).find("second") != std::string::npos;
  }
  // A fresh transcript stream starts with the whole transcript.
  auto fresh = co_await c.start_call("WatchDocMessages", params);
  if (fresh) {
    if (auto first = co_await fresh->next()) seen.reset_after = *first;
  }
  // The viewer that followed the turns through delta frames holds the same transcript.
  if (seen.reset_after) {
    const std::string want = util::json_compact(seen.reset_after->at("reset"));
    auto copy = [&] {
      chat_doc::TranscriptFrame whole{chat_doc::TranscriptFrame::Reset{viewer->local}};
      auto written = chat_doc::transcript_delta::write_frame(whole, std::nullopt, std::nullopt);
      return util::json_compact(written.at("reset"));
    };
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && viewer->failure.empty() && copy() != want; ++i) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
    seen.viewer_copy = copy();
  }
  seen.viewer_deltas = viewer->deltas;
  seen.viewer_failure = viewer->failure;
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return seen;
}

asio::awaitable<std::optional<json::value>> transcript_now(std::uint16_t port, std::string token) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return std::nullopt;
  std::optional<json::value> out;
  auto stream =
      co_await (*client)->start_call("WatchDocMessages", json::parse(R"({"chatId":"chat-1"})"));
  if (stream) out = co_await stream->next();
  auto stop = co_await (*client)->call_remote("StopEngine", nullptr);
  (void)stop;
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return out;
}

TEST(ChatTurn, QueuedMessagesRunAsMockTurnsAndSurviveARestart) {
  TempDir dir;
  std::vector<json::object> lines;
  json::value transcript;
  {
    RunningEngine engine(dir, {{"ROVEDIZI_MOCK_DELAY_MS", "40"}});
    ASSERT_TRUE(engine.listening()) << engine.child().err();
    TurnSeen seen = tests::run(
        drive_turns(engine.port(), engine.token(), engine.data_dir(), engine.device_id()),
        std::chrono::seconds(90));
    ASSERT_TRUE(seen.error.empty()) << seen.error;
    EXPECT_EQ(seen.create, R"({"ok":true})");
    EXPECT_EQ(seen.first_queue, R"({"items":[]})");
    EXPECT_EQ(seen.first_transcript,
              R"({"reset":[],"contextUsage":null,"replayBaseline":{"entries":{}}})");
    EXPECT_NE(seen.queued_first.find(R"("id")"), std::string::npos) << seen.queued_first;
    EXPECT_NE(seen.queued_second.find(R"("id")"), std::string::npos) << seen.queued_second;
    EXPECT_TRUE(seen.second_in_queue);
    ASSERT_GE(seen.statuses.size(), 2u);
    EXPECT_EQ(seen.statuses.front(), "working");
    EXPECT_EQ(seen.statuses.back(), "idle");
    EXPECT_EQ(seen.outcome, "completed");
    ASSERT_TRUE(seen.reset_after.has_value());
    const json::array& entries = seen.reset_after->at("reset").as_array();
    ASSERT_EQ(entries.size(), 4u) << util::json_compact(*seen.reset_after);
    EXPECT_EQ(util::json_compact(entries[0].at("parts")),
              R"([{"kind":"text","id":"t0","text":"hello"}])");
    const json::object& assistant = entries[1].as_object();
    EXPECT_EQ(assistant.at("role"), "assistant");
    EXPECT_EQ(assistant.at("status"), "complete");
    std::vector<std::string> kinds, ids;
    for (const auto& p : assistant.at("parts").as_array()) {
      kinds.emplace_back(p.at("kind").as_string());
      ids.emplace_back(p.at("id").as_string());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"text", "tool", "tool", "text"}));
    EXPECT_EQ(ids[1], "mock-tool-1");
    EXPECT_EQ(ids[2], "mock-tool-2");
    EXPECT_EQ(seen.last_completed, std::string(entries[3].at("id").as_string()));
    // Followed through delta frames over the socket, the transcript comes out the same.
    EXPECT_TRUE(seen.viewer_failure.empty()) << seen.viewer_failure;
    EXPECT_GT(seen.viewer_deltas, 0u);
    EXPECT_EQ(seen.viewer_copy, util::json_compact(seen.reset_after->at("reset")));

    lines = tests::journal(engine.data_dir(), "chat-1");
    const std::vector<std::string> one_turn{"textDelta", "textDelta",  "toolCall",  "toolResult",
                                            "toolCall",  "toolResult", "textDelta", "done"};
    std::vector<std::string> two_turns = one_turn;
    two_turns.insert(two_turns.end(), one_turn.begin(), one_turn.end());
    EXPECT_EQ(event_types(lines), two_turns);
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].at("seq").to_number<std::uint64_t>(), i + 1);
    EXPECT_EQ(lines[7].at("event").at("status"), "completed");

    auto now = tests::run(transcript_now(engine.port(), engine.token()));
    ASSERT_TRUE(now);
    transcript = now->at("reset");
    EXPECT_EQ(engine.child().wait_exit(std::chrono::seconds(30)), 0);
  }
  RunningEngine again(dir, {{"ROVEDIZI_MOCK_DELAY_MS", "40"}});
  ASSERT_TRUE(again.listening()) << again.child().err();
  auto after = tests::run(transcript_now(again.port(), again.token()));
  ASSERT_TRUE(after);
  EXPECT_EQ(util::json_compact(after->at("reset")), util::json_compact(transcript));
  EXPECT_EQ(tests::journal(again.data_dir(), "chat-1").size(), lines.size());
  EXPECT_EQ(again.child().wait_exit(std::chrono::seconds(30)), 0);
}

// A chat of 200 entries (100 mock turns) opened tail-first over the socket: the first frame
// holds only its newest 128 parts and says the history is pending, the second the whole
// transcript, and a viewer that applies both holds what a plain read gives.
TEST(ChatTurn, OpeningTailSendsTheEndOfALongChatFirst) {
  TempDir dir;
  tests::Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-long");
  for (int i = 0; i < 100; ++i) engine.queue("chat-long", "turn " + std::to_string(i));
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        auto entries = engine.transcript("chat-long");
        return entries.size() == 200 && entries.back().at("status") == "complete" &&
               engine.queue_texts("chat-long").empty();
      },
      std::chrono::seconds(240)))
      << engine.transcript("chat-long").size() << " entries";

  auto fresh = engine.first("WatchDocMessages", R"({"chatId":"chat-long"})");
  ASSERT_TRUE(fresh);
  auto whole = chat_doc::transcript_delta::read_frame(*fresh);
  ASSERT_TRUE(whole);
  const auto& all = std::get<chat_doc::TranscriptFrame::Reset>(whole->frame.value).entries;
  ASSERT_EQ(all.size(), 200u);

  auto frames = engine.items("WatchDocMessages", R"({"chatId":"chat-long","openingTail":true})", 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].at("historyPending"), json::value(true));
  EXPECT_FALSE(frames[1].as_object().contains("historyPending"));
  EXPECT_EQ(util::json_compact(frames[1]), util::json_compact(*fresh));
  auto tail = chat_doc::transcript_delta::read_frame(frames[0]);
  ASSERT_TRUE(tail);
  const auto& newest = std::get<chat_doc::TranscriptFrame::Reset>(tail->frame.value).entries;
  std::size_t parts = 0;
  for (const auto& entry : newest) parts += entry.parts.size();
  EXPECT_EQ(parts, 128u);
  ASSERT_LT(newest.size(), all.size());
  EXPECT_EQ(newest.back(), all.back());
  EXPECT_EQ(newest[1].id, all[all.size() - newest.size() + 1].id);

  std::vector<chat_doc::SessionMessageEntry> viewer;
  for (const auto& frame : frames) {
    auto read = chat_doc::transcript_delta::read_frame(frame);
    ASSERT_TRUE(read);
    ASSERT_TRUE(chat_doc::transcript_delta::apply_frame(viewer, read->frame));
  }
  EXPECT_EQ(viewer, all);
}

// A scratch chat's folder is stored as "~/.rovedizi/scratch/<name>", a form for display: the
// chat works in the data folder's scratch folder, and the form is never read against the
// engine's own working folder, even where that holds a "~" folder of the very name (here a
// checkout whose branch a look at it would record on the chat).
TEST(ChatTurn, AScratchChatWorksInTheDataFoldersScratchFolderWhereverTheEngineRuns) {
  TempDir dir;
  const fs::path working = dir.path() / "work";
  const fs::path decoys = working / "~" / ".rovedizi" / "scratch";
  fs::create_directories(decoys);
  std::ofstream(decoys / "marker") << "untouched";
  tests::Engine engine(dir, {}, working);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("decoy");
  auto chat_row = [&]() -> json::object {
    auto chats = engine.first("WatchChats", "null");
    if (!chats || !chats->is_array()) return {};
    for (const auto& row : chats->as_array()) {
      if (row.is_object() && row.at("id") == "decoy") return row.as_object();
    }
    return {};
  };
  const json::object created = chat_row();
  ASSERT_TRUE(created.contains("cwd")) << json::serialize(created);
  const std::string stored(created.at("cwd").as_string());
  const std::string prefix = "~/.rovedizi/scratch/";
  ASSERT_TRUE(stored.starts_with(prefix)) << stored;
  const std::string name = stored.substr(prefix.size());
  const fs::path decoy = decoys / name;
  ASSERT_EQ(std::system(("mkdir -p '" + decoy.string() + "' && cd '" + decoy.string() +
                         "' && git init -q -b decoy && echo one > a.txt && git add a.txt && git "
                         "-c user.email=a@b -c user.name=a commit -q -m one")
                            .c_str()),
            0);

  engine.queue("decoy", "hello");
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        auto entries = engine.transcript("decoy");
        return entries.size() == 2 && entries.back().at("status") == "complete";
      },
      tests::kLong))
      << util::json_compact(engine.transcript("decoy"));

  EXPECT_TRUE(fs::is_directory(engine.process().data_dir() / "scratch" / name));
  const json::object after = chat_row();
  EXPECT_EQ(after.at("cwd"), json::value(stored));
  EXPECT_TRUE(after.at("branch").is_null()) << json::serialize(after);
  EXPECT_TRUE(after.at("checkoutId").is_null()) << json::serialize(after);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(decoys)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"marker", name}));
  EXPECT_EQ(app::testing::read_file(decoys / "marker"), "untouched");
  std::set<std::string> in_decoy;
  for (const auto& entry : fs::directory_iterator(decoy)) in_decoy.insert(entry.path().filename());
  EXPECT_EQ(in_decoy, (std::set<std::string>{".git", "a.txt"}));
}

}  // namespace
}  // namespace rovedizi
