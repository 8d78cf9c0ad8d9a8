/*
 * Joins this device to its device room and takes it out again. Starting builds the peer links and
 * a task tracker, spawns the link reset and the host session on that tracker, then hands the links
 * to the chats for relaying. The links and the host session share one token source over the
 * product account. Stopping cancels the room's tasks and the links' own tasks, which sit in
 * separate trackers, and waits for both.
 */
#include "engine/core/assembly/device_room_setup.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "engine/chats/dochost/doc_host.h"
#include "engine/core/assembly/registry_room_setup.h"
#include "engine/core/assembly/relay_peers.h"
#include "engine/core/assembly/sync_nudges.h"
#include "sync/device_room/host.h"
#include "sync/wake/wake.h"
#include "util/blocking.h"

namespace rovedizi::engine {

namespace asio = boost::asio;

namespace {

// Applies to each of the two waits in `stop_device_room`, which follow one another, so a stop can
// take about ten seconds.
constexpr std::chrono::seconds kStopWindow{5};

// The product account as the device room sees it.
class AccountTokens : public device_room::AccessTokenSource {
 public:
  explicit AccountTokens(auth::AuthStatePtr auth) : auth_(std::move(auth)) {}
  asio::awaitable<std::expected<std::string, device_room::AccessTokenError>> access_token()
      override {
    auto asking = edge_access_token(auth_);
    co_return co_await std::move(asking);
  }
  device_room::AuthChanges auth_changes() override { return credential_changes(auth_); }

 private:
  auth::AuthStatePtr auth_;
};

// The nudge's job is written on the blocking pool; the host's frame loop waits for it.
asio::awaitable<bool> admit_nudge(std::shared_ptr<store::DocsStore> docs, std::string chat_id) {
  // Holds its own copies of the store pointer and the chat id, since it runs on another thread.
  auto admit = [docs, chat_id] { return NudgeHandler(docs)(chat_id); };
  auto admitting = util::run_blocking(admit);
  co_return co_await std::move(admitting);
}

}  // namespace

void start_device_room(const EngineCorePtr& core, const std::string& edge_url,
                       rpc::RpcServicePtr service) {
  // Without an account or an edge URL there is no room at all, and a second call leaves the
  // running one alone.
  if (!core->auth || edge_url.empty() || core->device_room) return;
  auto tokens = std::make_shared<AccountTokens>(core->auth);
  device_room::PeerLinksSettings settings;
  settings.edge_base = edge_url;
  settings.tokens = tokens;
  // Held weakly so that the links do not keep the registry host alive; once the host is gone,
  // every device counts as offline.
  settings.presence_offline = [weak = std::weak_ptr<registry_replica::RegistryReplica>(core->host)](
                                  const std::string& device_id) {
    auto host = weak.lock();
    return !host || registry_replica::device_offline(*host, device_id);
  };
  auto room = std::make_shared<DeviceRoom>();
  room->links = std::make_shared<device_room::PeerLinks>(core->executor, std::move(settings));
  room->tasks = std::make_shared<util::TaskTracker>(core->executor);
  room->tasks->spawn(device_room::reset_links(room->links, wake::subscribe_resume(core->executor),
                                              wake::subscribe_network(core->executor)),
                     "device room link reset");

  device_room::HostSettings host;
  host.edge_base = edge_url;
  host.device_id = core->device_id();
  host.tokens = tokens;
  host.service = std::move(service);
  host.nudge = [docs = core->docs](std::string chat_id) {
    return admit_nudge(docs, std::move(chat_id));
  };
  // A borrowed pointer: the tracker belongs to the room, which `core->device_room` goes on
  // holding.
  host.tasks = room->tasks.get();
  room->tasks->spawn(device_room::run_host_session(std::move(host)), "device room host session");
  // Must be set before `relay_peers` below reads it; `room` is empty after the move.
  core->device_room = std::move(room);
  // Commands queued here for chats hosted elsewhere may be relayed over these links.
  if (core->chats) core->chats->wire_peers(relay_peers(core, core->device_room));
}

asio::awaitable<void> stop_device_room(EngineCorePtr core) {
  // This copy keeps the room alive across the waits. `core->device_room` stays set, so a later
  // start does nothing.
  auto room = core->device_room;
  if (!room) co_return;
  room->tasks->close();
  room->tasks->cancel();
  room->links->signed_out = true;
  room->links->clear_links();
  room->links->clear_cooldowns();
  room->links->tasks()->close();
  room->links->tasks()->cancel();
  // Both trackers are cancelled before the first wait, so their tasks wind down side by side.
  const bool ended = co_await room->tasks->wait_for(kStopWindow);
  auto links_ending = room->links->tasks()->wait_for(kStopWindow);
  const bool links_ended = co_await std::move(links_ending);
  // Running out of time is only logged; the shutdown goes on.
  if (!ended || !links_ended) spdlog::warn("device-room: tasks still running at shutdown");
}

}  // namespace rovedizi::engine
