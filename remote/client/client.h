#pragma once

// The dialling end of the Direct Link: resuming a link to a computer this device paired with
// (the resume prelude and the IK handshake, then one link task that carries engine RPC frames
// between an RpcClient and the other engine, sends echoes and reports how the link ended), and
// one pairing attempt at one address (the pair prelude, the XXpsk3 handshake, the PairRequest
// and the wait for the PairResult).
//
// Engine-thread use: everything runs on the executor of the awaiting coroutine. Beast stays in
// client.cpp.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "remote/link/errors.h"
#include "remote/link/frame.h"
#include "remote/link/identity.h"
#include "rpc/client.h"
#include "util/watch.h"

namespace rovedizi::util {
class TaskTracker;
}

namespace rovedizi::remote_client {

using remote_link::CloseReason;
using remote_link::Key32;
using remote_link::LinkError;

inline constexpr auto kDialTimeout = std::chrono::seconds(10);
inline constexpr auto kEchoPeriod = std::chrono::seconds(10);
inline constexpr auto kClientIdleLimit = std::chrono::seconds(25);
inline constexpr std::size_t kLinkQueue = 256;
inline constexpr auto kApprovalWait = std::chrono::seconds(130);

// A live link. The close notice holds the CloseReason once the link task has ended (and is
// closed then). Dropping the last copy ends the link task with Closed.
struct RemoteLink {
  std::shared_ptr<rpc::client::RpcClient> client;
  util::WatchReceiver<std::optional<CloseReason>> closed;
  std::shared_ptr<util::TaskTracker> task;
};

// True for the cases that mean nothing usable answered at the address: another address may work.
bool unreachable(const LinkError& error);

// Dials "ws://<address>/link" and resumes the link with the recorded host key, all within
// kDialTimeout. The address is host and port as recorded (IPv6 in brackets).
boost::asio::awaitable<std::expected<RemoteLink, LinkError>> dial(
    std::string address, remote_link::RemoteIdentity identity, Key32 host_key);

struct PairAttempt {
  std::string address;
  Key32 device_private{};
  Key32 psk{};
  remote_link::PairVia via = remote_link::PairVia::qr;
  std::optional<Key32> expected_host;  // a link's host key, checked on the second message
  std::string request;                 // the PairRequest JSON
};

struct PairAnswer {
  std::string result;  // the PairResult text
  Key32 host_key{};
};

struct PairFailure {
  LinkError error;
  bool waiting = false;  // the request had gone out
};

// One pairing attempt: connects and shakes hands within kDialTimeout, sends the request, calls
// `on_waiting` with the host key that answered, then reads one sealed message within
// kApprovalWait and closes the socket.
boost::asio::awaitable<std::expected<PairAnswer, PairFailure>> pair_at(
    PairAttempt attempt, std::function<void(const Key32& host_key)> on_waiting);

}  // namespace rovedizi::remote_client
