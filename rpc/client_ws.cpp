#include "rpc/client_ws.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace rovedizi::rpc::client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

asio::awaitable<void> connection_loop(ws::WebSocket socket, TextReceiver outgoing,
                                      TextSender incoming, std::string url,
                                      std::shared_ptr<std::optional<std::string>> close_reason) {
  auto reason = co_await ws::pump(std::move(socket), std::move(outgoing), std::move(incoming));
  if (!reason) co_return;
  spdlog::warn("rpc: lost the connection reason={} url={}", *reason, url);
  if (!close_reason->has_value()) *close_reason = std::move(*reason);
}

asio::awaitable<std::expected<std::shared_ptr<RpcClient>, RpcClientError>> connect(
    std::string host, std::uint16_t port, std::string token) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (resolve_ec) co_return std::unexpected(RpcClientError::transport(resolve_ec.message()));

  ws::WebSocket socket(executor);
  auto [connect_ec, endpoint] =
      co_await beast::get_lowest_layer(socket).async_connect(endpoints, kTuple);
  if (connect_ec) co_return std::unexpected(RpcClientError::transport(connect_ec.message()));
  ws::configure(socket);
  socket.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
    request.set(beast::http::field::authorization, "bearer " + token);
  }));
  std::string host_header = host + ":" + std::to_string(port);
  auto [handshake_ec] = co_await socket.async_handshake(host_header, "/", kTuple);
  if (handshake_ec) co_return std::unexpected(RpcClientError::transport(handshake_ec.message()));

  auto [outgoing_sender, outgoing_receiver] = make_queue<std::string>(executor, kTextQueueCapacity);
  auto [incoming_sender, incoming_receiver] = make_queue<std::string>(executor, kTextQueueCapacity);
  auto client =
      RpcClient::spawn(executor, std::move(outgoing_sender), std::move(incoming_receiver));
  asio::co_spawn(
      executor,
      connection_loop(std::move(socket), std::move(outgoing_receiver), std::move(incoming_sender),
                      "ws://" + host_header + "/", client->close_reason()),
      asio::detached);
  co_return client;
}

}  // namespace rovedizi::rpc::client
