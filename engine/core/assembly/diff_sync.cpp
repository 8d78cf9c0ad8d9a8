#include "engine/core/assembly/diff_sync.h"

#include <mutex>

#include "engine/accounts/auth/refresh.h"
#include "engine/checkouts/diffs/snapshots/turn_snapshot.h"
#include "engine/checkouts/diffs/sync_loop.h"
#include "engine/registry_replica/registry_replica.h"
#include "registry/chats.h"

namespace rovedizi::engine {

namespace {

boost::asio::awaitable<std::optional<std::string>> sidecar_token(
    std::weak_ptr<auth::AuthState> weak) {
  auto state = weak.lock();
  if (!state) co_return std::nullopt;
  auto getting = auth::access_token(state);
  auto token = co_await std::move(getting);
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

}  // namespace

std::shared_ptr<diff_sync::DiffSyncService> build_diff_sync(const EngineCorePtr& core,
                                                            const std::string& edge_url,
                                                            bool cloud_device) {
  diff_sync::DiffSyncConfig config;
  config.device_id = core->device_id();
  config.data_dir = core->data_dir;
  if (!core->repos.home.empty()) config.home = core->repos.home.string();
  config.registry = core->host->shared_registry();
  config.registry_changed = [weak = std::weak_ptr<registry_replica::RegistryReplica>(core->host)] {
    if (auto host = weak.lock()) host->notify_changed();
  };
  config.cloud_device = cloud_device;
  // The edge the rest of the engine reaches (the configured or the built-in one), as long as
  // there is a product account to ask for a token.
  if (core->auth && !edge_url.empty()) {
    diff_sync::EdgeSettings edge;
    edge.base_url = edge_url;
    // The product account's access token; none (the sidecar is skipped) without one.
    edge.token = [weak = std::weak_ptr<auth::AuthState>(core->auth)] {
      return sidecar_token(weak);
    };
    config.edge = std::move(edge);
  }
  auto service = diff_sync::DiffSyncService::create(core->executor, std::move(config));
  diff_sync::start_diff_sync_loop(service, core->host->chats());
  // The last-turn records of chats that still exist come back with their stores; every other
  // store of an earlier engine process goes.
  turn_snapshot::restore_turn_records(
      service, [registry = core->host->shared_registry()](const std::string& chat_id) {
        std::lock_guard lock(registry->mutex);
        return registry::get_chat(registry->replica, chat_id).has_value();
      });
  return service;
}

}  // namespace rovedizi::engine
