// The chat sync rooms inside a document host, without an edge server that answers: an opened
// synced chat waits, takes a slot at the next tick, and reports itself through its sync view.
// With a plain HTTP server on 127.0.0.1 as the edge (its rooms never come up), a chat holding a
// room uploads its transcript summary as the room's tail, one upload at a time.

#include "engine/chats/chat_sync/rooms.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "chat_doc/meta.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "engine/dispatch/sync_status.h"
#include "util/http/testing/http_server.h"
#include "util/sqlite.h"
#include "util/testing/log_capture.h"

namespace rovedizi::chat_sync {
namespace {

namespace asio = boost::asio;

class ChatSyncRoomsTest : public dochost::testing::HostFixture {
 protected:
  std::shared_ptr<ChatSyncRooms> rooms_;

  // An edge nobody answers on, and a session token.
  virtual ChatSyncSettings settings() {
    ChatSyncSettings settings;
    settings.edge_base = "http://127.0.0.1:9";
    settings.device_id = "device-a";
    settings.tokens = []() -> asio::awaitable<std::expected<std::string, sync::ChatClientError>> {
      co_return std::string("tok");
    };
    settings.store = store_;
    settings.tick = std::chrono::milliseconds(10);
    return settings;
  }
  dochost::DocHostOptions options() override {
    auto o = HostFixture::options();
    rooms_ = std::make_shared<ChatSyncRooms>(io_.get_executor(), settings());
    o.chat_sync_opened = [rooms = rooms_](const dochost::OpenChatDocPtr& entry) {
      rooms->opened(entry);
    };
    return o;
  }
  void TearDown() override {
    run(rooms_->stop());
    HostFixture::TearDown();
  }
};

TEST_F(ChatSyncRoomsTest, AnOpenedSyncedChatWaitsThenTakesASlotAndReportsItsRoom) {
  auto entry = open("c1");
  ASSERT_TRUE(entry->sync_view);
  auto view = entry->sync_view();
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->waiting);
  EXPECT_FALSE(view->room_active);

  ASSERT_TRUE(run_until([&] {
    auto v = entry->sync_view();
    return v && v->room_active && v->room;
  }));
  EXPECT_EQ(rooms_->admitted(), 1u);
  auto reply = run(dispatch::handle_sync_status(*host_)).value();
  const auto& chat = reply.at("chats").at(0);
  EXPECT_EQ(chat.at("chat"), "c1");
  EXPECT_EQ(chat.at("state"), "connecting");  // admitted, its room not up
  EXPECT_TRUE(chat.at("room").is_object());
  EXPECT_EQ(reply.at("resources").at("retainedBy").at("connections"), 1);

  // A local change reaches the durable outbox through the room's ordered insert.
  ASSERT_TRUE(dochost::write_user_message(*entry->doc, "m1", "hello", 1, "device-a").value());
  ASSERT_TRUE(run_until([&] {
    auto store = store_;
    return store->outbox_nonempty("c1").value_or(false);
  }));
  ASSERT_TRUE(run_until([&] {
    auto v = entry->sync_view();
    return v && v->room && v->room->pending_pushes >= 1;
  }));
  // An admitted chat stays open in the cache.
  EXPECT_TRUE(run(host_->is_doc_pinned(entry)));
}

class ChatSyncTailTest : public ChatSyncRoomsTest {
 protected:
  util::http::testing::HttpServer edge_;

  // The test server as the edge (its rooms never come up), and a token.
  ChatSyncSettings settings() override {
    auto settings = ChatSyncRoomsTest::settings();
    settings.edge_base = edge_.base() + "/";
    settings.tokens = []() -> asio::awaitable<std::expected<std::string, sync::ChatClientError>> {
      co_return std::string("tok");
    };
    return settings;
  }
  // The tail uploads the edge received, in order.
  std::vector<util::http::testing::Received> tails() const {
    std::vector<util::http::testing::Received> out;
    for (auto& r : edge_.received()) {
      if (r.target == "/chat2/c1/tail") out.push_back(r);
    }
    return out;
  }
};

// At the drain's snapshot deadline a chat holding a room builds its summary and PUTs it.
TEST_F(ChatSyncTailTest, AChatHoldingARoomUploadsItsSummaryAtTheSnapshotDeadline) {
  edge_.route("/chat2/c1/tail", util::http::testing::Route{200, "{}"});
  auto entry = open("c1");
  ASSERT_TRUE(run_until([&] {
    auto v = entry->sync_view();
    return v && v->room;
  }));
  ASSERT_TRUE(dochost::write_user_message(*entry->doc, "m1", "hello tail", 1, "device-a").value());
  ASSERT_TRUE(run_until([&] {
    for (const auto& t : tails()) {
      if (t.body.find("hello tail") != std::string::npos) return true;
    }
    return false;
  }));
  const auto put = tails().back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(put.headers.at("content-type"), "application/json");
  const auto summary = boost::json::parse(put.body).as_object();
  EXPECT_EQ(summary.at("chatId"), "c1");
  EXPECT_EQ(summary.at("schemaVersion"), 1);
  EXPECT_EQ(summary.at("totalMessages"), 1);
  ASSERT_EQ(summary.at("messages").as_array().size(), 1u);
  EXPECT_EQ(summary.at("messages").at(0).at("id"), "m1");
}

// While an upload is in flight, later summaries wait and only the newest is sent after it: an
// older summary never lands on the edge after a newer one.
TEST_F(ChatSyncTailTest, TailUploadsOfAChatGoOneAtATimeNewestFirst) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  util::http::testing::Route held{200, "{}"};
  held.on_request = [release](const util::http::testing::Received& got,
                              util::http::testing::Route&) {
    if (got.body != "s1") return;
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  edge_.route("/chat2/c1/tail", held);
  auto entry = open("c1");
  entry->upload_tail = nullptr;  // the drain's own summaries stay out of this sequence
  rooms_->upload_tail("c1", "s1");
  rooms_->upload_tail("c1", "s2");
  rooms_->upload_tail("c1", "s3");
  ASSERT_TRUE(run_until([&] { return !tails().empty(); }));
  release->store(true);
  ASSERT_TRUE(run_until([&] { return tails().size() >= 2; }));
  // A later summary follows whatever was still queued.
  rooms_->upload_tail("c1", "s4");
  ASSERT_TRUE(run_until([&] { return tails().size() >= 3; }));
  std::vector<std::string> bodies;
  for (const auto& t : tails()) bodies.push_back(t.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"s1", "s3", "s4"}));
}

class ChatSyncReconcileTest : public ChatSyncRoomsTest {
 protected:
  // 40 chats hosted here, listed out of order; nothing before the registry has synced.
  ChatSyncSettings settings() override {
    auto settings = ChatSyncRoomsTest::settings();
    settings.hosted_chats = [synced = synced_,
                             asks = hosted_asks_]() -> std::optional<std::vector<std::string>> {
      ++*asks;
      if (!synced->load()) return std::nullopt;
      std::vector<std::string> ids;
      for (int i = 39; i >= 0; --i) ids.push_back("h" + std::to_string(10 + i));
      return ids;
    };
    return settings;
  }
  bool has_wake(const std::string& id) {
    auto version = store_->job_version(id, "wake");
    return version && version->has_value();
  }
  std::shared_ptr<std::atomic<bool>> synced_ = std::make_shared<std::atomic<bool>>(false);
  // Asked at the start of each admission tick.
  std::shared_ptr<std::atomic<int>> hosted_asks_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ChatSyncReconcileTest,
       AScheduledReconcileGivesEveryHostedChatAWakeJobOnceTheRegistrySynced) {
  ASSERT_TRUE(store_->enqueue_job("*", "reconcile"));
  rooms_->start();
  // The second tick begins: the first found the registry not synced and did what it does then.
  ASSERT_TRUE(run_until([&] { return hosted_asks_->load() >= 2; }));
  EXPECT_TRUE(store_->reconcile_state().value().has_value());
  EXPECT_FALSE(has_wake("h10"));
  synced_->store(true);
  ASSERT_TRUE(run_until([&] { return !store_->reconcile_state().value().has_value(); }));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(has_wake("h" + std::to_string(10 + i))) << i;
}

class ChatSyncSignOutTest : public ChatSyncRoomsTest {
 protected:
  // A token while `signed_in_`, "signed out" after; the sign-in's changes come from `auth_`.
  ChatSyncSettings settings() override {
    auto settings = ChatSyncRoomsTest::settings();
    settings.tokens =
        [signed_in =
             signed_in_]() -> asio::awaitable<std::expected<std::string, sync::ChatClientError>> {
      if (!signed_in->load()) co_return std::unexpected(sync::ChatClientError::auth("signed out"));
      co_return std::string("tok");
    };
    settings.watch_auth = [this]() -> ChangeWait {
      auto changes = std::make_shared<util::WatchReceiver<int>>(auth_.subscribe());
      return [changes, waits = waits_] {
        ++*waits;
        return changes->changed();
      };
    };
    return settings;
  }
  void auth_changed() { auth_.send(auth_.borrow() + 1); }

  std::shared_ptr<std::atomic<bool>> signed_in_ = std::make_shared<std::atomic<bool>>(true);
  // How often a room's sign-out watch began to wait for the next change.
  std::shared_ptr<std::atomic<int>> waits_ = std::make_shared<std::atomic<int>>(0);
  util::WatchSender<int> auth_ = util::make_watch<int>(io_.get_executor(), 0).sender;
};

TEST_F(ChatSyncSignOutTest, SigningOutWhileAdmittedLeavesTheRoom) {
  auto entry = open("c1");
  ASSERT_TRUE(run_until([&] { return rooms_->room("c1") != nullptr; }));
  auto room = rooms_->room("c1");
  ASSERT_TRUE(run_until([&] { return waits_->load() >= 1; }));
  // A change that leaves the account signed in keeps the room: the watch has looked at it once
  // it waits for the next one.
  const int waits = waits_->load();
  auth_changed();
  ASSERT_TRUE(run_until([&] { return waits_->load() > waits || rooms_->room("c1") != room; }));
  EXPECT_EQ(rooms_->room("c1"), room);
  signed_in_->store(false);
  auth_changed();
  ASSERT_TRUE(run_until([&] { return rooms_->room("c1") == nullptr; }));
  EXPECT_TRUE(room->stopped());
}

class ChatSyncSignedOutAtJoinTest : public ChatSyncRoomsTest {
 protected:
  // "Signed out", answered only once the test releases it; how often it was asked.
  ChatSyncSettings settings() override {
    auto settings = ChatSyncRoomsTest::settings();
    settings.tokens =
        [released = released_,
         asked = asked_]() -> asio::awaitable<std::expected<std::string, sync::ChatClientError>> {
      asked->fetch_add(1);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!released->load()) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return std::unexpected(sync::ChatClientError::auth("signed out"));
    };
    settings.hosted_chats = [ticks = ticks_]() -> std::optional<std::vector<std::string>> {
      ++*ticks;
      return std::nullopt;
    };
    return settings;
  }

  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> asked_ = std::make_shared<std::atomic<int>>(0);
  // Admission ticks begun (each asks for the hosted chats; none are given).
  std::shared_ptr<std::atomic<int>> ticks_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ChatSyncSignedOutAtJoinTest, NoCredentialsRightAfterTheJoinDropsTheRoom) {
  util::testing::LogCapture logs;
  auto entry = open("c1");
  ASSERT_TRUE(run_until([&] { return asked_->load() >= 1 && rooms_->room("c1") != nullptr; }));
  auto room = rooms_->room("c1");
  released_->store(true);
  ASSERT_TRUE(run_until([&] { return rooms_->room("c1") == nullptr; }));
  EXPECT_TRUE(room->stopped());
  // The chat keeps its slot without a room: nothing admits or joins it again, through a whole
  // admission tick begun after the room went.
  const int ticks = ticks_->load();
  ASSERT_TRUE(run_until([&] { return ticks_->load() >= ticks + 2; }));
  EXPECT_EQ(rooms_->room("c1"), nullptr);
  EXPECT_EQ(logs.count("chat2 room admitted chat=c1"), 1u);
  auto view = entry->sync_view();
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->room_active);
  EXPECT_FALSE(view->room);
}

class ChatSyncColdChatTest : public ChatSyncRoomsTest {
 protected:
  // Chats with wake jobs open as chats of the earlier generation: "s-here" hosted here,
  // "s-moved" hosted on another device and moved onto chat sync while its document stays open,
  // the others hosted on another device.
  ChatSyncSettings settings() override {
    auto settings = ChatSyncRoomsTest::settings();
    settings.open_chat = [this](std::string chat_id)
        -> asio::awaitable<std::expected<ChatSyncSettings::Opened, MigrationError>> {
      opened_.push_back(chat_id);
      if (chat_id == "s-gone") co_return std::unexpected(gone());
      if (chat_id == "s-here") co_return ChatSyncSettings::Opened::seed_armed;
      if (chat_id == "s-moved") co_return ChatSyncSettings::Opened::moved_elsewhere;
      co_return ChatSyncSettings::Opened::hosted_elsewhere;
    };
    return settings;
  }
  bool has_wake(const std::string& id) {
    auto version = store_->job_version(id, "wake");
    return version && version->has_value();
  }
  // How the open of "s-gone" fails.
  static MigrationError gone() {
    return MigrationError::of(
        MigrationError::Case::ChatUnopened,
        engine::EngineError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  std::vector<std::string> opened_;
};

// An earlier-generation chat hosted elsewhere loses its wake job; one hosted here, and an open
// one moved onto chat sync elsewhere, keep theirs (the one hosted here until its seed has moved
// it onto chat sync).
TEST_F(ChatSyncColdChatTest, AnEarlierGenerationChatLosesItsWakeJobOnlyWhenHostedElsewhere) {
  const std::vector<std::string> kept = {"s-here", "s-moved"};
  ASSERT_TRUE(store_->enqueue_job("s-away", "wake"));
  for (const auto& id : kept) ASSERT_TRUE(store_->enqueue_job(id, "wake"));
  rooms_->start();
  ASSERT_TRUE(run_until([&] { return !has_wake("s-away"); }));
  for (const auto& id : kept) {
    ASSERT_TRUE(run_until([&] { return std::count(opened_.begin(), opened_.end(), id) >= 2; }))
        << id;
    EXPECT_TRUE(has_wake(id)) << id;
  }
  EXPECT_EQ(rooms_->admitted(), 0u);
}

// A chat whose document cannot be opened is put off with the open's error and keeps its wake.
TEST_F(ChatSyncColdChatTest, AChatThatCannotBeOpenedIsDeferredWithTheOpensError) {
  ASSERT_TRUE(store_->enqueue_job("s-gone", "wake"));
  util::testing::LogCapture logs;
  rooms_->start();
  const std::string deferred = "durable sync work deferred chat=s-gone error=" + to_string(gone());
  ASSERT_TRUE(run_until([&] { return logs.count(deferred); }));
  EXPECT_TRUE(has_wake("s-gone"));
  EXPECT_EQ(rooms_->admitted(), 0u);
}

class ChatSyncClosedChatTest : public ChatSyncColdChatTest {
 protected:
  // Rows as the registry holds them; the chats in `unreadable_` have a row that does not decode.
  ChatSyncSettings settings() override {
    auto settings = ChatSyncColdChatTest::settings();
    settings.chat_row =
        [this](std::string_view id) -> std::expected<std::optional<AdmissionRow>, util::JsonError> {
      if (unreadable_.contains(std::string(id))) return std::unexpected(util::missing_field("id"));
      auto it = rows_.find(std::string(id));
      if (it == rows_.end()) return std::nullopt;
      return it->second;
    };
    return settings;
  }
  bool opened(const std::string& id) const {
    return std::find(opened_.begin(), opened_.end(), id) != opened_.end();
  }
  std::map<std::string, AdmissionRow> rows_;
  std::set<std::string> unreadable_;
};

// A chat with durable work that is not open is judged before anything opens it: from its stored
// snapshot's epoch, then its registry row.
TEST_F(ChatSyncClosedChatTest, AClosedChatIsJudgedFromItsStoredEpochAndRowWithoutOpeningIt) {
  rows_["away"] = AdmissionRow{"device-b", 1};
  rows_["moved"] = AdmissionRow{"device-b", 2};
  rows_["here"] = AdmissionRow{"device-a", 1};
  rows_["synced"] = AdmissionRow{"device-b", 1};
  unreadable_ = {"broken"};
  ASSERT_TRUE(store_->save_snapshot_with_cursor("synced", store::Bytes{}, 0, 2));
  for (const auto* id : {"away", "broken", "here", "moved", "norow", "synced"}) {
    ASSERT_TRUE(store_->enqueue_job(id, "wake"));
  }
  util::testing::LogCapture logs;
  rooms_->start();
  ASSERT_TRUE(run_until([&] {
    return !has_wake("away") && opened("here") && opened("moved") && opened("norow") &&
           opened("synced") && logs.count("sync admission eligibility deferred chat=broken") > 0;
  }));
  EXPECT_FALSE(opened("away"));
  // An unreadable row is neither taken for one hosted here nor the end of the wake.
  EXPECT_FALSE(opened("broken"));
  EXPECT_TRUE(has_wake("broken"));
  EXPECT_NE(logs.text().find("chat=broken error=missing field `id`"), std::string::npos);
  EXPECT_EQ(logs.count("durable sync work deferred"), 0u);
}

TEST_F(ChatSyncClosedChatTest, AStoredEpochThatCannotBeReadDefersTheChat) {
  {
    auto db = util::sqlite::Database::open(dir_.db());
    ASSERT_TRUE(db->exec(
        "INSERT INTO snapshots (doc_id, bytes, saved_at, epoch) VALUES ('bad', x'00', 1, -1)"));
  }
  ASSERT_TRUE(store_->enqueue_job("bad", "wake"));
  ASSERT_TRUE(store_->enqueue_job("norow", "wake"));
  util::testing::LogCapture logs;
  rooms_->start();
  ASSERT_TRUE(run_until([&] {
    return opened("norow") && logs.count("sync admission eligibility deferred chat=bad") > 0;
  }));
  EXPECT_FALSE(opened("bad"));
  EXPECT_TRUE(has_wake("bad"));
}

// A host that keeps one document open, and an admission that opens chats with durable work
// through it, as the engine's does (each open counted).
class ChatSyncDurableWorkTest : public ChatSyncRoomsTest {
 protected:
  ChatSyncSettings settings() override {
    auto settings = ChatSyncRoomsTest::settings();
    settings.open_chat = [this](std::string chat_id)
        -> asio::awaitable<std::expected<ChatSyncSettings::Opened, MigrationError>> {
      ++opens_[chat_id];
      auto opening = host_->open_chat_doc(std::move(chat_id));
      auto opened = co_await std::move(opening);
      if (!opened) {
        co_return std::unexpected(
            MigrationError::of(MigrationError::Case::ChatUnopened, std::move(opened.error())));
      }
      co_return ChatSyncSettings::Opened::chat_sync;
    };
    return settings;
  }
  dochost::DocHostOptions options() override {
    auto o = ChatSyncRoomsTest::options();
    o.max_open = 1;
    return o;
  }
  // A synced chat left by an earlier run: its stored document and a batch in its outbox.
  void store_closed_chat(const std::string& chat_id) {
    auto doc = chat_doc::schema::write_schema_version(chat_id).value();
    auto bytes = chat_doc::schema::export_snapshot(*doc).value();
    ASSERT_TRUE(store_->save_snapshot_with_cursor(chat_id, store::bytes_of(bytes), 0, 2));
    ASSERT_TRUE(store_->append_outbox(chat_id, chat_id + "-batch", store::bytes_of(bytes)));
  }
  bool room_active(const std::string& chat_id) const {
    auto view = rooms_->view(chat_id);
    return view && view->room_active;
  }
  std::map<std::string, int> opens_;
};

// With the host's cache full of a watched chat, closed chats whose outboxes have rows each take
// their slot in the step that opens them: the next one's open finds the first holding its room
// and leaves it open, so none is closed again and reopened.
TEST_F(ChatSyncDurableWorkTest, ClosedChatsWithOutboxRowsTakeTheirSlotsAsTheyOpen) {
  for (const auto* id : {"c-cold-1", "c-cold-2", "c-cold-3"}) {
    ASSERT_NO_FATAL_FAILURE(store_closed_chat(id));
  }
  auto viewed = open("c-viewed");
  dochost::ViewerGuard watching(*viewed);
  rooms_->start();
  ASSERT_TRUE(run_until([&] {
    return room_active("c-cold-1") && room_active("c-cold-2") && room_active("c-cold-3");
  }));
  EXPECT_EQ(opens_,
            (std::map<std::string, int>{{"c-cold-1", 1}, {"c-cold-2", 1}, {"c-cold-3", 1}}));
  for (const auto* id : {"c-cold-1", "c-cold-2", "c-cold-3"}) {
    auto entry = host_->find_open_doc(id);
    ASSERT_NE(entry, nullptr) << id;
    EXPECT_TRUE(run(host_->is_doc_pinned(entry))) << id;
  }
  EXPECT_EQ(rooms_->admitted(), 4u);
}

}  // namespace
}  // namespace rovedizi::chat_sync
