// The local-only sync reports: SyncStatus, its resource report, ProbeSync and the connectivity
// snapshot.

#include "engine/dochost/sync_status.h"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>

#include "engine/dochost/testing/host_fixture.h"

namespace rovedizi::dochost {
namespace {

namespace json = boost::json;

class SyncStatusTest : public testing::HostFixture {};

TEST_F(SyncStatusTest, NothingOpenAnswersTheEmptyShapes) {
  auto reply = run(handle_sync_status(*host_)).value().as_object();
  // Collects the keys in the order they are stored; lookups with at() alone would miss a
  // reordering.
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
  // Comparing serialized text checks names, order and values together.
  EXPECT_EQ(json::serialize(resources.at("retainedBy")),
            R"({"views":0,"writers":0,"storageFailures":0,"connections":0})");
  EXPECT_TRUE(resources.at("openFileDescriptors").is_null());
  // The value depends on the machine, so any integer passes. A null from a failed getrlimit would
  // not.
  EXPECT_TRUE(resources.at("fileDescriptorLimit").is_uint64() ||
              resources.at("fileDescriptorLimit").is_int64());
  // An object here, and not null, also shows that the store's counts could be read.
  EXPECT_EQ(json::serialize(resources.at("durable")), R"({"pendingBatches":0,"pendingJobs":0})");
  EXPECT_EQ(resources.at("activeClientLimit"), 28);
  EXPECT_EQ(resources.at("budget").at("resourcePaused"), false);
}

// Opens the chats as b, a1, a and expects a, a1, b, including the case where one id is a prefix of
// another.
TEST_F(SyncStatusTest, OpenChatsAreListedLocalInIdOrder) {
  for (const char* id : {"b", "a1", "a"}) open(id);
  auto reply = run(handle_sync_status(*host_)).value();
  EXPECT_EQ(
      json::serialize(reply.at("chats")),
      R"([{"chat":"a","room":null,"state":"local"},{"chat":"a1","room":null,"state":"local"},)"
      R"({"chat":"b","room":null,"state":"local"}])");
  EXPECT_EQ(reply.at("resources").at("openDocuments"), 3);
}

TEST_F(SyncStatusTest, ProbeAndConnectivityAnswerTheLocalOnlyShapes) {
  EXPECT_EQ(json::serialize(run(handle_probe_sync(*host_)).value()), "{}");
  // An open chat must not appear in the snapshot's `chats`.
  open("c1");
  EXPECT_EQ(json::serialize(connectivity_snapshot(*host_)),
            R"({"state":"disabled","retryAtMs":0,"chats":[]})");
}

// WatchConnectivity: the snapshot at once, nothing while documents come and go without changing
// it, and the end of the stream when the host shuts down.
TEST_F(SyncStatusTest, ConnectivityStreamSendsTheSnapshotAndEndsAtShutdown) {
  auto stream = ConnectivityStream::open(*host_);
  auto first = run(stream.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(json::serialize(*first), R"({"state":"disabled","retryAtMs":0,"chats":[]})");
  bool ended = false;
  std::optional<json::value> second;
  // The second next() has nothing to send until shutdown, so it runs detached while the test goes
  // on. The lambda takes its pointers as parameters, which are copied into the coroutine frame;
  // captures would die with the temporary closure.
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
  // Gives the waiting coroutine time to wake for both opens, compare equal snapshots and go back
  // to waiting.
  settle_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(ended);
  run(host_->shutdown());
  // The coroutine writes to locals of this test, so it must have finished before they go out of
  // scope.
  ASSERT_TRUE(run_until([&] { return ended; }));
  // Empty means the stream ended, as opposed to sending one more snapshot.
  EXPECT_FALSE(second);
  // The stream still holds a bare pointer to the host, so next() must not be called after this.
  host_.reset();
}

}  // namespace
}  // namespace rovedizi::dochost
