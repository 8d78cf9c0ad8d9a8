#pragma once

// The device room host: one task for the life of the engine that keeps this device's own room
// on the edge joined as "host", so the user's other devices can call this engine's RPC through
// the edge when they cannot reach it directly.
//
// Each session fetches a token, dials the room, runs the socket driver and the frame loop
// together, and turns every client connection the edge relays into a virtual RPC connection
// served by the ordinary connection loop (rpc::server::serve_connection over two queues). It
// answers echoes byte for byte and admits nudges through the nudge handler, acknowledging
// those that carry a token once admitted. Sessions are redialed after a jittered back-off
// (250 ms doubling to the maximum) that a wake, a network-path restoration or an auth change
// ends at once; signing out closes the session. The room URL carries the token and is never
// logged.
//
// Engine-thread task. The virtual connections' tasks belong to `tasks`, which must outlive
// the session; cancelling the host task ends the session and drops every virtual connection.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/service.h"
#include "sync/device_room/token_source.h"
#include "sync/socket/dial.h"
#include "util/task_tracker.h"

namespace rovedizi::device_room {

// Admits a nudge durably; true when it may be acknowledged.
using NudgeHandler = std::function<boost::asio::awaitable<bool>(std::string chat_id)>;

inline constexpr std::size_t kHostQueueCapacity = 256;
inline constexpr std::chrono::seconds kLinkPingInterval{10};
inline constexpr std::chrono::seconds kLinkLease{25};

struct HostSettings {
  std::string edge_base;
  std::string device_id;
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(5);
  AccessTokenSourcePtr tokens;
  rpc::RpcServicePtr service;
  NudgeHandler nudge;
  util::TaskTracker* tasks = nullptr;
  // The driver's timings and the dial; tests shorten them.
  std::chrono::nanoseconds ping_interval = kLinkPingInterval;
  std::chrono::nanoseconds lease = kLinkLease;
  sync::socket::DialOptions dial;
};

// Runs until cancelled.
boost::asio::awaitable<void> run_host_session(HostSettings settings);

// The back-off after a failed session: doubled, at most `max`.
std::chrono::nanoseconds doubled_backoff(std::chrono::nanoseconds backoff,
                                         std::chrono::nanoseconds max);
// The pause's jitter from a wall-clock reading in nanoseconds since the epoch: the sub-second
// nanoseconds modulo 2000, as milliseconds (0 before the epoch).
std::chrono::milliseconds backoff_jitter(std::int64_t wall_ns);

}  // namespace rovedizi::device_room
