// The Mutate entry: reads the params, runs the Cloud step of createChat, stops what must stop
// before a deletion, runs the executor under one hold of the registry lock, does the work the
// executor names, and answers only once the change is in the documents store.
#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>

#include "engine/core/chat_documents.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/routing.h"
#include "engine/dispatch/teardown.h"
#include "engine/dispatch/view_items.h"
#include "registry/chats.h"
#include "registry/mutate.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

constexpr std::string_view kCloudSignIn =
    "Cloud needs a signed-in Rovedizi account with sync on. Sign in from Settings → Account.";

// Why a Cloud chat cannot start from this device's registry, before anything is sent.
template <class Host>
std::optional<std::string> cloud_chat_refusal(Host& host,
                                              const registry::mutate::CreateChat& create) {
  if (!create.space_id) return std::string("Cloud sessions run in a project.");
  std::optional<registry::Space> space;
  {
    std::lock_guard lock(host.registry().mutex);
    space = registry::get_space(host.registry().replica, *create.space_id);
  }
  if (!space) return std::string("That project no longer exists.");
  if (!space->github_repo) {
    return std::string("This project has no GitHub repository for Cloud to clone.");
  }
  return std::nullopt;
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
  const engine::EngineCorePtr core = call.rpc->core_ptr();
  auto& host = *core->host;

  // The Cloud session step: a Cloud chat starts in a project with a GitHub repository; the
  // session start itself needs the signed-in cloud client, which this engine does not use yet.
  if (const auto* create = std::get_if<registry::mutate::CreateChat>(&*params);
      create && create->cloud) {
    if (auto refused = cloud_chat_refusal(host, *create)) {
      co_return RpcReply::error(RpcClientError::message(std::move(*refused)));
    }
    co_return RpcReply::error(RpcClientError::message(std::string(kCloudSignIn)));
  }

  std::vector<std::string> stop;
  {
    std::lock_guard lock(host.registry().mutex);
    stop = registry::chats_to_stop(host.registry().replica, *params);
  }
  for (const auto& chat : stop) {
    auto stopping = stop_live_session(core, chat);
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return RpcReply::error(RpcClientError::message(stopped.error()));
  }

  registry::MutationEnv env;
  env.syncs = host.syncs();
  env.room_synced = host.room_synced();
  std::expected<registry::MutationEffects, registry::MutationError> applied;
  bool wrote = false;
  {
    std::lock_guard lock(host.registry().mutex);
    auto& replica = host.registry().replica;
    const auto revision = replica.revision;
    applied = registry::apply_mutation(replica, env, *params);
    wrote = replica.revision != revision;
  }
  host.notify_changed();

  bool save_now = wrote;
  registry::SaveKind save_kind = registry::SaveKind::Log;
  if (applied) {
    // A voice session on a chat whose folder, host or config changed, or that is gone, ends.
    if (core->voice) {
      for (const auto& chat : applied->end_voice) core->voice->stop_voice_for_chat(chat);
    }
    for (const auto& chat : applied->forget_documents) {
      if (core->design) core->design->pages().forget_chat(chat);
      auto forgetting = engine::forget_chat_document(core->docs, chat);
      co_await std::move(forgetting);
    }
    start_cloud_teardown(core, std::move(applied->cloud_teardown));
    if (!applied->space_teardown.empty())
      start_space_teardown(core, std::move(applied->space_teardown));
    save_now = save_now || applied->save_snapshot;
    if (applied->save_snapshot) save_kind = registry::SaveKind::Snapshot;
  }
  // An acknowledged change is durable: the reply waits for a save that began after the write
  // (its write-log append, or the whole snapshot a sidebar import asks for).
  if (save_now) {
    auto persisted = co_await host.persist(save_kind);
    if (!persisted) co_return RpcReply::error(RpcClientError::message(persisted.error()));
  }
  if (!applied) co_return RpcReply::error(to_rpc_error(applied.error()));

  json::object reply;
  reply["ok"] = true;
  if (std::holds_alternative<registry::mutate::ChangeSidebarPin>(*params)) {
    auto prefs = host.publish_preferences();
    auto item = call.rpc->items().preferences.item(prefs);
    if (!item) {
      co_return RpcReply::error(RpcClientError::message("serialize response: sidebar preferences"));
    }
    reply["sidebarPreferences"] = std::move(*item);
  }
  co_return RpcReply::value(std::move(reply));
}

}  // namespace

void add_mutate_handlers(HandlerMap& map) {
  map.emplace("Mutate", mutate);
}

}  // namespace rovedizi::dispatch
