#include "rpc/listener.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "rpc/bounded_queue.h"
#include "rpc/cloexec_socket.h"
#include "rpc/ipc_auth.h"
#include "rpc/server.h"
#include "rpc/text.h"
#include "util/task_tracker.h"
#include "util/utf8.h"

namespace rovedizi::rpc::server {
namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator&&;
using tcp = asio::ip::tcp;

namespace {

// The credential of an Authorization value with the "bearer " scheme (any letter case).
std::optional<std::string_view> bearer_value(std::string_view value) {
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  return trim_ascii(value.substr(kScheme.size()));
}

bool bearer_matches(std::string_view value, std::string_view token) {
  const auto presented = bearer_value(value);
  return presented && ipc_auth::token_equals(*presented, token);
}

// The chat of a bearer credential the door knows.
std::optional<std::string> agent_credential(std::string_view authorization, const AgentDoor& door) {
  const auto presented = bearer_value(authorization);
  if (!presented) return std::nullopt;
  return door.chat_of(*presented);
}

// One accepted connection: the handshake, then the socket pump beside the connection loop
// until both have ended.
asio::awaitable<void> serve_socket(tcp::socket socket, RpcServicePtr service,
                                   std::shared_ptr<const std::string> token,
                                   std::shared_ptr<const AgentDoor> door) {
  auto executor = co_await asio::this_coro::executor;
  auto agent_chat = std::make_shared<std::optional<std::string>>();
  ws::Admission admit = [token, door, agent_chat](const ws::UpgradeHeaders& headers) {
    if (door && !headers.origin && headers.authorization) {
      if (auto chat = agent_credential(*headers.authorization, *door)) {
        *agent_chat = std::move(chat);
        return std::optional<ws::HandshakeRefusal>();
      }
    }
    return check_handshake(headers, *token);
  };
  auto opened = co_await ws::accept(std::move(socket), std::move(admit));
  if (!opened) {
    spdlog::warn("rpc: websocket handshake failed error={}", opened.error());
    co_return;
  }
  if (*agent_chat) service = door->service_for(**agent_chat);
  auto [outgoing_sender, outgoing_receiver] = make_queue<WireText>(executor, kTextQueueCapacity);
  auto [incoming_sender, incoming_receiver] = make_queue<std::string>(executor, kTextQueueCapacity);
  // The pump ends when the socket does and closes the incoming queue, which ends the
  // connection loop; the loop's end closes the outgoing queue, which ends the pump.
  auto both =
      ws::pump(std::move(*opened), std::move(outgoing_receiver), std::move(incoming_sender)) &&
      serve_connection(std::move(service), std::move(outgoing_sender),
                       std::move(incoming_receiver));
  if (auto reason = co_await std::move(both)) {
    spdlog::warn("rpc: lost a viewport connection reason={}", *reason);
  }
}

}  // namespace

std::optional<ws::HandshakeRefusal> check_handshake(const ws::UpgradeHeaders& headers,
                                                    const std::string& token) {
  if (headers.origin) {
    spdlog::warn(
        "rpc: rejecting handshake carrying an Origin header (cross-origin browser dial) "
        "origin={}",
        util::utf8_lossy(*headers.origin));
    return ws::HandshakeRefusal{403, "origin not allowed on local IPC"};
  }
  const bool presented = headers.authorization.has_value();
  if (!presented || !bearer_matches(*headers.authorization, token)) {
    spdlog::warn("rpc: rejecting IPC handshake without the engine's bearer token presented={}",
                 presented);
    return ws::HandshakeRefusal{401, "missing or wrong IPC token (see {data_dir}/ipc-token)"};
  }
  return std::nullopt;
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, RpcServicePtr service,
                                  std::shared_ptr<const std::string> token,
                                  std::shared_ptr<const AgentDoor> door) {
  auto executor = co_await asio::this_coro::executor;
  util::TaskTracker connections(executor);
  for (;;) {
    auto accepted = co_await accept_cloexec(listener);
    if (!accepted) {
      if (accepted.error() == asio::error::operation_aborted) co_return;
      spdlog::warn("rpc: accept failed error={}", accepted.error().message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code peer_ec;
    auto peer = accepted->remote_endpoint(peer_ec);
    spdlog::debug("rpc: connection accepted peer={}:{}", peer.address().to_string(), peer.port());
    connections.spawn(serve_socket(std::move(*accepted), service, token, door), "rpc connection");
  }
}

}  // namespace rovedizi::rpc::server
