#include "engine/registry_replica/registry_replica.h"
#include "engine/registry_replica/registry_replica_room.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "registry/registry_store.h"
#include "registry/sidebar.h"
#include "util/blocking.h"
#include "util/notifier.h"

namespace rovedizi::registry_replica {
namespace asio = boost::asio;

namespace {

template <class T>
std::shared_ptr<const T> freeze(T value) {
  return std::make_shared<const T>(std::move(value));
}

bool same_mesh(const registry::MeshSettings& a, const registry::MeshSettings& b) {
  return a.agents == b.agents && a.refusing == b.refusing;
}

// Sends `next` when it differs from what the channel holds.
template <class T>
void publish_if_changed(util::Watch<Snapshot<T>>& watch, T next) {
  if (*watch.sender.borrow() == next) return;
  watch.sender.send(freeze(std::move(next)));
}

}  // namespace

// One snapshot save and everyone waiting for it.
struct RegistryReplica::SaveBatch {
  explicit SaveBatch(asio::any_io_executor executor) : finished(std::move(executor)) {}
  bool done = false;
  registry::SaveKind kind = registry::SaveKind::Log;
  std::expected<void, registry::RegistrySaveError> result;
  util::Notifier finished;
};

std::expected<bool, registry::SidebarRefusal> remove_orphan_pins(registry::Registry& registry) {
  const bool initialized = registry::sidebar_pins::pins_initialized(registry);
  registry::sidebar_pins::mark_pins_initialized(registry);
  std::set<std::string, std::less<>> chats;
  for (auto& chat : registry::list_chats(registry)) chats.insert(std::move(chat.id));
  bool removed = false;
  for (const auto& [session, key] : registry::sidebar_pins::read_pinned(registry)) {
    if (chats.contains(session)) continue;
    registry::SidebarPinChange unpin;
    unpin.action = registry::SidebarPinChange::Action::Unpin;
    unpin.session_id = session;
    auto applied = registry::sidebar_pins::apply_pin_change(registry, unpin);
    if (!applied) return std::unexpected(applied.error());
    removed = true;
  }
  return removed || !initialized;
}

std::vector<registry::Session> merge_sessions(std::string_view device_id,
                                              const std::vector<registry::Session>& registry_rows,
                                              const std::vector<registry::Session>& live) {
  std::map<std::string, const registry::Session*, std::less<>> by_chat;
  for (const auto& row : registry_rows) {
    if (row.device_id != device_id) by_chat[row.chat_id] = &row;
  }
  for (const auto& row : live) by_chat[row.chat_id] = &row;
  std::vector<registry::Session> merged;
  merged.reserve(by_chat.size());
  for (const auto& [chat, row] : by_chat) merged.push_back(*row);
  return merged;
}

std::shared_ptr<RegistryReplica> RegistryReplica::create(
    asio::any_io_executor executor, RegistryReplicaConfig config,
    std::shared_ptr<registry::SharedRegistry> registry, std::shared_ptr<store::DocsStore> store) {
  return std::shared_ptr<RegistryReplica>(new RegistryReplica(
      std::move(executor), std::move(config), std::move(registry), std::move(store)));
}

RegistryReplica::RegistryReplica(asio::any_io_executor executor, RegistryReplicaConfig config,
                                 std::shared_ptr<registry::SharedRegistry> registry,
                                 std::shared_ptr<store::DocsStore> store)
    : executor_(executor),
      config_(std::move(config)),
      registry_(std::move(registry)),
      store_(std::move(store)),
      tasks_(executor),
      chats_(util::make_watch(executor, freeze(registry::ChatList()))),
      spaces_(util::make_watch(executor, freeze(std::vector<registry::Space>()))),
      devices_(util::make_watch(executor, freeze(std::vector<registry::Device>()))),
      sessions_(util::make_watch(executor, freeze(std::vector<registry::Session>()))),
      preferences_(util::make_watch(executor, freeze(registry::SidebarPreferences()))),
      mesh_(util::make_watch(executor, freeze(registry::MeshSettings()))) {
  std::lock_guard lock(registry_->mutex);
  const auto& replica = registry_->replica;
  auto tables = registry::list_all(replica, &list_cache_);
  chats_.sender.send(freeze(std::move(tables.chats)));
  spaces_.sender.send(freeze(std::move(tables.spaces)));
  devices_.sender.send(freeze(std::move(tables.devices)));
  sessions_.sender.send(freeze(std::move(tables.sessions)));
  preferences_.sender.send(freeze(registry::read_sidebar_preferences(replica)));
  mesh_.sender.send(freeze(registry::read_mesh_prefs(replica)));
}

RegistryReplica::~RegistryReplica() = default;

void RegistryReplica::start() {
  tasks_.spawn(run_ticks(), "registry view tick");
  if (config_.room) start_room();
}

void RegistryReplica::notify_changed() {
  if (closed_) return;
  request_registry_push();
  if (!refresh_posted_) {
    refresh_posted_ = true;
    // Queued behind what this turn queues after the write, so that a save the write's reply
    // waits for starts on the pool before the refresh (and the watchers it wakes) take the
    // engine thread: they run during the disk flush instead of before it.
    asio::post(executor_, [weak = weak_from_this()] {
      auto host = weak.lock();
      if (!host) return;
      asio::post(host->executor_, [weak] {
        auto host = weak.lock();
        if (!host) return;
        host->refresh_posted_ = false;
        if (!host->closed_) host->refresh_views(false);
      });
    });
  }
  if (!save_armed_) {
    save_armed_ = true;
    tasks_.spawn(save_after_delay(), "registry snapshot deadline");
  }
}

RegistryReplica::StagedViews RegistryReplica::read_views(const registry::Registry& replica) {
  StagedViews views;
  views.revision = replica.revision;
  views.tables = registry::list_all(replica, &list_cache_);
  views.prefs = registry::read_sidebar_preferences(replica);
  views.mesh = registry::read_mesh_prefs(replica);
  return views;
}

void RegistryReplica::stage_views() {
  // A refresh already queued reads the replica itself.
  if (closed_ || refresh_posted_) return;
  std::lock_guard lock(registry_->mutex);
  const auto& replica = registry_->replica;
  if (staged_ && staged_->revision == replica.revision) return;
  staged_ = read_views(replica);
}

void RegistryReplica::refresh_views(bool tick) {
  StagedViews views;
  // Pins of deleted chats go once the room has brought the other devices' chats; the cloud
  // scope keeps its pins as they are.
  const bool clean_pins = room_synced() && config_.org_id != "cloud";
  bool pins_changed = false;
  {
    std::lock_guard lock(registry_->mutex);
    if (clean_pins) {
      auto cleaned = remove_orphan_pins(registry_->replica);
      if (!cleaned) spdlog::warn("sidebar pin cleanup failed error={}", to_string(cleaned.error()));
      pins_changed = cleaned && *cleaned;
    }
    const auto& replica = registry_->replica;
    // Views read during the save this refresh follows stand when nothing has changed since.
    views = staged_ && staged_->revision == replica.revision ? std::move(*staged_)
                                                             : read_views(replica);
    staged_.reset();
  }
  auto& tables = views.tables;
  auto& prefs = views.prefs;
  auto& mesh = views.mesh;
  publish_preferences_if_changed(std::move(prefs));
  if (!same_mesh(*mesh_.sender.borrow(), mesh)) mesh_.sender.send(freeze(std::move(mesh)));
  merge_presence(tables.devices);
  publish_if_changed(devices_, std::move(tables.devices));
  if (tick) {
    chats_.sender.send(freeze(std::move(tables.chats)));
  } else {
    publish_if_changed(chats_, std::move(tables.chats));
  }
  publish_if_changed(sessions_, std::move(tables.sessions));
  publish_if_changed(spaces_, std::move(tables.spaces));
  if (pins_changed) notify_changed();
}

PreferencesView RegistryReplica::publish_preferences() {
  registry::SidebarPreferences prefs;
  {
    std::lock_guard lock(registry_->mutex);
    prefs = registry::read_sidebar_preferences(registry_->replica);
  }
  publish_preferences_if_changed(std::move(prefs));
  return preferences_.sender.borrow();
}

void RegistryReplica::publish_preferences_if_changed(registry::SidebarPreferences prefs) {
  // The room's synced flag (clear without a room), kept once it was set.
  const auto& current = *preferences_.sender.borrow();
  const bool synced = current.synced || room_synced();
  if (registry::same_preferences(current, prefs) && synced == current.synced) return;
  prefs.revision = current.revision + 1;
  prefs.synced = synced;
  preferences_.sender.send(freeze(std::move(prefs)));
}

std::shared_ptr<RegistryReplica::SaveBatch> RegistryReplica::open_batch(registry::SaveKind kind) {
  if (!pending_batch_) pending_batch_ = std::make_shared<SaveBatch>(executor_);
  std::shared_ptr<SaveBatch> batch = pending_batch_;
  if (kind == registry::SaveKind::Snapshot) batch->kind = kind;
  if (!saving_) {
    saving_ = true;
    if (tasks_.spawn(run_saves(), "registry snapshot save") == 0) saving_ = false;
  }
  return batch;
}

asio::awaitable<std::expected<void, registry::RegistrySaveError>> RegistryReplica::persist(
    registry::SaveKind kind) {
  using registry::RegistrySaveError;
  if (closed_) co_return std::unexpected(RegistrySaveError{RegistrySaveError::Case::Stopping, {}});
  std::shared_ptr<SaveBatch> batch = open_batch(kind);
  while (!batch->done) co_await batch->finished.wait();
  co_return batch->result;
}

asio::awaitable<void> RegistryReplica::run_saves() {
  // Every batch is taken whole before its save starts, so a caller that joins a batch always
  // gets a save that began after its write.
  while (pending_batch_) {
    std::shared_ptr<SaveBatch> batch = std::move(pending_batch_);
    pending_batch_.reset();
    // The save's records are taken here, so the blocking write needs no lock of the replica,
    // and the views' inputs are read on this thread while the disk works (stage_views): the
    // refresh that follows the save does not read them after it.
    registry::SaveTaken taken;
    {
      std::lock_guard lock(registry_->mutex);
      taken = registry::take_save(*registry_, batch->kind);
    }
    bool written = false;
    using registry::RegistrySaveError;
    auto job = [registry = registry_, store = store_, &taken,
                &written]() -> std::expected<void, RegistrySaveError> {
      written = true;
      auto saved = registry::write_save(*registry, *store, std::move(taken));
      if (!saved)
        return std::unexpected(
            RegistrySaveError{RegistrySaveError::Case::Failed, saved.error().message()});
      return {};
    };
    asio::post(executor_, [weak = weak_from_this()] {
      if (auto host = weak.lock()) host->stage_views();
    });
    std::expected<void, RegistrySaveError> result =
        std::unexpected(RegistrySaveError{RegistrySaveError::Case::Cancelled, {}});
    bool worker_failed = false;
    try {
      result = co_await util::run_blocking(job);
    } catch (const std::exception& e) {
      // The blocking task itself failed; a failed save reports itself below.
      spdlog::warn("registry snapshot worker failed error={}", e.what());
      worker_failed = true;
      result = std::unexpected(RegistrySaveError{RegistrySaveError::Case::Failed, e.what()});
    }
    // A save cancelled before its write began still owes the writes it took.
    if (!written) registry::give_back(*registry_, std::move(taken));
    if (!result && !worker_failed)
      spdlog::warn("registry snapshot save failed error={}", to_string(result.error()));
    batch->result = std::move(result);
    batch->done = true;
    batch->finished.notify_all();
  }
  saving_ = false;
}

asio::awaitable<void> RegistryReplica::save_after_delay() {
  asio::steady_timer timer(co_await asio::this_coro::executor, config_.save_delay);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  save_armed_ = false;
  if (ec || closed_) co_return;
  open_batch(registry::SaveKind::Log);
}

asio::awaitable<void> RegistryReplica::run_ticks() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!closed_) {
    timer.expires_after(config_.tick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || closed_) co_return;
    beat_presence();
    refresh_views(true);
  }
}

asio::awaitable<void> RegistryReplica::close() {
  if (closed_) co_return;
  closed_ = true;
  // Leaving the registry room ends its session; its tasks are this host's.
  if (room_) {
    room_->cancel.cancel();
    room_->handle.reset();
  }
  probe_cancel_.cancel();
  // A save in flight runs to its end (the blocking job is never interrupted); batches still
  // waiting are answered with the cancellation.
  tasks_.close();
  tasks_.cancel();
  co_await tasks_.wait();
  chats_.sender.close();
  spaces_.sender.close();
  devices_.sender.close();
  sessions_.sender.close();
  preferences_.sender.close();
  mesh_.sender.close();
}

bool device_offline(RegistryReplica& host, const std::string& device_id) {
  constexpr std::chrono::minutes kPresenceMemory{5};
  if (device_id == host.device_id()) return false;
  const DevicesView view = host.devices().borrow();
  if (!view) return true;
  for (const auto& device : *view) {
    if (device.id != device_id) continue;
    if (!device.last_seen_at) return true;
    return std::chrono::system_clock::now() - *device.last_seen_at > kPresenceMemory;
  }
  return true;
}

}  // namespace rovedizi::registry_replica
