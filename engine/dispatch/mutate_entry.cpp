// The Mutate entry: reads the params, runs the Cloud step of createChat, stops what must stop
// before a deletion, runs the executor under one hold of the registry lock, does the work the
// executor names, and answers only once the change is in the documents store.
#include <spdlog/spdlog.h>

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "engine/accounts/cloud_client/cloud_rpc.h"
#include "engine/chats/voice/service.h"
#include "engine/devices/design/broker.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/routing.h"
#include "engine/dispatch/teardown.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/wire/rpc_types/registry_results.h"
#include "engine/wire/rpc_types/write_result.h"
#include "registry/chats.h"
#include "registry/create_chat.h"
#include "registry/mutate.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

// The Cloud step's view of this engine: its registry, its edge client and, on a Cloud machine,
// the chat the machine runs.
cloud_client::CloudSessionStart cloud_start(const EngineHandlesPtr& core,
                                            const registry::mutate::CreateChat& create) {
  cloud_client::CloudSessionStart start;
  start.chat_id = create.chat_id;
  start.space_id = create.space_id;
  start.parent_chat_id = create.parent_chat_id;
  if (create.branch && !create.branch->empty()) start.branch = create.branch;
  if (create.config) start.config = registry::config_to_json(*create.config);
  start.cloud = create.cloud;
  start.machine_chat_id = core->cloud_machine_chat;
  const bool synced = core->profile.scope == registry_replica::WorkspaceScope::Synced;
  start.client = cloud_client::build_cloud_client(core->auth, synced);
  auto shared = core->host->shared_registry();
  start.read_chat = [shared](const std::string& id) -> std::optional<cloud_client::CloudChatRow> {
    std::lock_guard lock(shared->mutex);
    auto chat = registry::get_chat(shared->replica, id);
    if (!chat) return std::nullopt;
    return cloud_client::CloudChatRow{chat->device_id, chat->cwd};
  };
  start.read_space_repo =
      [shared](const std::string& id) -> std::optional<std::optional<std::string>> {
    std::lock_guard lock(shared->mutex);
    auto space = registry::get_space(shared->replica, id);
    if (!space) return std::nullopt;
    return space->github_repo;
  };
  return start;
}

// Keeps the batches a change queues from the sync server until its save has settled: taken
// (under the registry lock) before the change is applied, let go once the change is saved or
// taken back, and at the latest when the call ends.
class SendHold {
 public:
  explicit SendHold(registry::SharedRegistry& shared)
      : shared_(&shared), hold_(registry::hold_sends(shared.replica)) {}
  SendHold(const SendHold&) = delete;
  SendHold& operator=(const SendHold&) = delete;
  ~SendHold() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    release_locked();
  }
  // With the registry lock held.
  void release_locked() {
    if (!shared_) return;
    registry::release_sends(shared_->replica, hold_);
    shared_ = nullptr;
  }
  void release() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    release_locked();
  }

 private:
  registry::SharedRegistry* shared_;
  std::string hold_;
};

// Takes a change whose save failed back out of the replica (the writes that take it back are
// saved with the next save, with the change itself), lets its batches go to the sync server
// (what was refused is no longer among them), then lets the watchers look again.
void take_back(registry_replica::RegistryReplica& host, const registry::WriteUndo& undo,
               SendHold& hold) {
  {
    std::lock_guard lock(host.registry().mutex);
    registry::undo_writes(host.registry().replica, undo);
    hold.release_locked();
  }
  host.notify_changed();
}

json::object placed_reply(const std::string& host, const std::optional<std::string>& cwd) {
  json::object reply;
  reply["ok"] = true;
  reply["deviceId"] = host;
  reply["cwd"] = cwd ? json::value(json::string(*cwd)) : json::value(nullptr);
  return reply;
}

boost::asio::awaitable<RpcReply> mutate(Call call) {
  // Chats and spaces of paired computers are changed there; a paired computer itself is
  // forgotten or renamed here.
  {
    auto routing = route_mutate(call.rpc, call.params);
    auto routed = co_await std::move(routing);
    if (routed) co_return std::move(*routed);
  }
  auto params = registry::mutate::read_mutate_params(call.params);
  if (!params) co_return RpcReply::error(bad_params(params.error()));
  const EngineHandlesPtr core = call.rpc->core_ptr();
  auto& host = *core->host;

  // The Cloud session step: a chat asked for on the Cloud, or a child of a Cloud chat, runs on
  // the Cloud machine; a row the session's own sync brings is not written here.
  if (const auto* create = std::get_if<registry::mutate::CreateChat>(&*params)) {
    auto starting = cloud_client::start_cloud_session(cloud_start(core, *create));
    auto started = co_await std::move(starting);
    if (!started) co_return error_reply(EngineError::from(std::move(started.error())));
    if (*started) {
      const auto& placement = **started;
      if (placement.settled)
        co_return RpcReply::value(placed_reply(placement.device_id, placement.cwd));
      registry::CreateChatInput input;
      input.chat_id = create->chat_id;
      input.space_id = create->space_id;
      input.device_id = create->device_id;
      input.host_override = placement.device_id;
      input.config = create->config;
      input.cwd = placement.cwd ? placement.cwd : create->cwd;
      input.parent_chat_id = create->parent_chat_id;
      std::expected<bool, registry::CreateChatError> created;
      std::optional<registry::MutationError> branch_refused;
      registry::WriteUndo undo;
      std::optional<SendHold> hold;
      {
        std::lock_guard lock(host.registry().mutex);
        auto& replica = host.registry().replica;
        hold.emplace(host.registry());
        registry::begin_undo(replica, undo);
        created = registry::create_chat(replica, input);
        // An existing chat is left as it is: the branch goes only onto the row written here.
        if (created && *created && create->branch && !create->branch->empty()) {
          registry::MutationEnv env;
          env.syncs = host.has_room();
          env.room_synced = host.room_synced();
          registry::mutate::MutateParams branch =
              registry::mutate::SetChatBranch{create->chat_id, *create->branch};
          auto branched = registry::apply_mutation(replica, env, branch);
          if (!branched) branch_refused = std::move(branched.error());
        }
        registry::end_undo(replica, undo);
      }
      // A refused step leaves nothing: the chat written before the branch is taken back.
      if (!created || branch_refused) {
        take_back(host, undo, *hold);
        if (branch_refused) co_return RpcReply::error(to_rpc_error(*branch_refused));
        co_return error_reply(EngineError::from(std::move(created.error())));
      }
      auto persisted = co_await host.persist(registry::SaveKind::Log);
      if (!persisted) {
        take_back(host, undo, *hold);
        co_return error_reply(EngineError::from(std::move(persisted.error())));
      }
      hold->release();
      host.notify_changed();
      co_return RpcReply::value(placed_reply(placement.device_id, input.cwd));
    }
  }

  std::vector<std::string> stop;
  {
    std::lock_guard lock(host.registry().mutex);
    stop = registry::chats_to_stop(host.registry().replica, *params);
  }
  for (const auto& chat : stop) {
    auto stopping = stop_live_session(core, chat);
    co_await std::move(stopping);
  }

  registry::MutationEnv env;
  env.syncs = host.has_room();
  env.room_synced = host.room_synced();
  std::expected<registry::MutationEffects, registry::MutationError> applied;
  bool wrote = false;
  registry::WriteUndo undo;
  std::optional<SendHold> hold;
  {
    std::lock_guard lock(host.registry().mutex);
    auto& replica = host.registry().replica;
    const auto revision = replica.revision;
    hold.emplace(host.registry());
    registry::begin_undo(replica, undo);
    applied = registry::apply_mutation(replica, env, *params);
    registry::end_undo(replica, undo);
    wrote = replica.revision != revision;
  }

  // A voice session on a chat whose folder, host or config changed, or that is gone, ends before
  // anything awaits, so no voice task sees the chat changed under its session.
  if (applied && core->voice) {
    for (const auto& chat : applied->end_voice) core->voice->stop_voice_for_chat(chat);
  }

  bool save_now = wrote;
  registry::SaveKind save_kind = registry::SaveKind::Log;
  if (applied) {
    save_now = save_now || applied->save_snapshot;
    if (applied->save_snapshot) save_kind = registry::SaveKind::Snapshot;
  }
  // An acknowledged change is durable: the reply waits for a save that began after the write
  // (its write-log append, or the whole snapshot a sidebar import asks for). Watchers, the sync
  // server and the work the change starts see it only then; a change whose save failed is taken
  // back, so an error means it did not happen.
  if (save_now) {
    auto persisted = co_await host.persist(save_kind);
    if (!persisted) {
      take_back(host, undo, *hold);
      co_return error_reply(EngineError::from(std::move(persisted.error())));
    }
  }
  hold->release();
  host.notify_changed();
  if (applied) {
    for (const auto& chat : applied->forget_documents) {
      if (core->design) core->design->pages().forget_chat(chat);
      auto dropping = drop_chat_document(core, chat);
      co_await std::move(dropping);
    }
    start_cloud_teardown(core, std::move(applied->cloud_teardown));
    if (!applied->space_teardown.empty())
      start_space_teardown(core, std::move(applied->space_teardown));
  }
  if (!applied) co_return RpcReply::error(to_rpc_error(applied.error()));

  json::object reply;
  reply["ok"] = true;
  if (std::holds_alternative<registry::mutate::ChangeSidebarPin>(*params)) {
    auto prefs = host.publish_preferences();
    // Written here rather than through the watchers' item cache, which keeps no writer message.
    auto written = json_of(rpc_types::sidebar_preferences_result(*prefs));
    if (!written) co_return error_reply(written.error());
    reply["sidebarPreferences"] = std::move(*written);
  }
  co_return RpcReply::value(std::move(reply));
}

}  // namespace

void add_mutate_handlers(HandlerMap& map) {
  map.emplace("Mutate", mutate);
}

}  // namespace rovedizi::dispatch
