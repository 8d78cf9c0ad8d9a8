// Routing of device-scoped calls, run at the start of every dispatch before any params record
// is read, in four steps: (1) a routable call about a chat mirrored from a paired computer gets
// that computer as its targetDeviceId, (2) an agent origin without a device gets this device's
// id, (3) agent work aimed at another device is checked against the mesh settings, and (4) a
// routable call whose targetDeviceId names another device is forwarded there over its Direct
// Link, its reply, error or stream coming back unchanged. Mutate does its own forwarding
// (route_mutate).
//
// A device that is not a paired computer, or a paired computer without a live Direct Link that
// the registry lists as a device, is reached through the edge's device room; an engine without
// a device room answers "cannot reach device <id>: remote routing unavailable (offline)".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error/engine_error.h"
#include "registry/registry.h"
#include "rpc/client.h"
#include "rpc/service.h"

namespace rovedizi::remote_peers {
class RemotePeers;
}

namespace rovedizi::dispatch {

class EngineRpc;

// Step 1: the paired computer that hosts the chat named by params.chatId, when this registry
// has no row for it and the params carry no targetDeviceId (the caller holds the lock).
std::optional<std::string> chat_host_target(const registry::Registry& registry,
                                            const remote_peers::RemotePeers* peers,
                                            const boost::json::value& params);

// Mutate's lookup (the caller holds the lock): the paired computer whose mirror holds the chat
// (`table` "chats") or space ("spaces") `id`, when this registry has no row of it that reads; a
// row that does not read counts as missing.
std::optional<std::string> mirrored_row_host(const registry::Registry& registry,
                                             const remote_peers::RemotePeers& peers,
                                             std::string_view table, const std::string& id);

// Step 2: sets params.agentOrigin.deviceId to `device_id` when agentOrigin is an object whose
// deviceId is missing or not a string.
void fill_agent_origin(boost::json::value& params, std::string_view device_id);

// Step 3 on this device's replica (the caller holds its lock): nothing when allowed, else the
// refusal (Refused with the mesh's sentence). A chat row that exists but cannot be read refuses
// with its read error, as a document error: an unreadable registry never lets agent work
// through. Chats and device names of paired computers come from `peers` when there is one.
std::optional<engine::EngineError> check_agent_mesh(
    const registry::Registry& registry, std::string_view method, const boost::json::value& params,
    const remote_peers::RemotePeers* peers = nullptr);

// Step 4's choice: the other device a routable call names in its targetDeviceId, if any.
std::optional<std::string> routed_target(std::string_view device_id, std::string_view method,
                                         const boost::json::value& params);

// How a forwarded method's answer comes back: its row's relay (rpc/method_table.h).
struct RelayMode {
  enum class Kind { Single, StreamAtOnce, StreamAfterFirstReply };
  Kind kind = Kind::Single;
  std::chrono::seconds deadline{30};
};
RelayMode relay_mode(std::string_view method);

// Step 4: the reply of a call that belongs to another device, or nothing to serve it here.
boost::asio::awaitable<std::optional<rpc::RpcReply>> route_to_target(std::shared_ptr<EngineRpc> rpc,
                                                                     std::string method,
                                                                     boost::json::value params);

// Sends one call over a connection to `target` and relays the answer as its method's row says.
// `forget`, when given, runs when the connection failed (a transport or closed error, or the
// reply deadline passed), so that a cached connection is dialed afresh next time.
boost::asio::awaitable<rpc::RpcReply> forward_stream_to_device(
    std::shared_ptr<rpc::client::RpcClient> client, std::string target, std::string method,
    boost::json::value params, std::function<void()> forget = {});

// Mutate's routing step: a finished reply (forwarded, or answered by the remote peers), or
// nothing to serve the call on this device.
boost::asio::awaitable<std::optional<rpc::RpcReply>> route_mutate(std::shared_ptr<EngineRpc> rpc,
                                                                  boost::json::value params);

}  // namespace rovedizi::dispatch
