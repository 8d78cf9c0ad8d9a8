#include "rpc/listener.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>

#include "rpc/bounded_queue.h"
#include "rpc/ipc_auth.h"
#include "rpc/server.h"
#include "rpc/text.h"
#include "rpc/ws_pump.h"

namespace rovedizi::rpc::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool bearer_matches(std::string_view value, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return ipc_auth::token_equals(trim_ascii(value.substr(kScheme.size())), token);
}

// Origin values are logged as text; bytes that are not valid UTF-8 become U+FFFD.
std::string printable(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    bool valid = len > 0 && i + len <= value.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(value[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      out.append(value.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, const HandshakeRefusal& refusal) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(refusal.status);
  response.body() = refusal.body;
  response.prepare_payload();
  co_await http::async_write(stream, response, kTuple);
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace

std::optional<HandshakeRefusal> check_handshake(const UpgradeRequest& request,
                                                const std::string& token) {
  if (auto origin = request.find(http::field::origin); origin != request.end()) {
    spdlog::warn(
        "rpc: rejecting handshake carrying an Origin header (cross-origin browser dial) "
        "origin={}",
        printable(origin->value()));
    return HandshakeRefusal{403, "origin not allowed on local IPC"};
  }
  auto authorization = request.find(http::field::authorization);
  bool presented = authorization != request.end();
  if (!presented || !bearer_matches(authorization->value(), token)) {
    spdlog::warn("rpc: rejecting IPC handshake without the engine's bearer token presented={}",
                 presented);
    return HandshakeRefusal{401, "missing or wrong IPC token (see {data_dir}/ipc-token)"};
  }
  return std::nullopt;
}

asio::awaitable<void> handshake(asio::ip::tcp::socket socket, RpcServicePtr service,
                                std::shared_ptr<const std::string> token) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  UpgradeRequest request;
  auto [read_ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
  if (read_ec) {
    spdlog::warn("rpc: websocket handshake failed error={}", read_ec.message());
    co_return;
  }
  if (auto refusal = check_handshake(request, *token)) {
    co_await refuse(stream, *refusal);
    spdlog::warn("rpc: websocket handshake failed error=HTTP error: {}", refusal->status);
    co_return;
  }
  ws::WebSocket socket_ws(std::move(stream));
  ws::configure(socket_ws);
  auto [accept_ec] = co_await socket_ws.async_accept(request, kTuple);
  if (accept_ec) {
    spdlog::warn("rpc: websocket handshake failed error={}", accept_ec.message());
    co_return;
  }

  auto [outgoing_sender, outgoing_receiver] = make_queue<std::string>(executor, kTextQueueCapacity);
  auto [incoming_sender, incoming_receiver] = make_queue<std::string>(executor, kTextQueueCapacity);
  asio::co_spawn(
      executor,
      [](ws::WebSocket socket, TextReceiver outgoing,
         TextSender incoming) -> asio::awaitable<void> {
        // The viewport connection's socket pump.
        if (auto reason =
                co_await ws::pump(std::move(socket), std::move(outgoing), std::move(incoming))) {
          spdlog::warn("rpc: lost a viewport connection reason={}", *reason);
        }
      }(std::move(socket_ws), std::move(outgoing_receiver), std::move(incoming_sender)),
      asio::detached);
  co_await serve_connection(std::move(service), std::move(outgoing_sender),
                            std::move(incoming_receiver));
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, RpcServicePtr service,
                                  std::shared_ptr<const std::string> token) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      spdlog::warn("rpc: accept failed error={}", ec.message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    beast::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    spdlog::debug("rpc: connection accepted peer={}:{}", peer.address().to_string(), peer.port());
    asio::co_spawn(executor, handshake(std::move(socket), service, token), asio::detached);
  }
}

}  // namespace rovedizi::rpc::server
