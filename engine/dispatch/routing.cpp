/*
 * Decides on which device a call is served and carries it there. route_to_target goes by the
 * targetDeviceId a call names, route_mutate by the paired computer that holds the row or device a
 * mutation touches; both answer nullopt when the call is to be served here. route_to_device picks
 * a live direct link or the device room, and either way the call passes through
 * forward_stream_to_device, which follows the method's relay mode. check_agent_mesh stands beside
 * this path and weighs an agent's call against the mesh settings. Functions that are handed a
 * Registry take no lock themselves.
 */
#include "engine/dispatch/routing.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <mutex>

#include <spdlog/spdlog.h>

#include "engine/accounts/agent_accounts/logins/pending.h"
#include "engine/accounts/cloud_accounts/cloud_accounts.h"
#include "engine/devices/remote_peers/peers.h"
#include "engine/dispatch/cloud_target.h"
#include "engine/dispatch/device_room.h"
#include "engine/dispatch/engine_rpc.h"
#include "engine/dispatch/method_sets.h"
#include "engine/error/method_map.h"
#include "engine/registry_replica/registry_replica.h"
#include "preview/login.h"
#include "preview/service.h"
#include "proto/capabilities.h"
#include "registry/chats.h"
#include "registry/preferences.h"
#include "registry/sessions.h"
#include "rpc/method_table.h"
#include "sync/device_room/links.h"
#include "util/json_fields.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

using util::json_fields::member;
using util::json_fields::string_if_present;

// Where an agent's call would start work: the device it names, or, without one and when the
// call says so, the device that hosts its chat.
struct StartsWork {
  std::optional<std::string> device;
  // Set for turns. check_agent_mesh then weighs the chat's host in addition to `device`, also when
  // `device` is filled.
  bool else_chat_host = false;
};

using WorkRule = std::optional<StartsWork> (*)(const json::value& params);

// A new chat on a device other than the Cloud.
std::optional<StartsWork> new_chat(const json::value& params) {
  auto op = string_if_present(params, "op");
  const auto* cloud = member(params, "cloud");
  // A Cloud chat is exempt when `cloud` is the boolean true; a value of another type does not
  // count. A createChat without deviceId gets past this line, but its StartsWork names no target
  // and so counts as work on the serving device.
  if (!op || *op != "createChat" || (cloud && cloud->is_bool() && cloud->get_bool())) {
    return std::nullopt;
  }
  return StartsWork{string_if_present(params, "deviceId")};
}

// A turn of a chat.
std::optional<StartsWork> turn(const json::value& params) {
  return StartsWork{string_if_present(params, "targetDeviceId"), true};
}

// A command that runs or steers a turn.
std::optional<StartsWork> turn_command(const json::value& params) {
  const auto* command = member(params, "command");
  auto kind = command ? string_if_present(*command, "kind") : std::nullopt;
  if (!kind || (*kind != "run" && *kind != "steer")) return std::nullopt;
  return turn(params);
}

// An automation run, on the device the call names (else where it is served).
std::optional<StartsWork> automation_run(const json::value& params) {
  return StartsWork{string_if_present(params, "targetDeviceId")};
}

// The rule of a call that may start work on another device, or null. The agent layer stamps
// such a call with the agent's origin, so its screen says which rule holds.
WorkRule work_rule(rpc::AgentScreen screen) {
  switch (screen) {
    case rpc::AgentScreen::mutation:
      return &new_chat;
    case rpc::AgentScreen::message:
      return &turn;
    case rpc::AgentScreen::command:
      return &turn_command;
    case rpc::AgentScreen::origin:
      return &automation_run;
    case rpc::AgentScreen::none:
    case rpc::AgentScreen::caller:
    case rpc::AgentScreen::simulator:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

// Completes an origin that is already there and does not add one: {"agentOrigin": {}} gains
// device_id, a deviceId that is a string is kept, and one of another type is replaced. A call
// without an agentOrigin object stays unmarked. It has to run before check_agent_mesh, which takes
// an origin without a deviceId string as no origin and skips its rules.
void fill_agent_origin(json::value& params, std::string_view device_id) {
  if (!params.is_object()) return;
  auto* origin = params.get_object().if_contains("agentOrigin");
  if (!origin || !origin->is_object()) return;
  auto& o = origin->get_object();
  const auto* device = o.if_contains("deviceId");
  if (!device || !device->is_string()) o["deviceId"] = device_id;
}

namespace {

// The refusal of an agent's work started on `target` by the mesh settings, with the device's
// name as this device knows it.
std::optional<engine::EngineError> mesh_refusal_for(const registry::Registry& registry,
                                                    const remote_peers::RemotePeers* peers,
                                                    const std::string& target) {
  // The first eight characters of the id stand in as the name when neither source knows the
  // device; a shorter id is used whole. The paired computer's mirrored name wins over the
  // registry's.
  std::string name = target.substr(0, 8);
  std::optional<std::string> mirrored =
      peers ? remote_peers::mirrored_device_name(*peers, target) : std::nullopt;
  if (mirrored) {
    name = *mirrored;
  } else {
    for (const auto& device : registry::list_devices(registry)) {
      if (device.id == target) {
        name = device.name;
        break;
      }
    }
  }
  const auto mesh = registry::read_mesh_prefs(registry);
  auto refusal = proto::mesh_refusal_message(mesh.agents, mesh.refusing, target, name);
  if (!refusal) return std::nullopt;
  return engine::EngineError::refused(std::move(*refusal));
}

}  // namespace

// nullopt means the call may go on: it has no agent origin, its method has no rule, its rule does
// not apply, or no target is refused. Example: an agent on A names B for a turn of a chat hosted
// by C, so the targets are B and C, and a refusal of either stops the call.
std::optional<engine::EngineError> check_agent_mesh(const registry::Registry& registry,
                                                    std::string_view method,
                                                    const json::value& params,
                                                    const remote_peers::RemotePeers* peers) {
  const auto* origin_object = member(params, "agentOrigin");
  auto origin = origin_object ? string_if_present(*origin_object, "deviceId") : std::nullopt;
  if (!origin) return std::nullopt;

  const WorkRule rule = work_rule(rpc::agent_screen(method));
  if (rule == nullptr) return std::nullopt;
  std::optional<StartsWork> work = rule(params);
  if (!work) return std::nullopt;
  std::vector<std::string> targets;
  if (work->device) targets.push_back(std::move(*work->device));
  // A chat's turn runs on the chat's host whichever device the call names, so the host is
  // weighed too: naming this device does not make another device's chat a local one.
  if (work->else_chat_host) {
    if (auto chat_id = string_if_present(params, "chatId")) {
      // The registry's own row decides the host; the mirrored host is asked for when there is no
      // row. A row that does not decode ends the call with a document error, since its host cannot
      // be weighed, whereas chat_host_target below treats such a row as missing.
      if (auto row = registry::get_row(registry, "chats", *chat_id)) {
        auto chat = registry::decode_chat(registry::row_to_json(std::move(row->fields)));
        if (!chat) return engine::EngineError::doc(crdt::DocError::json(std::move(chat.error())));
        targets.push_back(chat->device_id);
      } else if (peers) {
        if (auto host = remote_peers::mirrored_chat_host(*peers, *chat_id))
          targets.push_back(std::move(*host));
      }
    }
  }
  for (const auto& target : targets) {
    if (target == *origin || target.starts_with("cloud-")) continue;
    if (auto refusal = mesh_refusal_for(registry, peers, target)) return refusal;
  }
  return std::nullopt;
}

// Gives the device for a call that names a chat but no device. A targetDeviceId key of whatever
// type, even null, rules this out, so the caller's choice is not overridden. The result is nullopt
// as well when no paired computer mirrors the chat or this registry can read the chat itself.
std::optional<std::string> chat_host_target(const registry::Registry& registry,
                                            const remote_peers::RemotePeers* peers,
                                            const json::value& params) {
  if (!peers || !params.is_object() || params.get_object().contains("targetDeviceId"))
    return std::nullopt;
  auto chat_id = string_if_present(params, "chatId");
  if (!chat_id) return std::nullopt;
  auto host = remote_peers::mirrored_chat_host(*peers, *chat_id);
  if (!host) return std::nullopt;
  // A row this registry cannot read counts as missing: the paired computer answers.
  if (auto row = registry::get_row(registry, "chats", *chat_id)) {
    if (registry::decode_chat(registry::row_to_json(std::move(row->fields)))) return std::nullopt;
  }
  return host;
}

std::optional<std::string> mirrored_row_host(const registry::Registry& registry,
                                             const remote_peers::RemotePeers& peers,
                                             std::string_view table, const std::string& id) {
  const bool readable = table == "spaces" ? registry::get_space(registry, id).has_value()
                                          : registry::get_chat(registry, id).has_value();
  if (readable) return std::nullopt;
  return table == "spaces" ? remote_peers::mirrored_space_host(peers, id)
                           : remote_peers::mirrored_chat_host(peers, id);
}

std::optional<std::string> routed_target(std::string_view device_id, std::string_view method,
                                         const json::value& params) {
  if (!is_routable_method(method)) return std::nullopt;
  auto target = string_if_present(params, "targetDeviceId");
  // A call that names this device is served here. This is also what ends a relay: params travel
  // with targetDeviceId unchanged, so on the device that receives them the id equals its own and
  // the call isn't passed on again.
  if (!target || *target == device_id) return std::nullopt;
  return target;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
RelayMode relay_mode(std::string_view method) {
  using Kind = RelayMode::Kind;
  const rpc::Relay relay = rpc::relay_of(method);
  const std::chrono::seconds deadline{relay.deadline_seconds};
  switch (relay.kind) {
    case rpc::RelayKind::call:
      return {Kind::Single, deadline};
    case rpc::RelayKind::stream:
      return {Kind::StreamAtOnce, deadline};
    case rpc::RelayKind::stream_after_first_reply:
      return {Kind::StreamAfterFirstReply, deadline};
  }
  return {};
}
#pragma GCC diagnostic pop

namespace {

// A stream of the other engine relayed item by item; dropping it cancels the call there.
class RelayedStream final : public rpc::RpcStream {
 public:
  RelayedStream(rpc::client::ClientStream stream, std::shared_ptr<rpc::client::RpcClient> client)
      : stream_(std::move(stream)), client_(std::move(client)) {}
  asio::awaitable<std::optional<json::value>> next() override {
    auto reading = stream_.next();
    co_return co_await std::move(reading);
  }

 private:
  rpc::client::ClientStream stream_;
  // Keeps the client alive while the stream is read; forward_stream_to_device holds its own
  // reference just until it returns the stream.
  std::shared_ptr<rpc::client::RpcClient> client_;
};

RpcReply transport(std::string text) {
  return error_reply(EngineError::transport(std::move(text)));
}

// One call under a first-reply deadline: the other engine's value or error, or `late` when
// the deadline passes first.
asio::awaitable<RpcReply> call_within(std::shared_ptr<rpc::client::RpcClient> client,
                                      std::string method, json::value params,
                                      std::chrono::seconds deadline, std::string late) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto calling = client->call_remote(std::move(method), std::move(params));
  // The || operator ends with the side that succeeds first and cancels the other: index 0 holds
  // the call's reply, index 1 means the timer ran out. A timeout does not tell whether the other
  // engine carried out the call, which matters before a mutation is sent again.
  auto raced = co_await (std::move(calling) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return transport(std::move(late));
  auto reply = std::move(std::get<0>(raced));
  if (!reply) co_return RpcReply::error(std::move(reply.error()));
  co_return RpcReply::value(std::move(*reply));
}

bool lists_device(EngineRpc& rpc, const std::string& id) {
  auto& shared = rpc.core().host->registry();
  // Held for a plain loop with no co_await inside, so the registry is not locked while a call is
  // on its way.
  std::lock_guard lock(shared.mutex);
  for (const auto& device : registry::list_devices(shared.replica)) {
    if (device.id == id) return true;
  }
  return false;
}

// Through the edge's device room: the link's client, dropped from the room's cache when the
// connection fails so that the next call dials afresh.
asio::awaitable<RpcReply> route_through_room(std::shared_ptr<DeviceRoom> room, std::string target,
                                             std::string method, json::value params) {
  auto dialing = device_room::dial_peer(room->links, target);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return RpcReply::error(std::move(dialed.error()));
  auto forget = [links = std::weak_ptr<device_room::PeerLinks>(room->links), target] {
    if (auto held = links.lock()) held->forget_peer(target);
  };
  auto forwarding = forward_stream_to_device(std::move(*dialed), target, std::move(method),
                                             std::move(params), std::move(forget));
  co_return co_await std::move(forwarding);
}

// Three roads: a paired computer with a live link is called over it; one without a link goes
// through the room if there is a room and the registry lists it, and is reported unreachable
// otherwise; a device that isn't paired needs the room, or the call ends as unavailable.
asio::awaitable<RpcReply> route_to_device(std::shared_ptr<EngineRpc> rpc, std::string target,
                                          std::string method, json::value params) {
  const auto* peers = rpc->peers();
  auto room = rpc->core().device_room;
  if (peers && remote_peers::known_host(*peers, target)) {
    if (auto client = remote_peers::live_link(*peers, target)) {
      auto forwarding =
          forward_stream_to_device(std::move(client), target, std::move(method), std::move(params));
      co_return co_await std::move(forwarding);
    }
    // A paired computer without a live Direct Link is reached through the room only when the
    // registry also lists it as a device.
    if (!room || !lists_device(*rpc, target))
      co_return transport(remote_peers::describe_unreachable(*peers, target));
  } else if (!room) {
    co_return error_reply(EngineError::unavailable("cannot reach device " + target +
                                                   ": remote routing unavailable (offline)"));
  }
  // room is not null here: both branches above return when it is missing.
  auto relaying =
      route_through_room(std::move(room), std::move(target), std::move(method), std::move(params));
  co_return co_await std::move(relaying);
}

// Cancels a sign-in on the device that runs it; a failure is only logged.
asio::awaitable<void> cancel_remote_login(std::shared_ptr<EngineRpc> rpc, std::string target,
                                          std::string login_id) {
  // Goes to route_to_device directly and not through the router table, where CancelAgentLogin maps
  // to relay_agent_login, so the cancel's own reply does not enter the tunnel handling again.
  // targetDeviceId names the receiving device itself, which makes routed_target there serve the
  // call.
  json::object params;
  params["loginId"] = login_id;
  params["targetDeviceId"] = target;
  auto routing = route_to_device(std::move(rpc), target, "CancelAgentLogin", std::move(params));
  RpcReply reply = co_await std::move(routing);
  if (reply.is_error()) {
    spdlog::debug("dispatch: cancelling the remote login failed (best-effort): {}",
                  std::get<RpcClientError>(reply.outcome).display());
  }
}

// The sign-in methods: with direct connections to other devices, the reply opens or closes the
// sign-in's callback tunnel.
asio::awaitable<RpcReply> relay_agent_login(std::shared_ptr<EngineRpc> rpc, std::string target,
                                            std::string method, json::value params) {
  // Read before params are moved into the relay. rpc, target and method are passed on as copies
  // for a like reason: the tunnel step after the reply still uses them.
  std::optional<std::string> login_id = string_if_present(params, "loginId");
  auto routing = route_to_device(rpc, target, method, std::move(params));
  RpcReply reply = co_await std::move(routing);
  // Without a direct connection opener (no coordinator configured) the reply goes back as it
  // came: a tunnel could not be opened, and cancelling the sign-in would also end the
  // RelayAgentLoginCallback road that can still finish it.
  auto previews = rpc->core().previews;
  if (!previews || !previews->sign_in_tunnels().has_opener()) co_return reply;
  // The body is a coroutine that reaches rpc through the closure, so the closure has to outlive a
  // cancel it has started. The captured shared pointer keeps the engine's RPC object alive
  // meanwhile.
  preview::CancelRemote cancel = [rpc](std::string device,
                                       std::string login) -> asio::awaitable<void> {
    auto cancelling = cancel_remote_login(rpc, std::move(device), std::move(login));
    co_await std::move(cancelling);
  };
  preview::SignInRelayCall call{std::move(target), std::move(method), std::move(login_id)};
  auto relaying =
      preview::relay_sign_in_reply(previews->sign_in_tunnels(), std::move(call), std::move(reply),
                                   agent_accounts::loopback_redirect_port, cancel);
  co_return co_await std::move(relaying);
}

// StartAgentLogin names this device as the one that asks, then goes as the other sign-in calls.
asio::awaitable<RpcReply> start_agent_login(std::shared_ptr<EngineRpc> rpc, std::string target,
                                            std::string method, json::value params) {
  if (params.is_object()) params.get_object()["requesterDeviceId"] = rpc->core().device_id();
  auto relaying =
      relay_agent_login(std::move(rpc), std::move(target), std::move(method), std::move(params));
  co_return co_await std::move(relaying);
}

using Router = asio::awaitable<RpcReply> (*)(std::shared_ptr<EngineRpc>, std::string target,
                                             std::string method, json::value params);

using Routers = engine::MethodMap<Router>;

// The routed calls that are more than a relay to their device.
constexpr Routers::Entry kRouters[] = {
    {"StartAgentLogin", &start_agent_login},
    {"PollAgentLogin", &relay_agent_login},
    {"CompleteAgentLogin", &relay_agent_login},
    {"CancelAgentLogin", &relay_agent_login},
};
static_assert(rpc::holds_each_once(kRouters));
static_assert(rpc::holds_only(kRouters, {rpc::Served::agent_accounts}));

// mirrored_row_host on this engine's replica, under its lock.
std::optional<std::string> mirror_host(EngineRpc& rpc, const remote_peers::RemotePeers& peers,
                                       std::string_view table,
                                       const std::optional<std::string>& id) {
  // An absent id gives no host, so callers can pass string_if_present's result straight in. The
  // lock ends with this function, before route_mutate awaits its call.
  if (!id) return std::nullopt;
  auto& shared = rpc.core().host->registry();
  std::lock_guard lock(shared.mutex);
  return mirrored_row_host(shared.replica, peers, table, *id);
}

}  // namespace

// Sends one call over `client` and shapes the reply by the method's relay mode. forget may be
// empty; it runs when the connection failed, be it at the start, before the first reply or, for a
// Single call, at its end. A stream that breaks after it was handed out does not reach it.
asio::awaitable<RpcReply> forward_stream_to_device(std::shared_ptr<rpc::client::RpcClient> client,
                                                   std::string target, std::string method,
                                                   json::value params,
                                                   std::function<void()> forget) {
  // A connection that failed is forgotten; errors the other engine answered are not.
  const auto failed = [&forget](const RpcClientError& error) {
    if (forget && error.connection_failed()) forget();
  };
  const RelayMode mode = relay_mode(method);
  if (mode.kind == RelayMode::Kind::Single) {
    std::string late = "no reply from device " + target + " for " + method + " within " +
                       std::to_string(mode.deadline.count()) + "s";
    auto calling =
        call_within(client, std::move(method), std::move(params), mode.deadline, std::move(late));
    RpcReply reply = co_await std::move(calling);
    if (reply.is_error()) failed(std::get<RpcClientError>(reply.outcome));
    co_return reply;
  }
  if (mode.kind == RelayMode::Kind::StreamAtOnce) {
    auto starting = client->start_call(std::move(method), std::move(params));
    auto started = co_await std::move(starting);
    if (!started) {
      failed(started.error());
      co_return RpcReply::error(std::move(started.error()));
    }
    co_return RpcReply::stream(std::make_unique<RelayedStream>(std::move(*started), client));
  }
  // Two steps can fail here, the start and the wait for the first reply, and either failure
  // becomes an error reply instead of a stream that ends at once. This function sets no deadline
  // on them.
  auto starting = client->start_awaited_call(std::move(method), std::move(params));
  auto started = co_await std::move(starting);
  if (!started) {
    failed(started.error());
    co_return RpcReply::error(std::move(started.error()));
  }
  auto opening = started->started();
  auto opened = co_await std::move(opening);
  if (!opened) {
    failed(opened.error());
    co_return RpcReply::error(std::move(opened.error()));
  }
  co_return RpcReply::stream(std::make_unique<RelayedStream>(std::move(*started), client));
}

asio::awaitable<std::optional<RpcReply>> route_to_target(std::shared_ptr<EngineRpc> rpc,
                                                         std::string method, json::value params) {
  auto target = routed_target(rpc->core().device_id(), method, params);
  if (!target) co_return std::nullopt;
  // method and params are not moved here, because a cloud target that serve_cloud_target does not
  // answer falls through to the ordinary routing below, which needs them.
  if (cloud_accounts::is_cloud_target(*target)) {
    auto serving = serve_cloud_target(rpc, *target, method, params);
    auto served = co_await std::move(serving);
    if (served) co_return served;
  }
  if (const Router* router = engine::method_map_of<kRouters>().find(method)) {
    auto relaying = (*router)(std::move(rpc), *target, std::move(method), std::move(params));
    co_return co_await std::move(relaying);
  }
  auto routing = route_to_device(std::move(rpc), *target, std::move(method), std::move(params));
  co_return co_await std::move(routing);
}

// Picks the paired computer a mutation belongs to and sends the mutation there unchanged. nullopt
// leaves it to this device: no peers, no op, or nothing in the call that a paired computer holds.
// Removing and renaming a paired computer are answered here by way of remote_peers and do not
// reach the forwarding at the end.
asio::awaitable<std::optional<RpcReply>> route_mutate(std::shared_ptr<EngineRpc> rpc,
                                                      json::value params) {
  auto* peers = rpc->peers();
  if (!peers || !params.is_object()) co_return std::nullopt;
  auto op = string_if_present(params, "op");
  if (!op) co_return std::nullopt;
  const auto paired = [&](const std::optional<std::string>& id) {
    return id && remote_peers::known_host(*peers, *id).has_value();
  };
  const auto mirrored_chat = [&] {
    return mirror_host(*rpc, *peers, "chats", string_if_present(params, "chatId"));
  };
  std::optional<std::string> target;
  // Has to come before the last else, which would send a pin change that names a mirrored chat to
  // that chat's computer.
  if (*op == "changeSidebarPin") co_return std::nullopt;
  if (*op == "removeDevice") {
    auto device = string_if_present(params, "deviceId");
    if (!paired(device)) co_return std::nullopt;
    auto removing = remote_peers::remove_host(peers->shared_from_this(), *device);
    auto removed = co_await std::move(removing);
    if (!removed) co_return error_reply(EngineError::from(std::move(removed.error())));
    co_return RpcReply::value(json::object{{"ok", true}});
  }
  if (*op == "renameDevice") {
    auto device = string_if_present(params, "deviceId");
    if (!paired(device)) co_return std::nullopt;
    auto renaming = remote_peers::rename_known_host(peers->shared_from_this(), *device,
                                                    string_if_present(params, "name").value_or(""));
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return error_reply(EngineError::from(std::move(renamed.error())));
    if (!*renamed) co_return error_reply(EngineError::bad_params("a device name can't be empty"));
    co_return RpcReply::value(json::object{{"ok", true}});
  }
  if (*op == "setChatHost" || *op == "setChatActivity") {
    // These two operations are refused for a chat held by a paired computer instead of being
    // forwarded; a chat this registry can read is left to this device.
    if (mirrored_chat()) {
      co_return error_reply(
          EngineError::refused(*op + " isn't available for a session on a paired computer"));
    }
    co_return std::nullopt;
  }
  const auto mirrored_space = [&] {
    return mirror_host(*rpc, *peers, "spaces", string_if_present(params, "spaceId"));
  };
  if (*op == "createSpace") {
    auto device = string_if_present(params, "deviceId");
    if (paired(device)) target = device;
  } else if (*op == "renameSpace" || *op == "deleteSpace") {
    target = mirrored_space();
  } else if (*op == "createChat") {
    // The order decides when a call names several things: a paired deviceId first, then the host
    // of a mirrored space, then that of a mirrored parent chat. With deviceId naming a device that
    // is not paired and spaceId a space mirrored from P, the mutation goes to P.
    auto device = string_if_present(params, "deviceId");
    if (paired(device)) {
      target = device;
    } else {
      target = mirrored_space();
      if (!target)
        target = mirror_host(*rpc, *peers, "chats", string_if_present(params, "parentChatId"));
    }
  } else {
    // The remaining operations go by chatId. One without a chatId gets no target and is left to
    // this device, and so would a new operation that is not given a branch above.
    target = mirrored_chat();
  }
  if (!target) co_return std::nullopt;
  // Unlike route_to_device, this does not fall back to the device room: without a live link the
  // mutation fails as unreachable.
  auto client = remote_peers::live_link(*peers, *target);
  if (!client) co_return transport(remote_peers::describe_unreachable(*peers, *target));
  auto calling =
      call_within(std::move(client), "Mutate", std::move(params), std::chrono::seconds(30),
                  "no reply from device " + *target + " for Mutate");
  co_return co_await std::move(calling);
}

}  // namespace rovedizi::dispatch
