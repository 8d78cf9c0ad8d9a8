#include "engine/chats/relay/remote_wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "engine/chats/dochost/testing/host_fixture.h"
#include "engine/dispatch/chat_handlers.h"
#include "util/http/testing/http_server.h"
#include "util/sqlite.h"
#include "util/testing/log_capture.h"

namespace rovedizi::relay {
namespace {

using dochost::DocHostOptions;
using dochost::EdgeSyncSettings;

namespace asio = boost::asio;
using util::http::testing::HttpServer;
using util::http::testing::Received;
using util::http::testing::Route;

asio::awaitable<std::expected<std::string, sync::ChatClientError>> fixed_token(std::string token) {
  co_return token;
}

// A host with edge sync settings whose edge is a local HTTP server; the test decides which
// device hosts each chat and whether the registry has synced.
class RemoteWakeTest : public dochost::testing::HostFixture {
 protected:
  DocHostOptions options() override {
    DocHostOptions o = HostFixture::options();
    EdgeSyncSettings edge;
    edge.edge_base = edge_.base() + "/";
    edge.tokens = [] { return fixed_token("tok-1"); };
    edge.remote_host = [this](std::string_view chat_id) -> std::optional<std::string> {
      ++host_lookups_;
      auto it = hosts_.find(std::string(chat_id));
      if (it == hosts_.end()) return std::nullopt;
      return it->second;
    };
    edge.has_registry_replica = [this] {
      ++registry_replica_checks_;
      return true;
    };
    edge.registry_synced = [this] { return ++synced_checks_ > unsynced_checks_; };
    o.edge_sync = std::move(edge);
    return o;
  }

  std::optional<std::int64_t> job(const std::string& chat_id) {
    return store_->job_version(chat_id, kRemoteWakeJob).value();
  }
  void wake(const std::string& chat_id) { run(wake_remote_host(host_->handle(), chat_id)); }
  // The nudges the edge received for device "dev/b".
  std::vector<Received> nudges() const {
    std::vector<Received> out;
    for (auto& r : edge_.received()) {
      if (r.target == kNudgePath) out.push_back(r);
    }
    return out;
  }
  // Answers the nudges with these statuses in turn (the last one from then on), running
  // `during` with each request first.
  void answer(std::vector<int> statuses, std::function<void()> during = {}) {
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    Route route(200, "{}");
    route.on_request = [statuses, during, served](const Received&, Route& reply) {
      const std::size_t n = served->fetch_add(1);
      reply.status = statuses[std::min(n, statuses.size() - 1)];
      if (during) during();
    };
    edge_.route(kNudgePath, std::move(route));
  }

  static constexpr const char* kNudgePath = "/device/dev%2Fb/nudge";
  HttpServer edge_;
  std::map<std::string, std::string> hosts_{{"c1", "dev/b"}};
  int host_lookups_ = 0;
  int registry_replica_checks_ = 0;  // one at each discovery pass's start, besides the recordings'
  std::atomic<int> synced_checks_{0};
  int unsynced_checks_ = 0;
};

TEST_F(RemoteWakeTest, RecordingNeedsAnotherHostAndBumpsTheJob) {
  run(record_remote_wake(*host_, "c-here"));
  EXPECT_FALSE(job("c-here"));
  run(record_remote_wake(*host_, "c1"));
  const auto first = job("c1");
  ASSERT_TRUE(first);
  run(record_remote_wake(*host_, "c1"));
  ASSERT_TRUE(job("c1"));
  EXPECT_GT(*job("c1"), *first);
}

// A wake row the store refuses to write is logged with the chat and the store's error, and
// nothing else happens.
TEST_F(RemoteWakeTest, AWakeTheStoreRefusesIsLoggedWithTheChatAndItsError) {
  auto other = util::sqlite::Database::open(dir_.db()).value();
  ASSERT_TRUE(
      other.exec("CREATE TRIGGER refuse_wake BEFORE INSERT ON chat_sync_jobs "
                 "BEGIN SELECT RAISE(ABORT, 'wake refused'); END"));
  util::testing::LogCapture log;
  run(record_remote_wake(*host_, "c1"));
  EXPECT_FALSE(job("c1"));
  const std::string text = log.text();
  const auto at = text.find("remote host wake persistence failed chat=c1 err=");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("wake refused", at), std::string::npos) << text;
}

TEST_F(RemoteWakeTest, AStoredMessageIntoARemotelyHostedChatRecordsTheWake) {
  rpc_types::QueueMessageParams params;
  params.chatId = "c1";
  params.text = "hello";
  auto reply = run(dispatch::handle_queue_message(*host_, params));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(job("c1"));
}

TEST_F(RemoteWakeTest, AnAcceptedOrRefusedNudgeWithNothingLeftToSendEndsTheJob) {
  for (const int status : {200, 204, 400, 403}) {
    SCOPED_TRACE(status);
    const std::size_t before = nudges().size();
    answer({status});
    ASSERT_TRUE(store_->enqueue_job("c1", kRemoteWakeJob));
    wake("c1");
    EXPECT_FALSE(job("c1"));
    auto seen = nudges();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& nudge = seen.back();
    EXPECT_EQ(nudge.method, "POST");
    EXPECT_EQ(nudge.headers.at("authorization"), "Bearer tok-1");
    EXPECT_EQ(boost::json::parse(nudge.body), boost::json::parse(R"({"chatId":"c1"})"));
  }
}

TEST_F(RemoteWakeTest, FailuresAreRetriedAndARefusalWithUnsentRowsKeepsTheJob) {
  // Rows not yet at the edge: no nudge may end the job.
  const store::Bytes row{1, 2, 3};
  ASSERT_TRUE(store_->append_outbox("c1", "b-1", row));
  ASSERT_TRUE(store_->enqueue_job("c1", kRemoteWakeJob));
  const auto version = job("c1");
  answer({500, 503, 403});
  wake("c1");
  EXPECT_EQ(nudges().size(), 3u);
  EXPECT_EQ(job("c1"), version);
}

TEST_F(RemoteWakeTest, AChatWrittenDuringTheRequestKeepsItsNewerJob) {
  struct Case {
    int status;
    std::size_t nudges;
    bool kept;
  };
  // Refused: the task ends with the newer job left. Accepted: the task nudges again for the
  // newer job and ends it.
  for (const Case c : {Case{403, 1, true}, Case{200, 2, false}}) {
    SCOPED_TRACE(c.status);
    const std::size_t before = nudges().size();
    ASSERT_TRUE(store_->enqueue_job("c1", kRemoteWakeJob));
    const auto version = job("c1");
    auto store = store_;
    auto bumped = std::make_shared<std::atomic<bool>>(false);
    answer({c.status}, [store, bumped] {
      if (!bumped->exchange(true)) (void)store->enqueue_job("c1", kRemoteWakeJob);
    });
    wake("c1");
    EXPECT_EQ(nudges().size(), before + c.nudges);
    if (c.kept) {
      ASSERT_TRUE(job("c1"));
      EXPECT_GT(*job("c1"), *version);
    } else {
      EXPECT_FALSE(job("c1"));
    }
  }
}

TEST_F(RemoteWakeTest, AChatHostedHereEndsItsJobOnceTheRegistryHasSynced) {
  for (const int unsynced : {0, 1}) {
    SCOPED_TRACE(unsynced);
    unsynced_checks_ = unsynced;
    synced_checks_ = 0;
    host_lookups_ = 0;
    ASSERT_TRUE(store_->enqueue_job("c-here", kRemoteWakeJob));
    wake("c-here");
    EXPECT_FALSE(job("c-here"));
    EXPECT_EQ(host_lookups_, unsynced + 1) << "looked again after the registry synced";
  }
  EXPECT_TRUE(nudges().empty());
}

TEST_F(RemoteWakeTest, NoJobNoNudge) {
  wake("c1");
  EXPECT_TRUE(nudges().empty());
  EXPECT_EQ(host_lookups_, 0);
}

TEST_F(RemoteWakeTest, DiscoveryWakesEveryChatWithAJob) {
  answer({200});
  std::vector<std::string> chats;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "w" + std::to_string(10 + i);
    hosts_[id] = "dev/b";
    chats.push_back(id);
    ASSERT_TRUE(store_->enqueue_job(id, kRemoteWakeJob));
  }
  start_remote_wake(*host_);
  ASSERT_TRUE(run_until([&] {
    for (const auto& id : chats) {
      if (job(id)) return false;
    }
    return true;
  }));
  std::set<std::string> nudged;
  for (const auto& n : nudges()) {
    nudged.insert(std::string(boost::json::parse(n.body).at("chatId").as_string()));
  }
  EXPECT_EQ(nudged, std::set<std::string>(chats.begin(), chats.end()));
}

// Once a pass found no job the passes list nothing more, until a wake is recorded: that one is
// found and nudged, and its job ended.
TEST_F(RemoteWakeTest, AWakeRecordedAfterTheStoreWasFoundEmptyIsDiscovered) {
  answer({200});
  start_remote_wake(*host_);
  // The third pass begins: the first listed the store and found it empty, the second listed
  // nothing.
  ASSERT_TRUE(run_until([&] { return registry_replica_checks_ >= 3; }));
  EXPECT_TRUE(nudges().empty());
  run(record_remote_wake(*host_, "c1"));
  ASSERT_TRUE(job("c1"));
  ASSERT_TRUE(run_until([&] { return !job("c1"); }));
  ASSERT_EQ(nudges().size(), 1u);
  EXPECT_EQ(boost::json::parse(nudges().front().body), boost::json::parse(R"({"chatId":"c1"})"));
}

// The discovery's pages over a real store: forty chats with jobs.
TEST_F(RemoteWakeTest, DiscoveryRunsAtMostEightTasksAndWalksThePagesInOrder) {
  std::vector<std::string> chats;
  for (int i = 0; i < 40; ++i) {
    chats.push_back("c" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    ASSERT_TRUE(store_->enqueue_job(chats.back(), kRemoteWakeJob));
  }
  ASSERT_TRUE(store_->enqueue_job("other", "wake"));
  WakeDiscovery d;
  auto list = [&] { return store_->list_jobs(kRemoteWakeJob, d.cursor, kWakePage).value(); };

  auto page = list();
  ASSERT_EQ(page.size(), 32u);
  auto started = take_wake_page(d, page);
  EXPECT_EQ(started, std::vector<std::string>(chats.begin(), chats.begin() + 8));
  EXPECT_EQ(d.cursor, "c07");
  // With eight running nothing more starts and the cursor stays.
  EXPECT_TRUE(take_wake_page(d, list()).empty());
  EXPECT_EQ(d.cursor, "c07");

  // Tasks end one after another; the walk goes on where it stopped, page by page.
  std::vector<std::string> all = started;
  for (int pass = 0; pass < 10 && !d.cursor.empty(); ++pass) {
    d.in_flight.clear();
    page = list();
    EXPECT_LE(page.size(), kWakePage);
    auto more = take_wake_page(d, page);
    EXPECT_LE(d.in_flight.size(), kMaxWakeTasks);
    all.insert(all.end(), more.begin(), more.end());
  }
  EXPECT_EQ(all, chats);
  EXPECT_TRUE(d.cursor.empty()) << "an empty page starts the cursor over";

  // From the start again: a chat whose task still runs is passed over, the cursor moves on.
  d.in_flight = {"c01"};
  started = take_wake_page(d, list());
  EXPECT_EQ(started, (std::vector<std::string>{"c00", "c02", "c03", "c04", "c05", "c06", "c07"}));
  EXPECT_EQ(d.cursor, "c07");
}

TEST(NudgeUrl, TrimsTheBaseAndEncodesTheDevice) {
  EXPECT_EQ(nudge_url("https://edge.example//", "a/b?c"),
            "https://edge.example/device/a%2Fb%3Fc/nudge");
  EXPECT_EQ(nudge_url("http://127.0.0.1:9", ".."), "http://127.0.0.1:9/device/%2E%2E/nudge");
}

}  // namespace
}  // namespace rovedizi::relay
