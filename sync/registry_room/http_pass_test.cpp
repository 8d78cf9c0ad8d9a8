#include "sync/registry_room/http_pass.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <deque>

#include "registry/exchange.h"
#include "registry/testing/log_capture.h"
#include "sync/registry_room/testing/room_fixture.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::sync::registry_room {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace reg = rovedizi::registry;
using reg::testing::LogCapture;

using Reply = RegistryHttpTransport::Reply;

// A transport that records every request and answers from its scripts.
struct ScriptedTransport {
  std::vector<std::string> pushed;  // bodies
  std::vector<std::uint64_t> pulled;
  // Each push reply; "ACK" answers {"batch":<the pushed id>,"seq":1}.
  std::deque<Reply> push_replies;
  Reply pull_reply = std::string(R"({"seq":0,"full":false,"gcFloor":0,"rows":[]})");
};

HttpPassPieces pieces_for(std::shared_ptr<ScriptedTransport> script,
                          std::shared_ptr<reg::SharedRegistry> replica,
                          std::vector<RegistryRoomEvent>* events) {
  HttpPassPieces pieces;
  pieces.transport = std::make_shared<RegistryHttpTransport>();
  pieces.transport->push = [script](std::string body) -> asio::awaitable<Reply> {
    script->pushed.push_back(body);
    Reply reply =
        script->push_replies.empty() ? Reply(std::string("ACK")) : script->push_replies.front();
    if (!script->push_replies.empty()) script->push_replies.pop_front();
    if (reply && *reply == "ACK") {
      auto batch = json::parse(body).as_object()["batch"];
      reply = R"({"batch":)" + json::serialize(batch) + R"(,"seq":1})";
    }
    co_return reply;
  };
  pieces.transport->pull = [script](std::uint64_t since) -> asio::awaitable<Reply> {
    script->pulled.push_back(since);
    co_return script->pull_reply;
  };
  pieces.replica = std::move(replica);
  pieces.status = std::make_shared<RegistrySyncStatus>();
  pieces.presence = std::make_shared<RegistryPresenceTable>();
  pieces.on_event = [events](RegistryRoomEvent e) { events->push_back(e); };
  pieces.running = std::make_shared<std::atomic<bool>>(true);
  return pieces;
}

std::shared_ptr<reg::SharedRegistry> replica_with_batches(int count) {
  auto shared = std::make_shared<reg::SharedRegistry>();
  shared->replica.device_id = "d1";
  for (int i = 0; i < count; ++i) {
    std::lock_guard lock(shared->mutex);
    reg::write_field(shared->replica, "chats", "c" + std::to_string(i), reg::OpKind::Upsert,
                     {{"title", "t"}});
  }
  return shared;
}

std::vector<std::string> queued_ids(reg::SharedRegistry& shared) {
  std::lock_guard lock(shared.mutex);
  std::vector<std::string> ids;
  for (const auto& batch : shared.replica.pending) ids.push_back(batch.batch);
  return ids;
}

void run_pass(const HttpPassPieces& pieces) {
  asio::io_context io;
  util::testing::run_until_done(io, http_push_pull(pieces));
}

TEST(RegistryHttpPass, AcksWhatWasPushedAndStopsAtTheFirstFailureButStillPulls) {
  struct Case {
    const char* what;
    std::deque<Reply> replies;  // for the 2nd batch (the 1st is acked)
    const char* warning;
  };
  const Case cases[] = {
      {"request fails",
       {std::unexpected(testing::owner_error("registry push http 503"))},
       "registry: http push failed; will retry error=registry push http 503\n"},
      {"not json", {std::string("<html>")}, "registry: http push ack unreadable; will retry"},
      {"negative seq", {std::string(R"({"batch":"X","seq":-1})")}, "ack unreadable"},
      {"fractional seq", {std::string(R"({"batch":"X","seq":1.5})")}, "ack unreadable"},
      {"missing seq", {std::string(R"({"batch":"X"})")}, "ack unreadable"},
      // The server names another queued batch: nothing of ours may be dropped.
      {"another batch", {std::string("THIRD")}, "ack unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LogCapture logs;
    auto shared = replica_with_batches(3);
    const auto ids = queued_ids(*shared);
    ASSERT_EQ(ids.size(), 3u);
    auto script = std::make_shared<ScriptedTransport>();
    script->push_replies.push_back(std::string("ACK"));
    for (auto reply : c.replies) {
      if (reply && *reply == "THIRD") reply = R"({"batch":")" + ids[2] + R"(","seq":4})";
      if (reply && reply->find("\"X\"") != std::string::npos)
        reply->replace(reply->find("\"X\""), 3, "\"" + ids[1] + "\"");
      script->push_replies.push_back(reply);
    }
    std::vector<RegistryRoomEvent> events;
    auto pieces = pieces_for(script, shared, &events);
    run_pass(pieces);
    EXPECT_EQ(script->pushed.size(), 2u);  // the third is not sent
    EXPECT_EQ(queued_ids(*shared), (std::vector<std::string>{ids[1], ids[2]}));
    {
      std::lock_guard lock(shared->mutex);
      for (const auto& batch : shared->replica.pending) EXPECT_FALSE(batch.in_flight);
    }
    EXPECT_EQ(logs.count(c.warning), 1u);
    EXPECT_EQ(script->pulled.size(), 1u);
    EXPECT_FALSE(pieces.running->load());
    EXPECT_TRUE(pieces.status->synced.load());
  }
}

TEST(RegistryHttpPass, AReplyWithExtraKeysAcknowledgesAndNoBatchesGoesStraightToThePull) {
  EXPECT_TRUE(acknowledges(R"({"seq":3,"batch":"b-1","applied":2,"x":[1]})", "b-1"));
  EXPECT_FALSE(acknowledges(R"({"seq":3,"batch":"b-2"})", "b-1"));
  EXPECT_FALSE(acknowledges(R"({"seq":"3","batch":"b-1"})", "b-1"));
  EXPECT_FALSE(acknowledges(R"(["b-1",3])", "b-1"));

  auto shared = replica_with_batches(0);
  {
    std::lock_guard lock(shared->mutex);
    shared->replica.server_seq = 17;
  }
  auto script = std::make_shared<ScriptedTransport>();
  script->pull_reply = std::string(
      R"({"seq":18,"full":false,"gcFloor":2,"rows":[{"kind":"chats","id":"c9","seq":18}],)"
      R"("presence":{"d2":99}})");
  std::vector<RegistryRoomEvent> events;
  auto pieces = pieces_for(script, shared, &events);
  run_pass(pieces);
  EXPECT_TRUE(script->pushed.empty());
  EXPECT_EQ(script->pulled, (std::vector<std::uint64_t>{17}));
  {
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->replica.server_seq, 18u);
  }
  EXPECT_EQ(live_presence(*pieces.presence).size(), 1u);
  EXPECT_EQ(events, std::vector<RegistryRoomEvent>{RegistryRoomEvent::RegistryChanged});
  EXPECT_GT(pieces.status->last_pushed_ms.load(), 0);
}

TEST(RegistryHttpPass, PushBodiesAndPullBodies) {
  reg::PendingBatch batch;
  batch.batch = "b-1";
  reg::RowOp bare;
  bare.kind = "chats";
  bare.id = "c1";
  bare.op = reg::OpKind::Delete;
  bare.hlc = "h1";
  batch.ops.push_back(bare);
  EXPECT_EQ(push_body(batch),
            R"({"batch":"b-1","ops":[{"kind":"chats","id":"c1","op":"delete","hlc":"h1"}]})");

  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"seq":1,"full":true,"gcFloor":0,"rows":[]})", true},  // no presence
      {R"({"seq":1,"full":true,"gcFloor":0})", false},           // no rows
      {R"({"seq":1,"full":true,"rows":[]})", false},             // no gcFloor
      {R"({"seq":1,"seq":2,"full":true,"gcFloor":0,"rows":[]})", false},
      {R"({"seq":1,"full":true,"gcFloor":0,"rows":[]} x)", false},
      {R"({"seq":-1,"full":true,"gcFloor":0,"rows":[]})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_pull_body(c.body).has_value(), c.ok) << c.body;

  // An unreadable pull leaves the replica and presence as they were.
  const LogCapture logs;
  auto shared = replica_with_batches(0);
  auto script = std::make_shared<ScriptedTransport>();
  script->pull_reply = std::string(R"({"seq":5,"full":true,"gcFloor":0})");
  std::vector<RegistryRoomEvent> events;
  auto pieces = pieces_for(script, shared, &events);
  run_pass(pieces);
  EXPECT_EQ(logs.count("registry: http pull body unparseable"), 1u);
  EXPECT_FALSE(pieces.status->synced.load());
  EXPECT_TRUE(events.empty());
}

TEST(RegistryHttpPass, ASecondStartWhileAPassRunsDoesNothing) {
  asio::io_context io;
  util::TaskTracker tasks(io.get_executor());
  auto shared = replica_with_batches(0);
  auto script = std::make_shared<ScriptedTransport>();
  std::vector<RegistryRoomEvent> events;
  auto pieces = pieces_for(script, shared, &events);
  pieces.running->store(false);
  start_http_pass(pieces, tasks);
  start_http_pass(pieces, tasks);
  EXPECT_EQ(tasks.size(), 1u);
  io.run();
  EXPECT_EQ(script->pulled.size(), 1u);
  EXPECT_FALSE(pieces.running->load());
}

}  // namespace
}  // namespace rovedizi::sync::registry_room
