// Runs cut off by the engine's end, seen from outside a real engine process over the loopback
// WebSocket and in the files it leaves: a kill or a StopEngine during a mock turn, the restart
// that closes the cut-off run with a note and resumes it, the cap of three resumes in a row, a
// run the user stopped, start failures that are retried, and a stop with many busy chats.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/testing/child.h"
#include "rpc/client_ws.h"
#include "tests/testing/engine_process.h"
#include "tests/testing/journal_files.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using app::testing::eventually;
using app::testing::TempDir;
using tests::journal;
using tests::RunningEngine;

constexpr std::string_view kResuming = "Run interrupted by engine restart — resuming";
constexpr std::string_view kExhausted =
    "Run interrupted by engine restart — not resumed automatically after 3 tries in a row; send "
    "a message to continue";
constexpr std::string_view kShutdownCutOff = "Run interrupted by engine shutdown";
using tests::kLong;

using Env = std::map<std::string, std::optional<std::string>>;
// Mock turns of eight events 300 ms apart: long enough to be cut off mid-turn.
Env slow_mock(Env extra = {}) {
  extra["ROVEDIZI_MOCK_DELAY_MS"] = "300";
  return extra;
}

struct Call {
  std::string method;
  json::value params;
};

// Makes each call in turn over one connection; the replies as compact JSON or "error: ...".
asio::awaitable<std::vector<std::string>> call_all(std::uint16_t port, std::string token,
                                                   std::vector<Call> calls) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  std::vector<std::string> replies;
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return std::vector<std::string>{"connect: " + client.error().display()};
  for (auto& call : calls) {
    auto op = (*client)->call_remote(std::move(call.method), std::move(call.params));
    auto reply = co_await std::move(op);
    replies.push_back(tests::reply_text(reply));
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return replies;
}

// The first item of a fresh stream of `method`, or none.
asio::awaitable<std::optional<json::value>> first_item(std::uint16_t port, std::string token,
                                                       std::string method, json::value params) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  std::optional<json::value> out;
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return out;
  auto op = (*client)->start_call(method, params);
  auto stream = co_await std::move(op);
  if (stream) {
    if (auto first = co_await stream->next()) out = std::move(*first);
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return out;
}

// The chat's transcript entries, as the first item of a fresh transcript stream.
json::array transcript_of(RunningEngine& engine, const std::string& chat) {
  auto first = tests::run(first_item(engine.port(), engine.token(), "WatchDocMessages",
                                     json::object{{"chatId", chat}}));
  if (first && first->is_object()) {
    if (const auto* reset = first->as_object().if_contains("reset"); reset && reset->is_array())
      return reset->as_array();
  }
  return {};
}

// The texts of the chat's queued messages, in queue order.
std::vector<std::string> queue_of(RunningEngine& engine, const std::string& chat) {
  auto first = tests::run(
      first_item(engine.port(), engine.token(), "WatchQueue", json::object{{"chatId", chat}}));
  std::vector<std::string> out;
  if (!first || !first->is_object()) return {"no queue item"};
  for (const auto& m : first->at("items").as_array()) out.emplace_back(m.at("text").as_string());
  return out;
}

std::vector<std::string> send(RunningEngine& engine, std::vector<Call> calls) {
  return tests::run(call_all(engine.port(), engine.token(), std::move(calls)));
}

Call create_chat(const std::string& chat, const std::string& device_id) {
  return {"Mutate",
          json::parse(R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device_id +
                      R"(","config":{"harness":"mock","sandbox":"workspace-write"}})")};
}
Call queue(const std::string& chat, const std::string& text) {
  return {"QueueMessage", json::object{{"chatId", chat}, {"text", text}}};
}

const json::object& event_of(const json::object& line) {
  return line.at("event").as_object();
}
bool is_done(const json::object& line) {
  return event_of(line).at("type") == "done";
}
std::string text_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The done lines of the journal, as (status, error).
std::vector<std::pair<std::string, std::string>> dones(const std::vector<json::object>& lines) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : lines) {
    if (is_done(l))
      out.emplace_back(text_field(event_of(l), "status"), text_field(event_of(l), "error"));
  }
  return out;
}

// Lines after the newest done line.
std::size_t lines_after_last_done(const std::vector<json::object>& lines) {
  std::size_t n = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && !is_done(*it); ++it) ++n;
  return n;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits until the journal holds `closed_turns` done lines and the running turn has journaled two
// events after them, and the chat's document was stored after that, so the transcript on disk
// shows the turn's streaming entry. The count keeps a turn the previous engine left open from
// passing for one that runs now.
bool turn_under_way(RunningEngine& engine, const std::string& chat, std::size_t closed_turns = 0) {
  auto running = [&] {
    auto lines = journal(engine.data_dir(), chat);
    return dones(lines).size() >= closed_turns && lines_after_last_done(lines) >= 2;
  };
  if (!eventually(running, kLong)) return false;
  const std::int64_t seen = wall_ms();
  return eventually(
      [&] {
        auto saved = tests::snapshot_saved_at(engine.data_dir(), chat);
        return saved && *saved > seen;
      },
      kLong);
}

void kill_engine(RunningEngine& engine) {
  engine.child().signal(SIGKILL);
  engine.child().wait();
}

bool last_done_is(RunningEngine& engine, const std::string& chat, std::string_view status,
                  std::size_t at_least) {
  auto d = dones(journal(engine.data_dir(), chat));
  return d.size() >= at_least && d.back().first == status;
}

// The assistant entry that carries the recovery note, and the note's message.
std::optional<std::pair<std::string, std::string>> recovery_note(const json::array& entries) {
  for (const auto& e : entries) {
    const auto& entry = e.as_object();
    if (entry.at("role") != "assistant") continue;
    const std::string id(entry.at("id").as_string());
    for (const auto& p : entry.at("parts").as_array()) {
      const auto& part = p.as_object();
      if (part.at("kind") == "error" && text_field(part, "id") == id + "-recovery")
        return std::make_pair(text_field(entry, "status"), text_field(part, "message"));
    }
  }
  return std::nullopt;
}

std::size_t user_entries_with(const json::array& entries, std::string_view text) {
  std::size_t n = 0;
  for (const auto& e : entries) {
    const auto& entry = e.as_object();
    if (entry.at("role") != "user") continue;
    for (const auto& p : entry.at("parts").as_array()) {
      if (text_field(p.as_object(), "text") == text) ++n;
    }
  }
  return n;
}

bool stop_engine(RunningEngine& engine) {
  auto replies = send(engine, {{"StopEngine", nullptr}});
  EXPECT_EQ(replies, std::vector<std::string>{R"({"ok":true})"});
  return engine.child().wait_exit(std::chrono::seconds(30)) == 0;
}

TEST(InterruptedRuns, KilledTurnIsClosedWithANoteAndResumedToTheEnd) {
  TempDir dir;
  {
    RunningEngine engine(dir, slow_mock());
    ASSERT_TRUE(engine.listening()) << engine.child().err();
    auto replies =
        send(engine, {create_chat("chat-1", engine.device_id()), queue("chat-1", "hello")});
    ASSERT_EQ(replies.front(), R"({"ok":true})");
    ASSERT_TRUE(turn_under_way(engine, "chat-1"));
    kill_engine(engine);
  }
  RunningEngine again(dir, slow_mock());
  ASSERT_TRUE(again.listening()) << again.child().err();
  // The crash's run is closed in the journal with the resume note...
  ASSERT_TRUE(eventually(
      [&] {
        auto d = dones(journal(again.data_dir(), "chat-1"));
        return !d.empty() &&
               d.front() == std::make_pair(std::string("interrupted"), std::string(kResuming));
      },
      kLong))
      << again.child().err();
  // ... the resumed run is counted in the ledger while it works ...
  std::optional<std::string> ledger;
  ASSERT_TRUE(eventually(
      [&] {
        ledger = tests::journal_side_file(again.data_dir(), "chat-1", ".resume");
        return ledger.has_value();
      },
      kLong));
  EXPECT_TRUE(ledger->starts_with("1 ")) << *ledger;
  EXPECT_FALSE(last_done_is(again, "chat-1", "completed", 2));
  EXPECT_GT(std::stoll(ledger->substr(2)), wall_ms() - 60'000) << *ledger;
  // ... and completes, which clears the ledger.
  ASSERT_TRUE(eventually([&] { return last_done_is(again, "chat-1", "completed", 2); }, kLong));
  EXPECT_TRUE(eventually(
      [&] { return !tests::journal_side_file(again.data_dir(), "chat-1", ".resume"); }, kLong));
  auto entries = transcript_of(again, "chat-1");
  auto note = recovery_note(entries);
  ASSERT_TRUE(note.has_value()) << json::serialize(entries);
  EXPECT_EQ(note->first, "aborted");
  EXPECT_EQ(note->second, kResuming);
  EXPECT_EQ(user_entries_with(entries, "hello"), 1u);
  EXPECT_EQ(text_field(entries.back().as_object(), "status"), "complete");
  EXPECT_TRUE(stop_engine(again));
}

// The files of a turn's diff: what changed in the chat's checkout since its last turn began.
std::vector<std::string> turn_diff_files(RunningEngine& engine, const std::string& chat,
                                         const std::string& cwd) {
  json::object params{{"cwd", cwd}, {"mode", "turn"}, {"chatId", chat}};
  auto replies = send(engine, {{"GetCheckoutDiff", params}});
  std::vector<std::string> files;
  if (replies.size() != 1 || replies.front().starts_with("error")) return {replies.front()};
  const json::value diff = json::parse(replies.front());
  for (const auto& file : diff.at("files").as_array())
    files.emplace_back(file.at("path").as_string());
  return files;
}

// A turn's diff survives the kill that cut the turn off: the resumed turn still diffs against
// the checkout as it was when the turn began.
TEST(InterruptedRuns, AResumedTurnsDiffStillShowsWhatTheTurnChangedBeforeTheKill) {
  TempDir dir;
  const std::string repo = (dir.path() / "repo").string();
  ASSERT_EQ(std::system(("mkdir -p " + repo + " && cd " + repo +
                         " && git init -q -b main && echo one > a.txt && git add a.txt && git -c "
                         "user.email=a@b -c user.name=a commit -q -m one")
                            .c_str()),
            0);
  Call create{
      "Mutate",
      json::object{{"op", "createChat"},
                   {"chatId", "chat-1"},
                   {"cwd", repo},
                   {"config", json::object{{"harness", "mock"}, {"sandbox", "workspace-write"}}}}};
  {
    RunningEngine engine(dir, slow_mock());
    ASSERT_TRUE(engine.listening()) << engine.child().err();
    create.params.as_object()["deviceId"] = engine.device_id();
    auto replies = send(engine, {create, queue("chat-1", "hello")});
    ASSERT_EQ(replies.front(), R"({"ok":true})");
    ASSERT_TRUE(turn_under_way(engine, "chat-1"));
    // What the turn changed, seen in its diff before the kill.
    std::ofstream(repo + "/b.txt") << "made during the turn\n";
    ASSERT_TRUE(eventually(
        [&] {
          return turn_diff_files(engine, "chat-1", repo) == std::vector<std::string>{"b.txt"};
        },
        kLong));
    kill_engine(engine);
  }
  RunningEngine again(dir, slow_mock());
  ASSERT_TRUE(again.listening()) << again.child().err();
  ASSERT_TRUE(eventually([&] { return last_done_is(again, "chat-1", "completed", 2); }, kLong))
      << again.child().err();
  EXPECT_EQ(turn_diff_files(again, "chat-1", repo), std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(stop_engine(again));
}

TEST(InterruptedRuns, StopEngineCutsTheTurnOffAndTheNextEngineResumesIt) {
  TempDir dir;
  {
    RunningEngine engine(dir, slow_mock());
    ASSERT_TRUE(engine.listening()) << engine.child().err();
    send(engine, {create_chat("chat-1", engine.device_id()), queue("chat-1", "hello")});
    ASSERT_TRUE(eventually(
        [&] { return lines_after_last_done(journal(engine.data_dir(), "chat-1")) >= 2; }, kLong));
    ASSERT_TRUE(stop_engine(engine)) << engine.child().err();
    auto lines = journal(engine.data_dir(), "chat-1");
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(is_done(lines.back()));
    EXPECT_EQ(text_field(event_of(lines.back()), "status"), "interrupted");
    EXPECT_EQ(text_field(event_of(lines.back()), "error"), kShutdownCutOff);
    EXPECT_TRUE(tests::journal_side_file(engine.data_dir(), "chat-1", ".shutdown"));
  }
  RunningEngine again(dir, slow_mock());
  ASSERT_TRUE(again.listening()) << again.child().err();
  ASSERT_TRUE(eventually([&] { return last_done_is(again, "chat-1", "completed", 2); }, kLong))
      << again.child().err();
  // The shutdown's own done line closed the run: recovery added none of its own.
  auto d = dones(journal(again.data_dir(), "chat-1"));
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], std::make_pair(std::string("interrupted"), std::string(kShutdownCutOff)));
  EXPECT_FALSE(tests::journal_side_file(again.data_dir(), "chat-1", ".shutdown"));
  auto entries = transcript_of(again, "chat-1");
  auto note = recovery_note(entries);
  ASSERT_TRUE(note.has_value()) << json::serialize(entries);
  EXPECT_EQ(note->second, kResuming);
  EXPECT_TRUE(stop_engine(again));
}

TEST(InterruptedRuns, AFourthInterruptionInARowIsNotResumedAndANewMessageStillRuns) {
  TempDir dir;
  // The first turn, then three resumes, each killed while it works. Each turn plays its body
  // forty times (about a minute and a half), so the kill always finds it still under way.
  for (int kill = 1; kill <= 4; ++kill) {
    RunningEngine engine(dir, slow_mock({{"ROVEDIZI_MOCK_REPEAT", "40"}}));
    ASSERT_TRUE(engine.listening()) << engine.child().err();
    if (kill == 1)
      send(engine, {create_chat("chat-1", engine.device_id()), queue("chat-1", "hello")});
    if (kill > 1) {
      // The restart closed the cut-off turn before it resumed it.
      ASSERT_TRUE(eventually(
          [&] {
            return engine.child().err().find("stale sessions recovered on boot recovered=1") !=
                   std::string::npos;
          },
          kLong))
          << "kill " << kill << "\n"
          << engine.child().err();
    }
    ASSERT_TRUE(turn_under_way(engine, "chat-1", static_cast<std::size_t>(kill - 1)))
        << "kill " << kill << "\n"
        << util::json_compact(
               json::value_from(tests::event_types(journal(engine.data_dir(), "chat-1"))))
        << "\n"
        << engine.child().err();
    if (kill > 1) {
      auto ledger = tests::journal_side_file(engine.data_dir(), "chat-1", ".resume");
      ASSERT_TRUE(ledger.has_value());
      EXPECT_TRUE(ledger->starts_with(std::to_string(kill - 1) + " ")) << *ledger;
    }
    kill_engine(engine);
  }
  // Nothing is resumed now, and the new message's turn is a plain short one.
  RunningEngine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  ASSERT_TRUE(eventually(
      [&] {
        auto d = dones(journal(engine.data_dir(), "chat-1"));
        return d.size() == 4 && d.back().second == kExhausted;
      },
      kLong))
      << engine.child().err();
  ASSERT_TRUE(eventually(
      [&] {
        return engine.child().err().find("stale sessions recovered on boot recovered=1") !=
               std::string::npos;
      },
      kLong));
  // Nothing was resumed: the journal still ends with the recovery's line.
  auto lines = journal(engine.data_dir(), "chat-1");
  ASSERT_TRUE(is_done(lines.back()));
  EXPECT_EQ(engine.child().err().find("auto-resumed interrupted run"), std::string::npos);
  auto entries = transcript_of(engine, "chat-1");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(text_field(entries.back().as_object(), "status"), "aborted");
  // A new message runs as a fresh turn and clears the ledger.
  send(engine, {queue("chat-1", "carry on")});
  ASSERT_TRUE(eventually([&] { return last_done_is(engine, "chat-1", "completed", 5); }, kLong));
  EXPECT_FALSE(tests::journal_side_file(engine.data_dir(), "chat-1", ".resume"));
  EXPECT_TRUE(stop_engine(engine));
}

TEST(InterruptedRuns, ATurnWaitingForAnAnswerIsCutOffDeniedAndLeftForTheUser) {
  TempDir dir;
  const Env env{{"ROVEDIZI_MOCK_QUESTION", "1"}, {"ROVEDIZI_MOCK_DELAY_MS", "50"}};
  {
    RunningEngine engine(dir, env);
    ASSERT_TRUE(engine.listening()) << engine.child().err();
    send(engine, {create_chat("chat-1", engine.device_id()), queue("chat-1", "hello")});
    ASSERT_TRUE(eventually(
        [&] {
          auto types = tests::event_types(journal(engine.data_dir(), "chat-1"));
          return std::find(types.begin(), types.end(), "inputRequested") != types.end();
        },
        kLong));
    ASSERT_TRUE(stop_engine(engine)) << engine.child().err();
    // The question was not answered: the turn ended as cut off by the shutdown.
    auto lines = journal(engine.data_dir(), "chat-1");
    auto types = tests::event_types(lines);
    EXPECT_EQ(std::find(types.begin(), types.end(), "inputResolved"), types.end());
    EXPECT_EQ(text_field(event_of(lines.back()), "error"), kShutdownCutOff);
  }
  RunningEngine again(dir, env);
  ASSERT_TRUE(again.listening()) << again.child().err();
  ASSERT_TRUE(eventually(
      [&] {
        return again.child().err().find("stale sessions recovered on boot recovered=1") !=
               std::string::npos;
      },
      kLong))
      << again.child().err();
  auto entries = transcript_of(again, "chat-1");
  auto note = recovery_note(entries);
  ASSERT_TRUE(note.has_value()) << json::serialize(entries);
  EXPECT_EQ(note->second,
            "Run interrupted by engine restart while it waited for your answer — send a message "
            "to continue");
  EXPECT_EQ(again.child().err().find("auto-resumed interrupted run"), std::string::npos);
  EXPECT_FALSE(tests::journal_side_file(again.data_dir(), "chat-1", ".resume"));
  EXPECT_TRUE(stop_engine(again));
}

TEST(InterruptedRuns, ARunTheUserStoppedIsNotResumedAfterACrash) {
  TempDir dir;
  std::size_t lines_before = 0;
  {
    RunningEngine engine(dir, slow_mock());
    ASSERT_TRUE(engine.listening()) << engine.child().err();
    send(engine, {create_chat("chat-1", engine.device_id()), queue("chat-1", "hello")});
    ASSERT_TRUE(turn_under_way(engine, "chat-1"));
    // The turn's end stores the document before its done line, so the store that shows the stop
    // may come before the done line is seen: the clock starts before the stop is sent.
    const std::int64_t stopped = wall_ms();
    auto replies = send(
        engine,
        {{"QueueCommand", json::parse(R"({"chatId":"chat-1","command":{"kind":"interrupt"}})")}});
    ASSERT_NE(replies.front().find("commandId"), std::string::npos) << replies.front();
    ASSERT_TRUE(
        eventually([&] { return last_done_is(engine, "chat-1", "interrupted", 1); }, kLong));
    // The stop is stored before the crash.
    ASSERT_TRUE(eventually(
        [&] {
          auto saved = tests::snapshot_saved_at(engine.data_dir(), "chat-1");
          return saved && *saved > stopped;
        },
        kLong));
    lines_before = journal(engine.data_dir(), "chat-1").size();
    kill_engine(engine);
  }
  RunningEngine again(dir, slow_mock());
  ASSERT_TRUE(again.listening()) << again.child().err();
  // The recovery settles no chat, and says nothing about it.
  ASSERT_TRUE(eventually(
      [&] { return again.child().err().find("engine core assembled") != std::string::npos; },
      kLong))
      << again.child().err();
  EXPECT_EQ(again.child().err().find("stale sessions recovered on boot"), std::string::npos);
  EXPECT_EQ(journal(again.data_dir(), "chat-1").size(), lines_before);
  EXPECT_FALSE(tests::journal_side_file(again.data_dir(), "chat-1", ".resume"));
  EXPECT_TRUE(stop_engine(again));
  EXPECT_EQ(journal(again.data_dir(), "chat-1").size(), lines_before);
}

TEST(InterruptedRuns, TransientStartFailuresAreRetriedThreeTimesThenReported) {
  TempDir dir;
  // Six failed starts: the first turn fails four times (three retries, then reported); the
  // next turn fails twice and then runs.
  RunningEngine engine(dir, Env{{"ROVEDIZI_MOCK_START_FAILURES", "6"}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  send(engine, {create_chat("chat-1", engine.device_id()), queue("chat-1", "hello")});
  ASSERT_TRUE(eventually([&] { return last_done_is(engine, "chat-1", "errored", 1); }, kLong))
      << engine.child().err();
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    const std::string err = engine.child().err();
    for (auto at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("retrying (transient)"), 3u);
  for (std::string_view delay : {"delay_ms=250", "delay_ms=1000", "delay_ms=3000"})
    EXPECT_NE(engine.child().err().find(delay), std::string::npos) << delay;
  auto lines = journal(engine.data_dir(), "chat-1");
  EXPECT_EQ(tests::event_types(lines), (std::vector<std::string>{"error", "done"}));
  auto entries = transcript_of(engine, "chat-1");
  EXPECT_NE(json::serialize(entries).find("Text file busy"), std::string::npos)
      << json::serialize(entries);

  send(engine, {queue("chat-1", "again")});
  ASSERT_TRUE(eventually([&] { return last_done_is(engine, "chat-1", "completed", 2); }, kLong))
      << engine.child().err();
  EXPECT_EQ(count("retrying (transient)"), 5u);
  EXPECT_TRUE(stop_engine(engine));
}

// Killed right after a failed start's done line, the restart still shows the failure in the
// chat: the error is stored before the journal closes the turn, and the turn is not run again.
TEST(InterruptedRuns, AStartFailureKilledAfterItsDoneLineStillShowsItsError) {
  TempDir dir;
  {
    RunningEngine engine(dir, Env{{"ROVEDIZI_MOCK_START_FAILURES", "4"},
                                  {"ROVEDIZI_TEST_KILL_AT", "after-start-failure-line"}});
    ASSERT_TRUE(engine.listening()) << engine.child().err();
    send(engine, {create_chat("chat-1", engine.device_id()), queue("chat-1", "hello")});
    ASSERT_TRUE(eventually([&] { return !engine.child().running(); }, kLong))
        << engine.child().err();
    ASSERT_NE(engine.child().err().find("test kill point reached point=after-start-failure-line"),
              std::string::npos)
        << engine.child().err();
  }
  RunningEngine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  auto entries = transcript_of(engine, "chat-1");
  EXPECT_NE(json::serialize(entries).find("Text file busy"), std::string::npos)
      << json::serialize(entries);
  EXPECT_EQ(tests::event_types(journal(engine.data_dir(), "chat-1")),
            (std::vector<std::string>{"error", "done"}));
  EXPECT_TRUE(stop_engine(engine));
  EXPECT_EQ(engine.child().err().find("retrying (transient)"), std::string::npos);
}

TEST(InterruptedRuns, StopEngineWithSixteenBusyChatsExitsPromptlyAndLosesNothing) {
  TempDir dir;
  constexpr int kChats = 16;
  auto chat = [](int i) { return "busy-" + std::to_string(i); };
  std::vector<std::string> second_ids;
  {
    RunningEngine engine(dir, Env{{"ROVEDIZI_MOCK_DELAY_MS", "800"}});
    ASSERT_TRUE(engine.listening()) << engine.child().err();
    std::vector<Call> calls;
    for (int i = 0; i < kChats; ++i) {
      calls.push_back(create_chat(chat(i), engine.device_id()));
      calls.push_back(queue(chat(i), "hello"));
    }
    send(engine, calls);
    for (int i = 0; i < kChats; ++i) {
      ASSERT_TRUE(eventually(
          [&] { return lines_after_last_done(journal(engine.data_dir(), chat(i))) >= 1; }, kLong))
          << chat(i);
    }
    calls.clear();
    for (int i = 0; i < kChats; ++i) calls.push_back(queue(chat(i), "second"));
    for (const auto& reply : send(engine, calls)) {
      auto parsed = json::parse(reply);
      ASSERT_TRUE(parsed.is_object() && parsed.as_object().contains("id")) << reply;
      second_ids.emplace_back(parsed.at("id").as_string());
    }
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_engine(engine)) << engine.child().err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    for (int i = 0; i < kChats; ++i) {
      auto lines = journal(engine.data_dir(), chat(i));
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(text_field(event_of(lines.back()), "error"), kShutdownCutOff) << chat(i);
    }
  }
  // Every cut-off turn resumes to its end, and every queued message is still queued: a queue
  // found waiting after a restart waits for an explicit send, even once the resumed turn is over.
  RunningEngine again(dir, Env{{"ROVEDIZI_MOCK_DELAY_MS", "20"}});
  ASSERT_TRUE(again.listening()) << again.child().err();
  for (int i = 0; i < kChats; ++i) {
    ASSERT_TRUE(eventually([&] { return last_done_is(again, chat(i), "completed", 2); }, kLong))
        << chat(i) << "\n"
        << again.child().err();
  }
  for (int i = 0; i < kChats; ++i) {
    auto entries = transcript_of(again, chat(i));
    EXPECT_EQ(user_entries_with(entries, "hello"), 1u) << chat(i);
    EXPECT_EQ(user_entries_with(entries, "second"), 0u) << chat(i);
    auto note = recovery_note(entries);
    ASSERT_TRUE(note.has_value()) << chat(i);
    EXPECT_EQ(note->second, kResuming);
    EXPECT_EQ(queue_of(again, chat(i)), std::vector<std::string>{"second"}) << chat(i);
    EXPECT_EQ(dones(journal(again.data_dir(), chat(i))).size(), 2u) << chat(i);
  }
  // An explicit send runs each kept message once.
  std::vector<Call> sends;
  for (int i = 0; i < kChats; ++i) {
    sends.push_back(
        {"SendQueuedMessageNow", json::object{{"chatId", chat(i)}, {"id", second_ids.at(i)}}});
  }
  for (const auto& reply : send(again, sends)) EXPECT_EQ(reply, R"({"sent":true})");
  for (int i = 0; i < kChats; ++i) {
    ASSERT_TRUE(eventually([&] { return last_done_is(again, chat(i), "completed", 3); }, kLong))
        << chat(i) << "\n"
        << again.child().err();
    auto entries = transcript_of(again, chat(i));
    EXPECT_EQ(user_entries_with(entries, "hello"), 1u) << chat(i);
    EXPECT_EQ(user_entries_with(entries, "second"), 1u) << chat(i);
    EXPECT_TRUE(queue_of(again, chat(i)).empty()) << chat(i);
  }
  EXPECT_TRUE(stop_engine(again));
}

// Whether the chat's transcript holds `text` once as the user's, followed by one complete reply
// and nothing streaming.
bool answered_once(const json::array& entries, std::string_view text) {
  std::size_t complete = 0;
  for (const auto& e : entries) {
    const auto& entry = e.as_object();
    const std::string status = text_field(entry, "status");
    if (status == "streaming") return false;
    if (entry.at("role") == "assistant" && status == "complete") ++complete;
  }
  return user_entries_with(entries, text) == 1 && complete == 1;
}

// A run command acknowledged on an idle chat, killed from outside at each delay after its "ok":
// the restart runs it when its turn had not begun, and a turn that had begun is answered (the
// restart resumes it) or ended as the kill left it. It is never dropped and never runs twice.
TEST(InterruptedRuns, ARunCommandKilledJustAfterItsOkRunsExactlyOnceAfterTheRestart) {
  TempDir dir;
  auto engine = std::make_unique<RunningEngine>(dir);
  ASSERT_TRUE(engine->listening()) << engine->child().err();
  for (const int delay : {0, 1, 2, 3, 5, 7, 10, 15, 20}) {
    SCOPED_TRACE("killed " + std::to_string(delay) + " ms after the ok");
    const std::string chat = "chat-" + std::to_string(delay);
    const std::string text = "hello " + std::to_string(delay);
    json::object request{{"prompt", text},
                         {"harness", "mock"},
                         {"cwd", dir.path().string()},
                         {"sandbox", "workspace-write"},
                         {"autoApprove", false}};
    json::object command{{"kind", "run"}, {"messageId", "m-" + chat}, {"request", request}};
    auto made = send(*engine, {create_chat(chat, engine->device_id())});
    ASSERT_EQ(made.front(), R"({"ok":true})");
    auto queued =
        send(*engine, {{"QueueCommand", json::object{{"chatId", chat}, {"command", command}}}});
    ASSERT_FALSE(queued.front().starts_with("error")) << queued.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    kill_engine(*engine);
    engine = std::make_unique<RunningEngine>(dir);
    ASSERT_TRUE(engine->listening()) << engine->child().err();
    // The chat is opened, as the application does to show it, and the restart either runs the
    // turn (again, when the kill cut it off and it is resumed) to its completed end, or ends a
    // turn it does not resume with its own note.
    (void)transcript_of(*engine, chat);
    auto settled = [&] {
      auto d = dones(journal(engine->data_dir(), chat));
      return !d.empty() && (d.back().first == "completed" ||
                            d.back().second == "Run interrupted by engine restart");
    };
    ASSERT_TRUE(eventually(settled, kLong)) << engine->child().err();
    auto d = dones(journal(engine->data_dir(), chat));
    const auto completed = std::count_if(
        d.begin(), d.end(), [](const auto& done) { return done.first == "completed"; });
    if (d.back().first != "completed") {
      EXPECT_EQ(completed, 0);
      EXPECT_EQ(user_entries_with(transcript_of(*engine, chat), text), 1u);
      continue;
    }
    EXPECT_EQ(completed, 1);
    ASSERT_TRUE(
        eventually([&] { return answered_once(transcript_of(*engine, chat), text); }, kLong))
        << json::serialize(transcript_of(*engine, chat));
  }
  EXPECT_TRUE(stop_engine(*engine));
}

}  // namespace
}  // namespace rovedizi
