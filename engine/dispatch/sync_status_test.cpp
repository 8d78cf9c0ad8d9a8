// The local-only sync reports: SyncStatus, its resource report, ProbeSync and the connectivity
// snapshot.

#include "engine/dispatch/sync_status.h"

#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>

#include "engine/chats/dochost/testing/host_fixture.h"
#include "util/sqlite.h"
#include "util/testing/run_until_idle.h"
#include "util/time.h"

namespace rovedizi::dispatch {
namespace {

using dochost::ChatRoomNumbers;
using dochost::ChatSyncView;
using dochost::ConnectivityInputs;
using dochost::GraceTracker;
using dochost::OpenChatDoc;
using dochost::RegistryLink;

namespace json = boost::json;

class SyncStatusTest : public dochost::testing::HostFixture {};

TEST_F(SyncStatusTest, NothingOpenAnswersTheEmptyShapes) {
  auto reply = run(handle_sync_status(*host_)).value().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : reply) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"deviceId", "nowMs", "workspace", "chats", "resources"}));
  EXPECT_EQ(reply.at("deviceId"), "device-a");
  EXPECT_TRUE(reply.at("workspace").is_null());
  EXPECT_EQ(reply.at("chats"), json::array());
  const auto& resources = reply.at("resources").as_object();
  EXPECT_EQ(resources.at("openDocuments"), 0);
  EXPECT_EQ(resources.at("waitingDocuments"), 0);
  EXPECT_EQ(resources.at("oldestWaitingAccessAgeMs"), 0);
  EXPECT_EQ(json::serialize(resources.at("retainedBy")),
            R"({"views":0,"writers":0,"storageFailures":0,"connections":0})");
  EXPECT_TRUE(resources.at("openFileDescriptors").is_null());
  EXPECT_TRUE(resources.at("fileDescriptorLimit").is_uint64() ||
              resources.at("fileDescriptorLimit").is_int64());
  EXPECT_EQ(json::serialize(resources.at("durable")), R"({"pendingBatches":0,"pendingJobs":0})");
  EXPECT_EQ(resources.at("activeClientLimit"), 28);
  EXPECT_EQ(json::serialize(resources.at("budget")),
            R"({"sockets":0,"socketLimit":32,"dials":0,"dialLimit":4,"http":0,"httpLimit":8,)"
            R"("waiting":0,"socketWaiting":0,"resourcePaused":false})");
}

TEST_F(SyncStatusTest, OpenChatsAreListedLocalInIdOrder) {
  for (const char* id : {"b", "a1", "a"}) open(id);
  auto reply = run(handle_sync_status(*host_)).value();
  EXPECT_EQ(
      json::serialize(reply.at("chats")),
      R"([{"chat":"a","room":null,"state":"local"},{"chat":"a1","room":null,"state":"local"},)"
      R"({"chat":"b","room":null,"state":"local"}])");
  EXPECT_EQ(reply.at("resources").at("openDocuments"), 3);
}

// What holds each open chat is counted once per reason; a chat in a room is not also counted as
// waiting; a store that cannot count its durable work leaves only "durable" empty.
TEST_F(SyncStatusTest, ResourcesCountWhatHoldsEachOpenChat) {
  auto with_view = [](const dochost::OpenChatDocPtr& entry, ChatSyncView view) {
    entry->sync_view = [view] { return std::optional<ChatSyncView>(view); };
  };
  const std::int64_t now = util::now_unix_ms();
  with_view(open("in-room"), ChatSyncView{.room_active = true, .waiting = true});
  auto waiting = open("waiting");
  with_view(waiting, ChatSyncView{.waiting = true});
  waiting->last_access_ms = now - 60'000;
  auto watched = open("watched");
  watched->viewers->store(1);
  const chat_doc::ChatDocPtr held = watched->doc;
  with_view(open("unstored"), ChatSyncView{.storage_failed = true});
  {
    auto db = util::sqlite::Database::open(dir_.db());
    ASSERT_TRUE(db->exec("DROP TABLE chat_outbox"));
  }
  auto resources = run(handle_sync_status(*host_)).value().at("resources").as_object();
  EXPECT_EQ(resources.at("openDocuments"), 4);
  EXPECT_EQ(resources.at("waitingDocuments"), 1);
  EXPECT_GE(resources.at("oldestWaitingAccessAgeMs").to_number<std::int64_t>(), 60'000);
  EXPECT_EQ(json::serialize(resources.at("retainedBy")),
            R"({"views":1,"writers":1,"storageFailures":1,"connections":1})");
  EXPECT_TRUE(resources.at("durable").is_null());
  EXPECT_EQ(resources.at("activeClientLimit"), 28);
}

TEST_F(SyncStatusTest, ProbeAndConnectivityAnswerTheLocalOnlyShapes) {
  EXPECT_EQ(json::serialize(run(handle_probe_sync(*host_)).value()), "{}");
  open("c1");
  EXPECT_EQ(json::serialize(connectivity_snapshot(*host_)),
            R"({"state":"disabled","retryAtMs":0,"chats":[]})");
}

// WatchConnectivity: the snapshot at once, nothing while documents come and go without changing
// it, and the end of the stream when the host shuts down.
TEST_F(SyncStatusTest, ConnectivityStreamSendsTheSnapshotAndEndsAtShutdown) {
  // No registry, as without one; each look at the snapshot asks for it.
  auto looks = std::make_shared<int>(0);
  ConnectivityInputs inputs;
  inputs.registry = [looks]() -> std::optional<RegistryLink> {
    ++*looks;
    return std::nullopt;
  };
  auto stream = ConnectivityStream::open(*host_, inputs);
  auto first = run(stream.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(json::serialize(*first), R"({"state":"disabled","retryAtMs":0,"chats":[]})");
  bool ended = false;
  std::optional<json::value> second;
  boost::asio::co_spawn(
      io_,
      [](ConnectivityStream* s, std::optional<json::value>* out,
         bool* done) -> boost::asio::awaitable<void> {
        *out = co_await s->next();
        *done = true;
      }(&stream, &second, &ended),
      boost::asio::detached);
  open("c1");
  open("c2");
  // The publisher looks again at its next tick; a snapshot it sent would reach the stream then.
  const int seen = *looks;
  ASSERT_TRUE(run_until([&] { return *looks > seen; }));
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  EXPECT_FALSE(ended);
  run(host_->shutdown());
  ASSERT_TRUE(run_until([&] { return ended; }));
  EXPECT_FALSE(second);
  host_.reset();
}

// A chat the rooms sync, its view set by hand.
struct FakeView {
  ChatSyncView view;
  void install(OpenChatDoc& entry) {
    entry.sync_view = [this] { return std::optional<ChatSyncView>(view); };
  }
};

TEST_F(SyncStatusTest, ASyncedChatListsItsRoomsThirteenKeysAndItsState) {
  auto entry = open("c1");
  FakeView fake;
  fake.install(*entry);
  fake.view.room_active = true;
  auto state = [&] {
    auto reply = run(handle_sync_status(*host_)).value();
    return std::string(reply.at("chats").at(0).at("state").as_string());
  };
  EXPECT_EQ(state(), "connecting");  // admitted, no room yet
  ChatRoomNumbers room;
  room.connected = true;
  room.cursor = 7;
  room.head_seq = 9;
  room.pending_pushes = 3;
  fake.view.room = room;
  fake.view.room_up = true;
  EXPECT_EQ(state(), "connecting");
  fake.view.room->pending_pushes = 0;
  EXPECT_EQ(state(), "synced");
  auto reply = run(handle_sync_status(*host_)).value();
  EXPECT_EQ(json::serialize(reply.at("chats").at(0).at("room")),
            R"({"connected":true,"cursor":7,"headSeq":9,"seqFloor":0,"checkpointSeq":0,)"
            R"("checkpointSize":0,"rowCount":0,"rowBytes":0,"pendingPushes":0,"rejoins":0,)"
            R"("disconnects":0,"rejected":0,"serverResets":0})");
  const auto& resources = reply.at("resources");
  EXPECT_EQ(resources.at("retainedBy").at("connections"), 1);
  EXPECT_EQ(resources.at("waitingDocuments"), 0);

  // Waiting for a room: counted as waiting, with the age of its last access.
  fake.view = ChatSyncView{};
  fake.view.waiting = true;
  entry->last_access_ms = util::now_unix_ms() - 5'000;
  reply = run(handle_sync_status(*host_)).value();
  EXPECT_EQ(reply.at("chats").at(0).at("state"), "waiting");
  EXPECT_TRUE(reply.at("chats").at(0).at("room").is_null());
  EXPECT_EQ(reply.at("resources").at("waitingDocuments"), 1);
  EXPECT_GE(reply.at("resources").at("oldestWaitingAccessAgeMs").as_uint64(), 5'000u);
  EXPECT_EQ(reply.at("resources").at("retainedBy").at("connections"), 0);

  // Both flags: a connection, never waiting.
  fake.view.room_active = true;
  reply = run(handle_sync_status(*host_)).value();
  EXPECT_EQ(reply.at("resources").at("waitingDocuments"), 0);
  EXPECT_EQ(reply.at("resources").at("retainedBy").at("connections"), 1);

  fake.view.storage_failed = true;
  reply = run(handle_sync_status(*host_)).value();
  EXPECT_EQ(reply.at("chats").at(0).at("state"), "storageError");
  EXPECT_EQ(reply.at("resources").at("retainedBy").at("storageFailures"), 1);
}

// WatchConnectivity's item for synced chats, with the 4-second grace on a clock of the test's.
TEST_F(SyncStatusTest, ConnectivityHidesOutagesShorterThanFourSeconds) {
  using namespace std::chrono_literals;
  auto entry = open("c1");
  FakeView fake;
  fake.install(*entry);
  ChatRoomNumbers room;
  room.pending_pushes = 1;
  fake.view.room_active = true;
  fake.view.room = room;
  fake.view.room_up = fake.view.delivery_live = true;
  auto now = GraceTracker::Clock::time_point{} + 1000s;
  bool offline = false;
  bool registry_up = true;
  ConnectivityInputs inputs;
  inputs.edge_configured = true;
  inputs.now = [&] { return now; };
  inputs.offline = [&] { return offline; };
  inputs.registry = [&] { return std::optional<RegistryLink>(RegistryLink{registry_up, 0, {}}); };
  auto snapshot = [&] { return json::serialize(connectivity_snapshot(*host_, inputs)); };

  EXPECT_EQ(
      snapshot(),
      R"({"state":"connected","retryAtMs":0,"chats":[{"chatId":"c1",)"
      R"("syncState":"connecting","connected":true,"deliveryLive":true,"pendingPushes":1}]})");
  fake.view.room->pending_pushes = 0;
  EXPECT_EQ(snapshot(),
            R"({"state":"connected","retryAtMs":0,"chats":[{"chatId":"c1",)"
            R"("syncState":"synced","connected":true,"deliveryLive":true,"pendingPushes":0}]})");

  // The room drops: still "connected" for 3 s, not at 4 s.
  fake.view.room_up = fake.view.delivery_live = false;
  auto chat = [&] { return connectivity_snapshot(*host_, inputs).at("chats").at(0); };
  EXPECT_EQ(chat().at("connected"), true);
  now += 3999ms;
  EXPECT_EQ(chat().at("connected"), true);
  EXPECT_EQ(chat().at("syncState"), "connecting");
  now += 1ms;
  EXPECT_EQ(chat().at("connected"), false);
  // Back: no trace, and a new drop starts its own grace.
  fake.view.room_up = fake.view.delivery_live = true;
  EXPECT_EQ(chat().at("connected"), true);
  fake.view.room_up = fake.view.delivery_live = false;
  now += 2s;
  EXPECT_EQ(chat().at("connected"), true);
  fake.view.room_up = fake.view.delivery_live = true;

  // The network offline for 5 s turns the whole state "offline" before the registry's.
  offline = true;
  registry_up = false;
  EXPECT_EQ(connectivity_snapshot(*host_, inputs).at("state"), "connected");
  now += 5s;
  EXPECT_EQ(connectivity_snapshot(*host_, inputs).at("state"), "offline");
  offline = false;
  EXPECT_EQ(connectivity_snapshot(*host_, inputs).at("state"), "reconnecting");
  registry_up = true;
  EXPECT_EQ(connectivity_snapshot(*host_, inputs).at("state"), "connected");

  // A chat waiting for a room; one without sync interest; with no edge every chat is local.
  fake.view = ChatSyncView{};
  fake.view.waiting = true;
  EXPECT_EQ(chat().at("syncState"), "waiting");
  fake.view.waiting = false;
  EXPECT_EQ(chat().at("syncState"), "local");
  inputs.edge_configured = false;
  fake.view.room_active = true;
  EXPECT_EQ(chat().at("syncState"), "local");
  inputs.registry = nullptr;
  EXPECT_EQ(snapshot(), R"({"state":"disabled","retryAtMs":0,"chats":[]})");
}

}  // namespace
}  // namespace rovedizi::dispatch
