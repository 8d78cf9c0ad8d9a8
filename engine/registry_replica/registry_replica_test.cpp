#include "engine/registry_replica/registry_replica.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <set>

#include "engine/registry_replica/registry_replica_room.h"
#include "registry/exchange.h"
#include "registry/sidebar.h"
#include "store/testing/temp_store.h"
#include "util/http/testing/http_server.h"
#include "util/notifier.h"
#include "util/testing/log_capture.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::registry_replica {
namespace {

namespace asio = boost::asio;
using store::testing::TempDir;
using util::testing::run_until_done;

struct Host {
  explicit Host(std::optional<RegistryRoomConfig> with_room = std::nullopt, std::string edge = {})
      : room(std::move(with_room)), edge_url(std::move(edge)) {}
  std::optional<RegistryRoomConfig> room;
  std::string edge_url;
  TempDir dir;
  asio::io_context io;
  std::shared_ptr<store::DocsStore> store = *store::DocsStore::open(dir.db());
  std::shared_ptr<registry::SharedRegistry> shared = [] {
    auto s = std::make_shared<registry::SharedRegistry>();
    s->replica = registry::Registry("me");
    return s;
  }();
  std::shared_ptr<RegistryReplica> host = [this] {
    RegistryReplicaConfig config;
    config.device_id = "me";
    config.save_delay = std::chrono::milliseconds(5);
    config.room = room;
    config.edge_url = edge_url;
    return RegistryReplica::create(io.get_executor(), config, shared, store);
  }();

  ~Host() { run_until_done(io, host->close()); }

  void chat(std::string id) {
    std::lock_guard lock(shared->mutex);
    registry::Chat c;
    c.id = std::move(id);
    c.device_id = "me";
    (void)registry::upsert_chat(shared->replica, c);
  }
  std::size_t stored_chats() {
    auto bytes = *store->load_snapshot(registry::kSnapshotDocId);
    if (!bytes) return 0;
    auto loaded = registry::load_snapshot(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), "me");
    return registry::list_chats(*loaded).size();
  }
};

asio::awaitable<std::vector<bool>> persist_many(std::shared_ptr<RegistryReplica> host, int count) {
  using asio::experimental::awaitable_operators::operator&&;
  std::vector<bool> results;
  for (int i = 0; i < count; i += 2) {
    auto a = host->persist();
    auto b = host->persist();
    auto [first, second] = co_await (std::move(a) && std::move(b));
    results.push_back(first.has_value());
    results.push_back(second.has_value());
  }
  co_return results;
}

TEST(RegistryReplica, PersistSavesWritesMadeBeforeIt) {
  Host h;
  h.chat("a");
  h.chat("b");
  auto results = run_until_done(h.io, persist_many(h.host, 4));
  EXPECT_EQ(results, std::vector<bool>(4, true));
  EXPECT_EQ(h.stored_chats(), 2u);
}

TEST(RegistryReplica, ViewsPublishOnlyWhatChanged) {
  Host h;
  auto chats = h.host->chats();
  auto devices = h.host->devices();
  const auto chats_version = chats.version();
  h.host->refresh_views(false);
  EXPECT_EQ(chats.version(), chats_version);
  h.chat("a");
  h.host->refresh_views(false);
  EXPECT_EQ(chats.version(), chats_version + 1);
  EXPECT_EQ(chats.borrow()->size(), 1u);
  const auto devices_version = devices.version();
  // A tick republishes the chat list even unchanged, nothing else.
  h.host->refresh_views(true);
  EXPECT_EQ(chats.version(), chats_version + 2);
  EXPECT_EQ(devices.version(), devices_version);
}

TEST(RegistryReplica, NotifyCoalescesIntoOneRefreshAndOneDelayedSave) {
  Host h;
  auto chats = h.host->chats();
  const auto before = chats.version();
  for (int i = 0; i < 5; ++i) {
    h.chat("c" + std::to_string(i));
    h.host->notify_changed();
  }
  // The delayed save writes on the blocking pool: run until it has stored them all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (h.stored_chats() < 5u && std::chrono::steady_clock::now() < deadline)
    h.io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(h.stored_chats(), 5u);
  EXPECT_EQ(chats.version(), before + 1);
}

TEST(RegistryReplica, PreferencesRevisionRisesOnlyOnChange) {
  Host h;
  auto first = h.host->publish_preferences();
  EXPECT_EQ(h.host->publish_preferences(), first);
  {
    std::lock_guard lock(h.shared->mutex);
    registry::write_field(h.shared->replica, "preferences", "settle", registry::OpKind::Upsert,
                          registry::FieldMap{{"idleDays", boost::json::value(7)}});
  }
  auto second = h.host->publish_preferences();
  EXPECT_EQ(second->revision, first->revision + 1);
  EXPECT_EQ(second->settle.idle_days, 7u);
}

TEST(RegistryReplica, ClosingEndsTheViews) {
  Host h;
  auto chats = h.host->chats();
  run_until_done(h.io, h.host->close());
  EXPECT_TRUE(chats.closed());
  auto refused = run_until_done(h.io, h.host->persist());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().which, registry::RegistrySaveError::Case::Stopping);
  EXPECT_EQ(to_string(refused.error()), "registry snapshot save failed: the engine is stopping");
}

// The tasks that archive idle chats and resend turns after a usage limit act on the registry
// only while it is ready: at once without a room; with a room, not before the room has synced
// (here its edge server never answers: the room is joined over HTTP, but never connects).
TEST(RegistryReplica, TheRegistryIsReadyWithoutARoomAndNotWhileItsRoomHasNotSynced) {
  Host local;
  EXPECT_TRUE(local.host->registry_ready());

  RegistryRoomConfig room;
  room.edge_url = "https://127.0.0.1:1";
  room.token = []() -> asio::awaitable<std::expected<std::string, sync::edge::AccessTokenError>> {
    co_return std::string("token");
  };
  Host synced(room);
  EXPECT_FALSE(synced.host->registry_ready());
  synced.host->start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!synced.host->room_status() && std::chrono::steady_clock::now() < deadline)
    synced.io.run_one_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(synced.host->room_status());
  EXPECT_FALSE(synced.host->room_status()->connected);
  EXPECT_FALSE(synced.host->registry_ready());
}

// The sidebar preferences carry the room's synced flag: clear without a room; set once the
// room has synced (here by its HTTP pull, the socket's upgrade being refused), and published
// then although the preferences themselves did not change.
TEST(RegistryReplica, ThePreferencesShowSyncedOnceTheRoomHasSynced) {
  Host local;
  EXPECT_FALSE(local.host->publish_preferences()->synced);

  util::http::testing::HttpServer edge;
  edge.route("/registry//rows?since=0&beat=1",
             {200, R"({"seq":0,"full":false,"gcFloor":0,"rows":[]})"});
  RegistryRoomConfig room;
  room.edge_url = edge.base();
  room.token = []() -> asio::awaitable<std::expected<std::string, sync::edge::AccessTokenError>> {
    co_return std::string("token");
  };
  Host synced(room);
  auto preferences = synced.host->preferences();
  const auto before = preferences.borrow()->revision;
  EXPECT_FALSE(preferences.borrow()->synced);
  synced.host->start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!preferences.borrow()->synced && std::chrono::steady_clock::now() < deadline)
    synced.io.run_one_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(preferences.borrow()->synced);
  EXPECT_TRUE(synced.host->room_synced());
  EXPECT_EQ(preferences.borrow()->revision, before + 1);
  EXPECT_TRUE(synced.host->publish_preferences()->synced);
}

// A sync probe of a registry that has no room still asks the configured edge server for its
// health, at its base address with the trailing "/" dropped; without an edge it asks nothing.
TEST(RegistryReplica, ASyncProbeWithoutARoomAsksTheEdgeForItsHealth) {
  util::http::testing::HttpServer edge;
  edge.route("/health", {200, "{}"});
  Host local(std::nullopt, edge.base() + "/");
  local.host->probe_sync();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (edge.requests().empty() && std::chrono::steady_clock::now() < deadline)
    local.io.run_one_for(std::chrono::milliseconds(20));
  EXPECT_EQ(edge.requests(), std::vector<std::string>{"/health"});

  Host without_edge;
  without_edge.host->probe_sync();
  EXPECT_EQ(without_edge.io.poll(), 0u);
}

// A change of the credentials while the room is joined is looked at: the room stays while an
// account is signed in; once none is, the driver logs that it leaves and empties the room slot.
TEST(RegistryReplica, WithdrawnCredentialsLeaveTheJoinedRoom) {
  util::testing::LogCapture log;
  auto signed_in = std::make_shared<bool>(true);
  auto changed = std::make_shared<std::optional<util::Notifier>>();
  auto waits = std::make_shared<int>(0);  // how often the driver has waited for a change
  RegistryRoomConfig room;
  room.edge_url = "https://127.0.0.1:1";
  room.token =
      [signed_in]() -> asio::awaitable<std::expected<std::string, sync::edge::AccessTokenError>> {
    if (!*signed_in) co_return std::unexpected(sync::edge::AccessTokenError::signed_out());
    co_return std::string("token");
  };
  room.credentials_changed = [changed, waits]() -> asio::awaitable<void> {
    if (!*changed) changed->emplace(co_await asio::this_coro::executor);
    ++*waits;
    co_await (*changed)->wait();
  };
  Host h(room);
  h.host->start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(h.host->room_status() && *changed) && std::chrono::steady_clock::now() < deadline)
    h.io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(h.host->room_status());
  ASSERT_TRUE(*changed);

  // The driver looks at the change and waits for the next one, still in the room.
  (*changed)->notify_all();
  while (*waits < 2 && std::chrono::steady_clock::now() < deadline)
    h.io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_EQ(*waits, 2);
  EXPECT_TRUE(h.host->room_status()) << "still signed in";

  *signed_in = false;
  (*changed)->notify_all();
  while (h.host->room_status() && std::chrono::steady_clock::now() < deadline)
    h.io.run_one_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(h.host->room_status());
  EXPECT_EQ(log.count("registry credentials removed; leaving room org="), 1u) << log.text();
}

// The relay probe asks the edge about each other device that shows no presence, with the edge
// token: a device the edge reports connected is seen alive now (its row's lastSeenAt); one
// reported not connected, answered with an error status or with no JSON, is not. This device is
// never asked about.
TEST(RegistryReplica, TheRelayProbeMarksTheDevicesTheEdgeReportsConnected) {
  util::http::testing::HttpServer edge;
  edge.route("/device/peer-up/status", {200, R"({"hostConnected":true})"});
  edge.route("/device/peer-down/status", {200, R"({"hostConnected":false})"});
  edge.route("/device/peer-error/status", {503, R"({"hostConnected":true})"});
  edge.route("/device/peer-odd/status", {200, "not json", "text/plain"});
  RegistryRoomConfig room;
  room.edge_url = edge.base() + "/";
  room.token = []() -> asio::awaitable<std::expected<std::string, sync::edge::AccessTokenError>> {
    co_return std::string("edge-token");
  };
  room.relay_probe = std::chrono::milliseconds(20);
  Host h(room);
  const std::vector<std::string> ids = {"me", "peer-down", "peer-error", "peer-odd", "peer-up"};
  {
    std::lock_guard lock(h.shared->mutex);
    for (const auto& id : ids) {
      registry::FieldMap set;
      set["id"] = id;
      set["name"] = "n";
      set["platform"] = "p";
      registry::write_field(h.shared->replica, "devices", id, registry::OpKind::Upsert,
                            std::move(set));
    }
  }
  auto devices = h.host->devices();
  auto seen = [&](const std::string& id) {
    for (const auto& device : *devices.borrow())
      if (device.id == id) return device.last_seen_at.has_value();
    return false;
  };
  const std::set<std::string> others = {"/device/peer-down/status", "/device/peer-error/status",
                                        "/device/peer-odd/status", "/device/peer-up/status"};
  auto asked = [&] {
    std::set<std::string> targets;
    for (const auto& request : edge.received())
      if (request.target.starts_with("/device/")) targets.insert(request.target);
    return targets;
  };
  h.host->start();
  // Every other device asked about, in whatever order, and the connected one seen alive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(seen("peer-up") && asked() == others) && std::chrono::steady_clock::now() < deadline)
    h.io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(seen("peer-up"));
  for (const char* id : {"me", "peer-down", "peer-error", "peer-odd"}) EXPECT_FALSE(seen(id)) << id;
  for (const auto& request : edge.received()) {
    if (!request.target.starts_with("/device/")) continue;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.at("authorization"), "Bearer edge-token") << request.target;
  }
  EXPECT_EQ(asked(), others);
}

std::vector<std::string> pinned_ids(const registry::Registry& replica) {
  std::vector<std::string> ids;
  for (const auto& [id, key] : registry::sidebar_pins::read_pinned(replica)) ids.push_back(id);
  return ids;
}

TEST(RemoveOrphanPins, UnpinsDeletedChatsAndMarksThePinsInitialized) {
  Host h;
  h.chat("kept");
  h.chat("gone");
  auto& replica = h.shared->replica;
  std::lock_guard lock(h.shared->mutex);
  // A registry whose pins were never initialized changes by being marked; then it is settled.
  EXPECT_EQ(remove_orphan_pins(replica), true);
  EXPECT_TRUE(registry::sidebar_pins::pins_initialized(replica));
  EXPECT_EQ(remove_orphan_pins(replica), false);
  for (const char* id : {"kept", "gone"}) {
    registry::SidebarPinChange pin;
    pin.session_id = id;
    ASSERT_TRUE(registry::sidebar_pins::apply_pin_change(replica, pin)) << id;
  }
  registry::delete_rows(replica, {{"chats", "gone"}});
  EXPECT_EQ(remove_orphan_pins(replica), true);
  EXPECT_EQ(pinned_ids(replica), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(remove_orphan_pins(replica), false);
}

registry::Session session(std::string chat, std::string device, registry::SessionStatus status) {
  registry::Session s;
  s.chat_id = std::move(chat);
  s.device_id = std::move(device);
  s.status = status;
  return s;
}

TEST(MergeSessions, ThisDevicesRowsComeFromTheLiveList) {
  using S = registry::SessionStatus;
  const std::vector<registry::Session> rows = {
      session("z", "other", S::Idle), session("mine", "me", S::Working),
      session("both", "other", S::Idle), session("a", "other", S::Errored)};
  const std::vector<registry::Session> live = {session("both", "me", S::Working),
                                               session("b", "me", S::AwaitingInput)};
  auto merged = merge_sessions("me", rows, live);
  std::vector<std::string> ids;
  for (const auto& s : merged) ids.push_back(s.chat_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "both", "z"}));
  EXPECT_EQ(merged[2].device_id, "me");
  EXPECT_TRUE(merge_sessions("me", {}, {}).empty());
}

TEST(RegistryRequestError, EachCaseHasItsText) {
  util::http::Failure timed_out;
  timed_out.kind = util::http::Failure::Kind::Timeout;
  timed_out.message = "request timed out";
  const struct {
    RegistryRequestError error;
    std::string text;
  } rows[] = {
      {RegistryRequestError::no_url(util::KeptError(sync::edge::AccessTokenError::signed_out())),
       "signed out"},
      {RegistryRequestError::no_url(
           util::KeptError(sync::edge::AccessTokenError::temporarily_unavailable("edge down"))),
       "access token temporarily unavailable: edge down"},
      {RegistryRequestError::no_target(
           {sync::registry_room::RegistryUrlError::Case::NoWsLeaf, boost::system::error_code()}),
       "ws url without /ws leaf"},
      {RegistryRequestError::unsent(timed_out), "request timed out"},
      {RegistryRequestError::refused(true, 503), "registry push http 503 Service Unavailable"},
      {RegistryRequestError::refused(false, 404), "registry pull http 404 Not Found"},
      {RegistryRequestError::refused(false, 599), "registry pull http 599"},
  };
  for (const auto& row : rows) EXPECT_EQ(to_string(row.error), row.text);
  // The client's failure and the provider's error are kept whole.
  EXPECT_TRUE(RegistryRequestError::unsent(timed_out).failure->timed_out());
  const auto no_url =
      RegistryRequestError::no_url(util::KeptError(sync::edge::AccessTokenError::signed_out()));
  const auto* token = no_url.provider->get_if<sync::edge::AccessTokenError>();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(*token, sync::edge::AccessTokenError::signed_out());
}

}  // namespace
}  // namespace rovedizi::registry_replica
