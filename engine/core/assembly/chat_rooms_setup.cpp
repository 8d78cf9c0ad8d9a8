#include "engine/core/assembly/chat_rooms_setup.h"

#include <atomic>

#include <spdlog/spdlog.h>

#include "engine/chats/chat_sync/host_tasks.h"
#include "engine/chats/chat_sync/migration.h"
#include "engine/core/assembly/registry_room_setup.h"
#include "registry/chats.h"
#include "registry/registry.h"
#include "registry/sessions.h"
#include "util/kept_error.h"

namespace rovedizi::engine {

namespace asio = boost::asio;

namespace {

// The product account's token, or its error kept whole: an auth failure when nobody is signed
// in, a temporary one otherwise.
asio::awaitable<std::expected<std::string, sync::ChatClientError>> chat_token(
    auth::AuthStatePtr auth) {
  auto asking = edge_access_token(std::move(auth));
  auto token = co_await std::move(asking);
  if (token) co_return std::move(*token);
  const auto kind = token.error().is_signed_out()
                        ? sync::ChatClientError::Kind::Auth
                        : sync::ChatClientError::Kind::TemporarilyUnavailable;
  co_return std::unexpected(
      sync::ChatClientError::of(kind, util::KeptError(std::move(token.error()))));
}

}  // namespace

std::shared_ptr<chat_sync::ChatSyncRooms> build_chat_rooms(
    asio::any_io_executor executor, const registry_replica::WorkspaceProfile& profile,
    const std::string& edge_url, const auth::AuthStatePtr& auth, const std::string& device_id,
    std::shared_ptr<store::DocsStore> docs,
    const std::shared_ptr<registry_replica::RegistryReplica>& host,
    std::shared_ptr<DocHostSlot> doc_host, dochost::DocHostOptions& options) {
  if (profile.scope == registry_replica::WorkspaceScope::Local || !auth || edge_url.empty())
    return nullptr;
  std::weak_ptr<registry_replica::RegistryReplica> weak_host = host;
  // The other device hosting a chat: its registry row's deviceId; nothing without a row or
  // while the registry closes.
  auto remote_host = [weak_host,
                      device_id](std::string_view chat_id) -> std::optional<std::string> {
    auto host = weak_host.lock();
    if (!host || host->closed()) return std::nullopt;
    std::lock_guard lock(host->registry().mutex);
    auto chat = registry::get_chat(host->registry().replica, chat_id);
    if (!chat || chat->device_id.empty() || chat->device_id == device_id) return std::nullopt;
    return chat->device_id;
  };
  chat_sync::ChatSyncSettings settings;
  settings.edge_base = edge_url;
  settings.device_id = device_id;
  settings.tokens = [auth] { return chat_token(auth); };
  settings.store = std::move(docs);
  settings.host_device = remote_host;
  settings.watch_auth = [auth]() -> dochost::ChangeWait {
    auto view = std::make_shared<util::WatchReceiver<auth::AuthView>>(auth->view());
    return [view] { return view->changed(); };
  };
  // A row that does not decode is an error here: the admission leaves such a chat for a later
  // tick rather than take it for one hosted on this device.
  settings.chat_row = [weak_host](std::string_view chat_id)
      -> std::expected<std::optional<chat_sync::AdmissionRow>, util::JsonError> {
    auto host = weak_host.lock();
    if (!host || host->closed()) return std::nullopt;
    std::lock_guard lock(host->registry().mutex);
    auto row = registry::get_row(host->registry().replica, "chats", chat_id);
    if (!row) return std::nullopt;
    auto chat = registry::decode_chat(registry::row_to_json(std::move(row->fields)));
    if (!chat) return std::unexpected(std::move(chat.error()));
    return chat_sync::AdmissionRow{std::move(chat->device_id), chat->room_gen};
  };
  settings.open_chat = [doc_host](std::string chat_id) {
    return chat_sync::open_for_sync_work(doc_host->host, std::move(chat_id));
  };
  // Another device's message wakes this host's room again (remote_wake.h), so a hosted chat's
  // idle room closes like any other.
  settings.idle_close_hosted_here = true;
  // Sticky: once the registry room has synced in this run, the registry's rows are trusted even
  // while the room reconnects.
  auto synced_once = std::make_shared<std::atomic<bool>>(false);
  auto registry_synced = [weak_host, synced_once] {
    if (synced_once->load()) return true;
    auto host = weak_host.lock();
    if (host && host->room_synced()) synced_once->store(true);
    return synced_once->load();
  };
  settings.hosted_chats = [weak_host, device_id,
                           registry_synced]() -> std::optional<std::vector<std::string>> {
    if (!registry_synced()) return std::nullopt;
    auto host = weak_host.lock();
    if (!host || host->closed()) return std::nullopt;
    std::vector<std::string> ids;
    std::lock_guard lock(host->registry().mutex);
    for (auto& chat : registry::list_chats(host->registry().replica)) {
      if (chat.device_id == device_id) ids.push_back(std::move(chat.id));
    }
    return ids;
  };

  dochost::EdgeSyncSettings edge;
  edge.edge_base = edge_url;
  edge.tokens = [auth] { return chat_token(auth); };
  edge.remote_host = remote_host;
  edge.has_registry_replica = [weak_host] { return !weak_host.expired(); };
  edge.registry_synced = registry_synced;
  edge.device_version = [weak_host](std::string_view id) -> std::optional<std::string> {
    auto host = weak_host.lock();
    if (!host) return std::nullopt;
    std::lock_guard lock(host->registry().mutex);
    for (const auto& device : registry::list_devices(host->registry().replica)) {
      if (device.id == id) return device.version;
    }
    return std::nullopt;
  };
  edge.chat_rows = [weak_host]() {
    std::vector<dochost::MigrationRow> rows;
    auto host = weak_host.lock();
    if (!host || host->closed()) return rows;
    std::lock_guard lock(host->registry().mutex);
    for (auto& chat : registry::list_chats(host->registry().replica)) {
      rows.push_back({std::move(chat.id), std::move(chat.device_id), chat.room_gen});
    }
    return rows;
  };
  edge.watch_chats = [weak_host]() -> dochost::ChangeWait {
    auto host = weak_host.lock();
    if (!host) return []() -> asio::awaitable<bool> { co_return false; };
    auto changes =
        std::make_shared<util::WatchReceiver<registry_replica::ChatsView>>(host->chats());
    return [changes] { return changes->changed(); };
  };
  edge.tasks = chat_sync::host_tasks();
  options.edge_sync = std::move(edge);

  auto rooms = std::make_shared<chat_sync::ChatSyncRooms>(executor, std::move(settings));
  std::weak_ptr<chat_sync::ChatSyncRooms> weak = rooms;
  options.chat_sync_opened = [weak](const dochost::OpenChatDocPtr& entry) {
    if (auto rooms = weak.lock()) rooms->opened(entry);
  };
  options.probe_chat_rooms = [weak] {
    if (auto rooms = weak.lock()) rooms->probe_rooms();
  };
  return rooms;
}

}  // namespace rovedizi::engine
