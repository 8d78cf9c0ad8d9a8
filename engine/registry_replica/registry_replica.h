// The registry replica: the engine's one handle on the registry replica, the published views of
// it that the Watch methods stream, and the registry's life in the documents store.
//
// Engine-thread object: every member is called on the host's executor. The replica sits behind
// its mutex because snapshot saves read it on the blocking pool; engine-thread writers take the
// mutex for short sections that never await, then call notify_changed().
//
// Views are latest-value channels of immutable snapshots (a shared pointer to a const list):
// publishing swaps the pointer, and a subscriber that writes an item holds its own reference,
// so no subscriber's serialisation ever holds up the publisher or another subscriber.
//
// Durability: persist() resolves once a save that began after the call has finished: the
// writes since the last save appended to the registry's write log and flushed, or the whole
// snapshot when the log asks for it (registry_store.h). Concurrent callers share one save (one
// append and flush), so an acknowledged write is on disk before its reply without a save per
// write. Without such callers a change is saved the same way about one second later.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/doc_error.h"
#include "engine/registry_replica/views.h"
#include "registry/chat_list.h"
#include "registry/chats.h"
#include "registry/handle.h"
#include "registry/preferences.h"
#include "registry/registry.h"
#include "registry/registry_store.h"
#include "registry/sessions.h"
#include "registry/sidebar.h"
#include "registry/sidebar_preferences.h"
#include "store/docs_store.h"
#include "sync/edge/access_token_error.h"
#include "sync/registry_room/room.h"
#include "util/cancel_token.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::registry_replica {

// The workspace's registry room on the edge server: where it is and how its requests are
// signed.
struct RegistryRoomConfig {
  std::string edge_url;  // the edge server's base URL
  // An edge session token for one attempt; SignedOut when no account is signed in.
  std::function<boost::asio::awaitable<std::expected<std::string, sync::edge::AccessTokenError>>()>
      token;
  // Completes at the next change of the sign-in state (each call waits for the next one).
  std::function<boost::asio::awaitable<void>()> credentials_changed;
  sync::registry_room::RoomTimings timings;
  std::chrono::milliseconds join_backoff{500};
  std::chrono::milliseconds relay_probe{30000};
};

struct RegistryReplicaConfig {
  std::string device_id;
  std::string org_id;
  std::chrono::milliseconds save_delay{1000};
  std::chrono::milliseconds tick{15000};
  // Present when the registry syncs with the edge server; without edge settings it is absent
  // and the registry never syncs. start() then runs the room driver, the presence beat on
  // the tick and the relay presence probe (registry_replica_room.cpp).
  std::optional<RegistryRoomConfig> room;
  // The edge server's base address, whose health a sync probe checks also without a room;
  // empty when no edge server is configured.
  std::string edge_url;
};

class RegistryReplica : public std::enable_shared_from_this<RegistryReplica> {
 public:
  // Builds the views from the replica as it is now. Starts nothing; start() does.
  static std::shared_ptr<RegistryReplica> create(boost::asio::any_io_executor executor,
                                                 RegistryReplicaConfig config,
                                                 std::shared_ptr<registry::SharedRegistry> registry,
                                                 std::shared_ptr<store::DocsStore> store);
  ~RegistryReplica();

  // Starts the periodic view refresh. Called once.
  void start();

  registry::SharedRegistry& registry() { return *registry_; }
  const std::shared_ptr<registry::SharedRegistry>& shared_registry() const { return registry_; }
  const std::shared_ptr<store::DocsStore>& store() const { return store_; }
  const std::string& device_id() const { return config_.device_id; }
  // Whether close() has begun.
  bool closed() const { return closed_; }
  // Whether this workspace syncs its registry with the edge server through a room (joined or
  // not yet).
  bool has_room() const { return config_.room.has_value(); }
  // Whether the registry room is joined and has completed a sync in this run.
  bool room_synced() const;
  // Whether the registry may be acted on now (the background tasks that archive idle chats
  // or resend a turn after a usage limit wait for it): always without a room; with one, once
  // it has completed a sync in this run, also while its link is down afterwards (what they
  // write merges when it is back).
  bool registry_ready() const;
  // The registry room's reported status; nothing while no room is joined.
  std::optional<sync::registry_room::StatusSnapshot> room_status() const;
  // The registry room's link: whether it is up, when it dials next (ms since the epoch, 0 when
  // no dial waits) and its last failure; nothing while no room is joined.
  struct RoomLink {
    bool up = false;
    std::int64_t retry_at_ms = 0;
    std::optional<std::string> last_failure;
  };
  std::optional<RoomLink> room_link() const;
  // What the joined registry room knows of a device's presence; nothing while no room is
  // joined. Times are ms since the Unix epoch.
  struct DevicePresence {
    bool live = false;                     // the room's link is up
    std::optional<std::int64_t> presence;  // the room's live presence of the device
    std::optional<std::int64_t> contact;   // the latest time it was seen alive (room or relay)
    std::int64_t presence_started_ms = 0;  // when the room was first joined in this run
  };
  std::optional<DevicePresence> device_presence(std::string_view device_id) const;
  // The room's push and probe signals (nothing without a room). ProbeSync's nudges: the room
  // probes, and a background GET of the edge's /health (with an edge server configured, room
  // or not) nudges the network channel on 2xx.
  void request_registry_push();
  void probe_sync();

  // After every section that may have written: wakes the view refresh (once per turn of the
  // engine thread, however many writes) and arms the delayed snapshot save.
  void notify_changed();

  // Resolves after a save of the given kind (or a snapshot save) that began after this call;
  // the error says why the save did not happen.
  boost::asio::awaitable<std::expected<void, registry::RegistrySaveError>> persist(
      registry::SaveKind kind = registry::SaveKind::Log);

  // Recomputes the views from the replica now and publishes those that changed. The chat view is
  // republished regardless when `tick` is set.
  void refresh_views(bool tick);

  util::WatchReceiver<ChatsView> chats() const { return chats_.sender.subscribe(); }
  util::WatchReceiver<SpacesView> spaces() const { return spaces_.sender.subscribe(); }
  util::WatchReceiver<DevicesView> devices() const { return devices_.sender.subscribe(); }
  util::WatchReceiver<SessionsView> sessions() const { return sessions_.sender.subscribe(); }
  util::WatchReceiver<PreferencesView> preferences() const {
    return preferences_.sender.subscribe();
  }
  util::WatchReceiver<MeshView> mesh() const { return mesh_.sender.subscribe(); }

  // Reads the preferences from the replica and publishes them when they changed; returns the
  // record as published (the changeSidebarPin reply).
  PreferencesView publish_preferences();

  // Ends the host: no more saves or refreshes; the views close, so their streams end after
  // their last item. Waits for a save in flight.
  boost::asio::awaitable<void> close();

 private:
  struct SaveBatch;
  // The views' inputs as a refresh reads them, read while a save's disk write runs, and the
  // replica's revision they were read at: a refresh that finds the same revision takes them
  // instead of reading the replica again after the save.
  struct StagedViews {
    std::uint64_t revision = 0;
    registry::RegistryTables tables;
    registry::SidebarPreferences prefs;
    registry::MeshSettings mesh;
  };
  // The views' inputs as the replica holds them now; under the replica's lock.
  StagedViews read_views(const registry::Registry& replica);
  void stage_views();
  // Publishes `prefs` when they or the synced flag differ from the published record.
  void publish_preferences_if_changed(registry::SidebarPreferences prefs);
  RegistryReplica(boost::asio::any_io_executor executor, RegistryReplicaConfig config,
                  std::shared_ptr<registry::SharedRegistry> registry,
                  std::shared_ptr<store::DocsStore> store);
  std::shared_ptr<SaveBatch> open_batch(registry::SaveKind kind);
  boost::asio::awaitable<void> run_saves();
  boost::asio::awaitable<void> save_after_delay();
  boost::asio::awaitable<void> run_ticks();
  // The registry room (registry_replica_room.cpp).
  struct RoomSide;
  void start_room();
  void beat_presence();
  void merge_presence(std::vector<registry::Device>& devices);
  boost::asio::awaitable<void> run_room_driver();
  sync::registry_room::RoomInputs room_inputs(const sync::registry_room::UrlProvider& provider);
  // Holds a joined room in the slot until the host leaves it (the credentials were removed, or
  // the host closed) or its session ends (the slot is emptied).
  boost::asio::awaitable<void> hold_room(sync::registry_room::RegistryRoomHandle joined);
  boost::asio::awaitable<void> probe_relay_presence();
  void on_room_event(sync::registry_room::RegistryRoomEvent event);

  boost::asio::any_io_executor executor_;
  const RegistryReplicaConfig config_;
  const std::shared_ptr<registry::SharedRegistry> registry_;
  const std::shared_ptr<store::DocsStore> store_;
  util::TaskTracker tasks_;
  bool closed_ = false;
  bool refresh_posted_ = false;
  bool save_armed_ = false;
  bool saving_ = false;
  std::shared_ptr<SaveBatch> pending_batch_;  // waiting for the next save to begin
  registry::TablesCache list_cache_;          // the rows of the last refresh, under the mutex
  std::optional<StagedViews> staged_;

  util::Watch<ChatsView> chats_;
  util::Watch<SpacesView> spaces_;
  util::Watch<DevicesView> devices_;
  util::Watch<SessionsView> sessions_;
  util::Watch<PreferencesView> preferences_;
  util::Watch<MeshView> mesh_;
  std::unique_ptr<RoomSide> room_;  // only with a room config
  util::CancelToken probe_cancel_;  // ends the health probes at close
};

// Unpins every pinned session whose chat no longer exists and marks the pins initialized.
// True when the registry changed for it (a pin removed, or the pins not initialized before);
// the first unpin that fails ends the cleanup with its error. Runs under the registry's lock.
std::expected<bool, registry::SidebarRefusal> remove_orphan_pins(registry::Registry& registry);

// This device's sessions from the live list, every other device's from the registry rows, one
// per chat, sorted by chat id.
std::vector<registry::Session> merge_sessions(std::string_view device_id,
                                              const std::vector<registry::Session>& registry_rows,
                                              const std::vector<registry::Session>& live);

// Whether `device_id` shows no recent presence: no device row, or none seen for 5 minutes
// (the registry room's live presence keeps lastSeenAt current). Never for this device.
bool device_offline(RegistryReplica& host, const std::string& device_id);

}  // namespace rovedizi::registry_replica
