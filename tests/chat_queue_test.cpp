// The queue of a chat and what the document host does with it, over the loopback WebSocket of a
// real engine process running the mock agent: queued messages run one per turn end and the
// queue actions reorder, edit and remove them; a failed hand-off puts the message back; a
// message waits for its upload; a restart pauses a waiting queue; a relayed command runs once;
// a run sent during a turn reads after that turn's reply, and runs handed to a running turn each
// above their own; a side chat forks; and the local-only sync and import answers.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/testing/child.h"
#include "rpc/client_ws.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/engine_process.h"
#include "util/base64.h"
#include "util/json_write.h"
#include "util/task_tracker.h"
#include "util/time.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using app::testing::eventually;
using app::testing::TempDir;
using tests::RunningEngine;

using tests::Engine;
using tests::queue_command;
using tests::settled;
using tests::turns_done;
using tests::turns_of;

TEST(ChatQueue, QueuedMessagesRunOnePerTurnEndAsTheQueueActionsLeaveThem) {
  TempDir dir;
  Engine engine(dir, {{"ROVEDIZI_MOCK_DELAY_MS", "400"}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  engine.queue("chat-1", "first");
  ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "working"; },
                         std::chrono::seconds(60)));
  // Queued during the delayed turn: they wait for its end.
  engine.queue("chat-1", "a");
  const std::string b = engine.queue("chat-1", "b");
  const std::string c = engine.queue("chat-1", "c");
  const std::string d = engine.queue("chat-1", "d");
  EXPECT_EQ(engine.queue_texts("chat-1"), (std::vector<std::string>{"a", "b", "c", "d"}));

  EXPECT_EQ(util::json_compact(engine.value(
                "MoveQueuedMessage", R"({"chatId":"chat-1","id":")" + d + R"(","toIndex":0})")),
            R"({"changed":true})");
  EXPECT_EQ(util::json_compact(engine.value(
                "UpdateQueuedMessage", R"({"chatId":"chat-1","id":")" + b + R"(","text":"b2"})")),
            R"({"changed":true})");
  EXPECT_EQ(util::json_compact(
                engine.value("RemoveQueuedMessage", R"({"chatId":"chat-1","id":")" + c + R"("})")),
            R"({"removed":true})");
  EXPECT_EQ(util::json_compact(
                engine.value("RemoveQueuedMessage", R"({"chatId":"chat-1","id":")" + c + R"("})")),
            R"({"removed":false})");
  EXPECT_EQ(engine.queue_texts("chat-1"), (std::vector<std::string>{"d", "a", "b2"}));

  ASSERT_TRUE(turns_done(engine, "chat-1", 4));
  auto transcript = engine.transcript("chat-1");
  EXPECT_EQ(turns_of(transcript).user_texts, (std::vector<std::string>{"first", "d", "a", "b2"}));
  // One turn per queued message: each user entry is followed by its reply.
  std::vector<std::string> roles;
  for (const auto& e : transcript) roles.emplace_back(e.at("role").as_string());
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant", "user",
                                             "assistant", "user", "assistant"}));
  // A user's message is complete as it is written.
  for (const auto& e : transcript) {
    if (e.at("role") == "user") {
      EXPECT_EQ(e.at("status"), "complete") << util::json_compact(e);
    }
  }
  EXPECT_TRUE(engine.queue_texts("chat-1").empty());
  EXPECT_TRUE(engine.stop());
}

// Regression: a message for a chat no one made was acknowledged, stayed queued across restarts
// and never ran ("no live run and no prior run config"). It is refused now, and nothing of it
// is kept; a failed hand-off of a known chat's head is pinned by the document host's tests.
TEST(ChatQueue, AMessageForAChatNoOneMadeIsRefusedAndNeverQueued) {
  TempDir dir;
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  for (const char* chat : {"loose", "c-typo-1"}) {
    EXPECT_EQ(
        engine.value("QueueMessage", R"({"chatId":")" + std::string(chat) + R"(","text":"first"})"),
        json::value("error: chat not found"))
        << chat;
    EXPECT_EQ(engine.value("WatchQueue", R"({"chatId":")" + std::string(chat) + R"("})"),
              json::value("error: chat not found"))
        << chat;
  }
  // A chat made just before its first message takes it at once.
  engine.create_chat("made-now");
  EXPECT_FALSE(engine.queue("made-now", "first").empty());
  EXPECT_FALSE(engine.logged("queued send failed"));
  EXPECT_TRUE(engine.stop());
}

// A text over the cap is a refusal of the call's params, answered behind "bad params: " in every
// form of every method that carries one, and nothing of it is queued or run.
TEST(ChatQueue, ATextOverTheCapIsRefusedAsBadParamsAndNeverQueued) {
  TempDir dir;
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  const std::string over(4'194'305, 'a');
  struct Case {
    std::string method;
    std::string params;
  };
  const std::vector<Case> cases = {
      {"QueueMessage", R"({"chatId":"chat-1","text":")" + over + R"("})"},
      {"QueueMessage", R"(["chat-1",")" + over + R"("])"},
      {"UpdateQueuedMessage", R"({"chatId":"chat-1","id":"q","text":")" + over + R"("})"},
      {"QueueCommand", R"({"chatId":"chat-1","command":{"kind":"steer","prompt":")" + over +
                           R"(","messageId":"m"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine.value(c.method, c.params),
              json::value("error: bad params: message text exceeds the 4194304-byte limit"))
        << c.method << " " << c.params.substr(0, 40);
  }
  EXPECT_TRUE(engine.queue_texts("chat-1").empty());
  EXPECT_TRUE(engine.transcript("chat-1").empty());
  EXPECT_TRUE(engine.stop());
}

TEST(ChatQueue, MessageWaitsForItsUploadThenRuns) {
  TempDir dir;
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  engine.queue("chat-1", "look at this", R"(["pending://up-0001/notes.txt"])");
  ASSERT_TRUE(eventually(
      [&] { return engine.logged("queued row held: attachment bytes in transit chat=chat-1"); }));
  EXPECT_EQ(engine.queue_texts("chat-1"), std::vector<std::string>{"look at this"});
  EXPECT_TRUE(engine.transcript("chat-1").empty());

  const std::string bytes = "the notes";
  EXPECT_EQ(
      util::json_compact(engine.value("UploadChunk", R"({"uploadId":"up-0001","data":")" +
                                                         util::base64_encode(bytes) + R"("})")),
      R"({"ok":true})");
  auto committed = engine.value("UploadCommit", R"({"uploadId":"up-0001","fileName":"notes.txt"})");
  ASSERT_TRUE(committed.is_object()) << util::json_compact(committed);
  const std::string path(committed.at("path").as_string());
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  ASSERT_TRUE(turns_done(engine, "chat-1", 1));
  EXPECT_EQ(turns_of(engine.transcript("chat-1")).user_texts,
            std::vector<std::string>{"look at this"});
  EXPECT_TRUE(engine.queue_texts("chat-1").empty());
  EXPECT_TRUE(engine.stop());
}

TEST(ChatQueue, AfterARestartAWaitingQueueIsPausedUntilSendNow) {
  TempDir dir;
  std::string second;
  {
    Engine engine(dir, {{"ROVEDIZI_MOCK_DELAY_MS", "400"}});
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("chat-1");
    engine.queue("chat-1", "first");
    ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "working"; },
                           std::chrono::seconds(60)));
    second = engine.queue("chat-1", "second");
    engine.queue("chat-1", "third");
    ASSERT_TRUE(engine.stop());
  }
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  // The turn the stop cut off is resumed to its end; the queue does not follow it.
  ASSERT_TRUE(eventually(
      [&] {
        auto t = engine.transcript("chat-1");
        return !t.empty() && t.back().at("role") == "assistant" &&
               t.back().as_object().contains("status") && t.back().at("status") == "complete";
      },
      std::chrono::seconds(120)))
      << engine.process().child().err();
  EXPECT_TRUE(engine.logged("auto-resumed interrupted run chat=chat-1"));
  EXPECT_EQ(turns_of(engine.transcript("chat-1")).user_texts, std::vector<std::string>{"first"});
  // The reply is stored before the resumed turn ends: its row leaves "working" after that.
  ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") != "working"; },
                         std::chrono::seconds(60)));
  // The queue came back and stays: the open documents were offered their queues at start, and
  // every look here opens the chat again, yet nothing is sent.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(engine.queue_texts("chat-1"), (std::vector<std::string>{"second", "third"}));
    EXPECT_NE(engine.session_status("chat-1"), "working");
  }
  EXPECT_EQ(util::json_compact(engine.value("SendQueuedMessageNow",
                                            R"({"chatId":"chat-1","id":")" + second + R"("})")),
            R"({"sent":true})");
  // The explicit send ends the pause: the rest of the queue follows.
  ASSERT_TRUE(eventually(
      [&] {
        auto texts = turns_of(engine.transcript("chat-1")).user_texts;
        return texts.size() == 3 && texts[2] == "third";
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(turns_of(engine.transcript("chat-1")).user_texts,
            (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(engine.stop());
}

TEST(ChatQueue, RelayedCommandRunsOnceAndForksIntoASideChat) {
  TempDir dir;
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  json::object request{{"prompt", "relayed"},
                       {"cwd", dir.path().string()},
                       {"sandbox", "workspace-write"},
                       {"autoApprove", false}};
  json::object payload{{"kind", "run"}, {"messageId", "m-relay"}, {"request", request}};
  json::object entry{{"id", "cmd-relay"},
                     {"payload", payload},
                     {"issuedBy", "other-device"},
                     {"issuedAt", util::now_unix_ms()},
                     {"status", "pending"}};
  const std::string params =
      util::json_compact(json::object{{"chatId", "chat-1"}, {"entry", entry}});
  EXPECT_EQ(util::json_compact(engine.value("RelayCommand", params).at("outcome")),
            R"("executed")");
  EXPECT_EQ(util::json_compact(engine.value("RelayCommand", params).at("outcome")),
            R"("duplicate")");
  ASSERT_TRUE(turns_done(engine, "chat-1", 1));
  EXPECT_EQ(turns_of(engine.transcript("chat-1")).user_texts, std::vector<std::string>{"relayed"});

  auto side = engine.value("ForkSideChat", R"({"chatId":"side-1","sourceChatId":"chat-1"})");
  ASSERT_TRUE(side.is_object()) << util::json_compact(side);
  EXPECT_EQ(side.at("id"), "side-1");
  EXPECT_EQ(side.at("parentChatId"), "chat-1");
  auto copied = engine.transcript("side-1");
  ASSERT_EQ(copied.size(), 3u) << util::json_compact(copied);
  EXPECT_EQ(copied[0].at("parts").at(0).at("text"), "relayed");
  EXPECT_EQ(copied[1].at("role"), "assistant");
  EXPECT_EQ(copied[2].at("id"), "fork:side-1");
  EXPECT_EQ(copied[2].at("role"), "system");
  // The same call again reports the same side chat and copies nothing more.
  auto again = engine.value("ForkSideChat", R"({"chatId":"side-1","sourceChatId":"chat-1"})");
  EXPECT_EQ(util::json_compact(again), util::json_compact(side));
  EXPECT_EQ(engine.transcript("side-1").size(), 3u);
  EXPECT_TRUE(engine.stop());
}

TEST(ChatQueue, SyncAndImportAnswerTheLocalOnlyShapes) {
  TempDir dir;
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-b");
  engine.create_chat("chat-a");
  engine.queue_texts("chat-b");  // opens both documents
  engine.queue_texts("chat-a");

  auto status = engine.value("SyncStatus", "null");
  ASSERT_TRUE(status.is_object()) << util::json_compact(status);
  EXPECT_EQ(status.at("deviceId"), json::value(engine.process().device_id()));
  EXPECT_TRUE(status.at("workspace").is_null());
  EXPECT_EQ(util::json_compact(status.at("chats")),
            R"([{"chat":"chat-a","room":null,"state":"local"},)"
            R"({"chat":"chat-b","room":null,"state":"local"}])");
  EXPECT_EQ(status.at("resources").at("openDocuments"), 2);
  EXPECT_EQ(util::json_compact(status.at("resources").at("durable")),
            R"({"pendingBatches":0,"pendingJobs":0})");
  EXPECT_EQ(util::json_compact(engine.value("ProbeSync", "null")), "{}");
  auto connectivity = engine.first("WatchConnectivity", "null");
  ASSERT_TRUE(connectivity);
  EXPECT_EQ(util::json_compact(*connectivity), R"({"state":"disabled","retryAtMs":0,"chats":[]})");

  // This engine runs the local workspace: there is nothing to import into.
  for (const char* method : {"LocalImportStatus", "ImportLocalWorkspace"}) {
    auto reply = engine.call(method, "null");
    ASSERT_FALSE(reply) << method;
    EXPECT_NE(reply.error().find("local import requires a synced workspace"), std::string::npos)
        << reply.error();
  }
  EXPECT_TRUE(engine.stop());
}

// The queue's items as WatchQueue gives them.
json::array queue_items(Engine& engine, const std::string& chat) {
  auto item = engine.first("WatchQueue", R"({"chatId":")" + chat + R"("})");
  if (!item || !item->is_object() || !item->as_object().contains("items")) return {};
  return item->at("items").as_array();
}

// Issues a command through QueueCommand; its id, or empty after a failure.
json::object run_waiting_for(const TempDir& dir, const std::string& message_id,
                             const std::string& prompt, const std::string& attachment) {
  json::object request{{"prompt", prompt},
                       {"attachments", json::array{json::value(attachment)}},
                       {"cwd", dir.path().string()},
                       {"sandbox", "workspace-write"},
                       {"autoApprove", false}};
  return json::object{{"kind", "run"}, {"messageId", message_id}, {"request", request}};
}

// Uploads `bytes` under the upload id and commits it; the commit's reply.
std::string upload(Engine& engine, const std::string& upload_id, const std::string& file_name,
                   const std::string& bytes) {
  auto chunk = engine.value("UploadChunk", R"({"uploadId":")" + upload_id + R"(","data":")" +
                                               util::base64_encode(bytes) + R"("})");
  if (util::json_compact(chunk) != R"({"ok":true})") return util::json_compact(chunk);
  return util::json_compact(engine.value(
      "UploadCommit", R"({"uploadId":")" + upload_id + R"(","fileName":")" + file_name + R"("})"));
}

TEST(ChatQueue, EditLeaseRunsOutIntoReviewAndTheMessageWaitsForTheEditor) {
  TempDir dir;
  // The first turn lasts about 8 s; a lease lasts 1 s without renewal.
  Engine engine(dir, {{"ROVEDIZI_MOCK_DELAY_MS", "8000"}, {"ROVEDIZI_EDIT_LEASE_MS", "1000"}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  engine.queue("chat-1", "/fanout 1");
  ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "working"; },
                         std::chrono::seconds(60)));
  const std::string id = engine.queue("chat-1", "second");
  const std::int64_t before = util::now_unix_ms();
  auto lease = engine.value("BeginQueuedMessageEdit", R"({"chatId":"chat-1","id":")" + id +
                                                          R"(","editorDeviceId":"phone",)"
                                                          R"("editorInstanceId":"tab-1"})");
  const std::int64_t after = util::now_unix_ms();
  ASSERT_TRUE(lease.is_object()) << util::json_compact(lease);
  ASSERT_EQ(lease.at("outcome"), "acquired") << util::json_compact(lease);
  const std::string lease_id(lease.at("leaseId").as_string());
  const std::int64_t expires = lease.at("expiresAtMs").to_number<std::int64_t>();
  EXPECT_GE(expires, before + 1000);
  EXPECT_LE(expires, after + 1000);

  json::value gate;
  ASSERT_TRUE(eventually(
      [&] {
        auto items = queue_items(engine, "chat-1");
        if (items.size() != 1 || !items[0].as_object().contains("deliveryGate")) return false;
        gate = items[0].at("deliveryGate");
        return gate.at("kind") == "reviewRequired";
      },
      std::chrono::seconds(60)))
      << util::json_compact(gate);
  EXPECT_EQ(gate.at("previousLeaseId"), json::value(lease_id));
  EXPECT_EQ(gate.at("ownerDeviceId"), "phone");
  EXPECT_EQ(gate.at("baseTextHash"), lease.at("baseTextHash"));
  EXPECT_GE(gate.at("sinceMs").to_number<std::int64_t>(), expires);
  // Renewing after the expiry is too late.
  EXPECT_EQ(util::json_compact(engine.value(
                "RenewQueuedMessageEdit",
                R"({"chatId":"chat-1","id":")" + id + R"(","leaseId":")" + lease_id + R"("})")),
            R"({"outcome":"lost"})");

  // The turn ends and the message under review stays queued.
  ASSERT_TRUE(turns_done(engine, "chat-1", 1));
  EXPECT_EQ(engine.queue_texts("chat-1"), std::vector<std::string>{"second"});
  // The editor's commit ends the review, and the edited text runs.
  const std::string commit =
      util::json_compact(json::object{{"chatId", "chat-1"},
                                      {"id", id},
                                      {"leaseId", lease_id},
                                      {"action", "commit"},
                                      {"text", "/error edited"},
                                      {"expectedTextHash", lease.at("baseTextHash")}});
  EXPECT_EQ(util::json_compact(engine.value("FinishQueuedMessageEdit", commit)),
            R"({"outcome":"committed"})");
  ASSERT_TRUE(
      eventually([&] { return turns_of(engine.transcript("chat-1")).user_texts.size() == 2; },
                 std::chrono::seconds(120)));
  EXPECT_EQ(turns_of(engine.transcript("chat-1")).user_texts,
            (std::vector<std::string>{"/fanout 1", "/error edited"}));
  EXPECT_TRUE(engine.queue_texts("chat-1").empty());
  EXPECT_TRUE(engine.stop());
}

TEST(ChatQueue, PromptIssuedBeforeAStopThatActedFirstIsCancelledAndTheQueuePauses) {
  TempDir dir;
  // The first turn is held until it is stopped.
  Engine engine(dir, {{"ROVEDIZI_MOCK_DELAY_MS", "600000"}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  engine.queue("chat-1", "/fanout 1");
  ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "working"; },
                         std::chrono::seconds(60)));
  engine.queue("chat-1", "waiting");
  // The run waits for its upload, so the Stop issued after it executes first.
  const std::string run = queue_command(
      engine, "chat-1", run_waiting_for(dir, "m-early", "early", "pending://up-0002/a.txt"));
  ASSERT_TRUE(eventually([&] {
    return engine.logged("command deferred: attachment bytes in transit chat=chat-1 command=" +
                         run);
  }));
  const std::string stop = queue_command(engine, "chat-1", json::object{{"kind", "interrupt"}});
  auto stopped = settled(engine, stop);
  ASSERT_TRUE(stopped) << engine.process().child().err();
  EXPECT_EQ(stopped->status, "applied");
  EXPECT_EQ(stopped->resolution, std::nullopt);
  ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") != "working"; },
                         std::chrono::seconds(60)));
  EXPECT_EQ(engine.queue_texts("chat-1"), std::vector<std::string>{"waiting"});

  // The upload lands: the run was sent before the Stop that acted, so it is not run.
  EXPECT_NE(upload(engine, "up-0002", "a.txt", "bytes").find("\"path\""), std::string::npos);
  auto cancelled = settled(engine, run);
  ASSERT_TRUE(cancelled) << engine.process().child().err();
  EXPECT_EQ(cancelled->status, "applied");
  EXPECT_EQ(cancelled->resolution, "cancelled by the Stop sent after it");
  // Its prompt is written once as the user's message, and no turn answers it.
  auto transcript = engine.transcript("chat-1");
  EXPECT_EQ(turns_of(transcript).user_texts, (std::vector<std::string>{"/fanout 1", "early"}));
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.back().at("id"), "m-early");
  EXPECT_EQ(transcript.back().at("role"), "user");
  EXPECT_EQ(transcript.back().at("status"), "complete");
  // The Stop paused the queue: the queued message stays.
  EXPECT_EQ(engine.queue_texts("chat-1"), std::vector<std::string>{"waiting"});
  EXPECT_NE(engine.session_status("chat-1"), "working");
  EXPECT_TRUE(engine.stop());
}

// A run sent into a running turn that the agent takes only at the turn's end: its prompt reads
// after the running turn's reply, though that reply's first output reached the transcript after
// the prompt, so a reader pairs each reply with the prompt it answers.
// Queues a run of `prompt` as message `message_id` in chat-1, its folder `dir`; the command id.
std::string run_in_chat(Engine& engine, const TempDir& dir, const std::string& message_id,
                        const std::string& prompt) {
  json::object request{{"prompt", prompt},
                       {"cwd", dir.path().string()},
                       {"sandbox", "workspace-write"},
                       {"autoApprove", false}};
  return queue_command(
      engine, "chat-1",
      json::object{{"kind", "run"}, {"messageId", message_id}, {"request", request}});
}

// Makes chat-1 and queues its run "first" as message m-first; the command id once the chat is
// working, empty when it never is.
std::string start_first_run(Engine& engine, const TempDir& dir) {
  engine.create_chat("chat-1");
  const std::string first = run_in_chat(engine, dir, "m-first", "first");
  const bool working = eventually([&] { return engine.session_status("chat-1") == "working"; },
                                  std::chrono::seconds(60));
  return working ? first : std::string();
}

TEST(ChatQueue, ARunSentDuringATurnReadsAfterThatTurnsReply) {
  TempDir dir;
  // Each turn waits 4 s before its first output: the second run lands before the first reply.
  Engine engine(dir, {{"ROVEDIZI_MOCK_START_DELAY_MS", "4000"}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  const std::string first = start_first_run(engine, dir);
  ASSERT_FALSE(first.empty());
  auto run = [&](const std::string& message_id, const std::string& prompt) {
    return run_in_chat(engine, dir, message_id, prompt);
  };
  const std::string second = run("m-second", "second");
  auto sent = settled(engine, second);
  ASSERT_TRUE(sent) << engine.process().child().err();
  EXPECT_EQ(sent->status, "applied");
  // The road in question: the second prompt is written while the first reply has no entry yet.
  std::vector<std::string> roles;
  for (const auto& e : engine.transcript("chat-1")) roles.emplace_back(e.at("role").as_string());
  ASSERT_EQ(roles, (std::vector<std::string>{"user", "user"}));

  ASSERT_TRUE(turns_done(engine, "chat-1", 2));
  auto transcript = engine.transcript("chat-1");
  std::vector<std::string> order;
  for (const auto& e : transcript) {
    order.push_back(std::string(e.at("role").as_string()) +
                    (e.at("role") == "user" ? " " + std::string(e.at("id").as_string()) : ""));
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"user m-first", "assistant", "user m-second", "assistant"}));
  EXPECT_EQ(turns_of(transcript).user_texts, (std::vector<std::string>{"first", "second"}));
  auto ran = settled(engine, first);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, "applied");
  EXPECT_TRUE(engine.stop());
}

TEST(ChatQueue, CommandCutOffByACrashIsAnsweredInterruptedAndNeverRunsAgain) {
  TempDir dir;
  std::string run, stop;
  {
    Engine engine(dir);
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("chat-1");
    run =
        queue_command(engine, "chat-1",
                      run_waiting_for(dir, "m-late", "after the crash", "pending://up-0003/b.txt"));
    ASSERT_TRUE(eventually([&] {
      return engine.logged("command deferred: attachment bytes in transit chat=chat-1 command=" +
                           run);
    }));
    // The Stop is claimed in the ledger, then waits (up to 15 s on an idle chat) for the prompt
    // issued before it: the engine dies in the middle of it.
    stop = queue_command(engine, "chat-1", json::object{{"kind", "interrupt"}});
    ASSERT_TRUE(
        eventually([&] { return tests::ledger_row(engine.process().data_dir(), stop).has_value(); },
                   std::chrono::seconds(60)));
    engine.process().child().signal(SIGKILL);
    engine.process().child().wait();
    auto row = tests::ledger_row(engine.process().data_dir(), stop);
    ASSERT_TRUE(row);
    ASSERT_EQ(row->status, std::nullopt) << "the Stop finished before the kill";
  }
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.queue_texts("chat-1");  // opens the chat
  auto interrupted = settled(engine, stop);
  ASSERT_TRUE(interrupted) << engine.process().child().err();
  EXPECT_EQ(interrupted->status, "rejected");
  EXPECT_EQ(interrupted->resolution, "interrupted before completion — retry to send again");
  EXPECT_TRUE(engine.logged(
      "command consumed but never resolved (crash mid-execute?); rejecting chat=chat-1 command=" +
      stop));

  // The Stop never acts: the prompt issued before it runs once its upload lands.
  EXPECT_NE(upload(engine, "up-0003", "b.txt", "bytes").find("\"path\""), std::string::npos);
  ASSERT_TRUE(turns_done(engine, "chat-1", 1));
  EXPECT_EQ(turns_of(engine.transcript("chat-1")).user_texts,
            std::vector<std::string>{"after the crash"});
  auto ran = settled(engine, run);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, "applied");
  EXPECT_NE(ran->resolution, "cancelled by the Stop sent after it");
  EXPECT_EQ(tests::ledger_row(engine.process().data_dir(), stop)->status, "rejected");
  EXPECT_TRUE(engine.stop());
}

namespace load {

// The parallel-senders load: chats, messages for each, senders feeding every chat at once.
constexpr std::size_t kChats = 40;
constexpr std::size_t kMessagesPerChat = 24;
constexpr std::size_t kSenders = 8;

struct Item {
  std::string chat;
  std::string text;
};

// One sender: queues its items in order over one connection of its own; the number refused.
// Coroutine inputs are parameters.
asio::awaitable<std::size_t> send_items(std::uint16_t port, std::string token,
                                        std::vector<Item> items) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return items.size();
  std::size_t refused = 0;
  for (const auto& item : items) {
    json::value params = json::object{{"chatId", item.chat}, {"text", item.text}};
    auto reply = co_await (*client)->call_remote("QueueMessage", params);
    if (!reply || !reply->is_object() || !reply->as_object().contains("id")) ++refused;
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return refused;
}

// Every sender at once on one client thread; the number of messages refused or not sent.
std::size_t send_in_parallel(Engine& engine, std::vector<std::vector<Item>> per_sender) {
  std::size_t total = 0;
  for (const auto& items : per_sender) total += items.size();
  asio::io_context io;
  std::vector<std::future<std::size_t>> sent;
  for (auto& items : per_sender) {
    sent.push_back(asio::co_spawn(
        io, send_items(engine.process().port(), engine.process().token(), std::move(items)),
        asio::use_future));
  }
  io.run_for(std::chrono::seconds(120));
  std::size_t refused = 0;
  for (auto& f : sent) {
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return total;
    refused += f.get();
  }
  return refused;
}

std::string first_text(const json::value& entry) {
  const auto& parts = entry.at("parts").as_array();
  if (parts.empty()) return {};
  const auto* text = parts.front().as_object().if_contains("text");
  return text && text->is_string() ? std::string(text->as_string()) : std::string();
}

std::string status_word(const json::value& entry) {
  const auto* status = entry.as_object().if_contains("status");
  return status && status->is_string() ? std::string(status->as_string()) : std::string();
}

// What one chat's transcript shows of its messages.
struct ChatTally {
  std::map<std::string, std::size_t> user_counts;  // each user text and its entries
  std::size_t aborted = 0;                         // replies ended "aborted"
  std::size_t streaming = 0;                       // replies not ended
  std::size_t unanswered = 0;                      // user entries not followed by one reply
  bool ends_with_reply = false;
};

ChatTally tally(const json::array& transcript) {
  ChatTally t;
  std::size_t replies = 1;  // replies since the last user entry
  for (const auto& e : transcript) {
    if (e.at("role") == "user") {
      if (replies != 1) ++t.unanswered;
      replies = 0;
      ++t.user_counts[first_text(e)];
    } else if (e.at("role") == "assistant") {
      ++replies;
      const std::string status = status_word(e);
      if (status == "aborted") ++t.aborted;
      if (status == "streaming") ++t.streaming;
    }
  }
  if (!transcript.empty() && replies != 1) ++t.unanswered;
  t.ends_with_reply = !transcript.empty() && transcript.back().at("role") == "assistant";
  return t;
}

bool settled(const ChatTally& t) {
  return t.user_counts.size() == kMessagesPerChat && t.streaming == 0 && t.ends_with_reply;
}

}  // namespace load

TEST(ChatQueue, ParallelSendersOnManyChatsRunEveryMessageOnceWithACompleteReply) {
  using namespace load;
  TempDir dir;
  // No delay: turns end as fast as the engine folds them, so turn ends meet queue sends.
  Engine engine(dir, {{"ROVEDIZI_MOCK_DELAY_MS", "0"}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  std::vector<std::string> chats;
  for (std::size_t c = 0; c < kChats; ++c) {
    chats.push_back("load-" + std::to_string(c));
    engine.create_chat(chats.back());
  }
  // Message m of every chat goes through sender m % kSenders: each chat is fed by all senders.
  std::vector<std::vector<Item>> per_sender(kSenders);
  for (std::size_t m = 0; m < kMessagesPerChat; ++m) {
    for (const auto& chat : chats)
      per_sender[m % kSenders].push_back(Item{chat, chat + " message " + std::to_string(m)});
  }
  ASSERT_EQ(send_in_parallel(engine, std::move(per_sender)), 0u);

  std::set<std::string> done;
  const bool all_settled = eventually(
      [&] {
        for (const auto& chat : chats) {
          if (done.contains(chat)) continue;
          if (!settled(tally(engine.transcript(chat)))) return false;
          done.insert(chat);
        }
        return true;
      },
      std::chrono::seconds(240));

  std::size_t aborted = 0, twice = 0, missing = 0, unanswered = 0;
  for (const auto& chat : chats) {
    const ChatTally t = tally(engine.transcript(chat));
    aborted += t.aborted;
    unanswered += t.unanswered;
    for (std::size_t m = 0; m < kMessagesPerChat; ++m) {
      auto it = t.user_counts.find(chat + " message " + std::to_string(m));
      if (it == t.user_counts.end())
        ++missing;
      else
        twice += it->second - 1;
    }
  }
  EXPECT_TRUE(all_settled) << done.size() << " of " << kChats << " chats settled";
  EXPECT_EQ(aborted, 0u) << "replies cut off with no Stop sent";
  EXPECT_EQ(twice, 0u) << "messages started more than once";
  EXPECT_EQ(missing, 0u) << "messages never run";
  EXPECT_EQ(unanswered, 0u) << "user entries not followed by exactly one reply";
  EXPECT_TRUE(engine.stop());
}

// Two runs handed to a running turn of an agent that takes no steering wait in the live session
// and run one after the other when that turn ends. Each of their messages stands above its own
// reply: a message handed over before the earlier one's reply was written did not keep its
// place, leaving the earlier message without a reply and the later one with two.
TEST(ChatQueue, RunsHandedToARunningTurnEachReadAboveTheirOwnReply) {
  TempDir dir;
  // Paced: the first turn streams for seconds, so both runs land while it runs.
  Engine engine(dir, {{"ROVEDIZI_MOCK_DELAY_MS", "150"}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  const std::string first = start_first_run(engine, dir);
  ASSERT_FALSE(first.empty());
  auto run = [&](const std::string& message_id, const std::string& prompt) {
    return run_in_chat(engine, dir, message_id, prompt);
  };
  for (const std::string& command : {run("m-second", "second"), run("m-third", "third")}) {
    auto sent = settled(engine, command);
    ASSERT_TRUE(sent) << engine.process().child().err();
    EXPECT_EQ(sent->status, "applied");
  }
  ASSERT_TRUE(turns_done(engine, "chat-1", 3));
  ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "idle"; },
                         std::chrono::seconds(60)));
  std::vector<std::string> order;
  for (const auto& e : engine.transcript("chat-1")) {
    const bool user = e.at("role") == "user";
    order.push_back(user ? "user " + std::string(e.at("id").as_string())
                         : "assistant " + std::string(e.at("status").as_string()));
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"user m-first", "assistant complete", "user m-second",
                                      "assistant complete", "user m-third", "assistant complete"}));
  EXPECT_TRUE(engine.stop());
}

}  // namespace
}  // namespace rovedizi
