#pragma once

// Internal to sync/socket: the tracked TCP stream and the WebSocket stream types. Only this
// folder's .cpp files include it (Beast stays out of every other header).

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstddef>
#include <utility>
#include <variant>

#include "sync/socket/dial.h"
#include "sync/socket/progress.h"

namespace rovedizi::sync::socket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What a server may send on a sync socket: a whole message of at most 64 MiB, each of its
// frames at most 16 MiB. The WebSocket layer refuses either as too big, which fails the read.
inline constexpr std::size_t kMaxIncomingMessage = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxIncomingFrame = 16ull * 1024 * 1024;

// The TCP connection with its progress record: a read that delivered bytes stamps read_ms, a
// write that accepted bytes stamps write_ms. A write while a send is in progress that cannot
// go out at once marks write_waited. The completion keeps the caller's executor and
// cancellation slot.
class TrackedStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  TrackedStream(tcp::socket socket, ProgressPtr progress)
      : socket_(std::move(socket)), progress_(std::move(progress)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  tcp::socket& socket() { return socket_; }
  const ProgressPtr& progress() const { return progress_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto executor = asio::get_associated_executor(handler, socket_.get_executor());
          socket_.async_read_some(
              b, asio::bind_cancellation_slot(
                     slot, asio::bind_executor(
                               executor, [progress = progress_, h = std::move(handler)](
                                             boost::system::error_code ec, std::size_t n) mutable {
                                 if (n > 0) progress->read_ms = progress->stamp();
                                 std::move(h)(ec, n);
                               })));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto executor = asio::get_associated_executor(handler, socket_.get_executor());
          auto done = [progress = progress_, h = std::move(handler)](boost::system::error_code ec,
                                                                     std::size_t n) mutable {
            if (n > 0) progress->write_ms = progress->stamp();
            std::move(h)(ec, n);
          };
          // Try the write at once; only one that must wait for the socket goes async.
          boost::system::error_code ec;
          if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
          const std::size_t n = socket_.write_some(b, ec);
          if (ec != asio::error::would_block && ec != asio::error::try_again) {
            asio::post(executor, [done = std::move(done), ec, n]() mutable { done(ec, n); });
            return;
          }
          if (progress_->writing) progress_->write_waited = true;
          socket_.async_write_some(b, asio::bind_cancellation_slot(
                                          slot, asio::bind_executor(executor, std::move(done))));
        },
        token, buffers);
  }

 private:
  tcp::socket socket_;
  ProgressPtr progress_;
};

// Beast closes a plain WebSocket's transport through these.
inline void teardown(beast::role_type, TrackedStream& stream, boost::system::error_code& ec) {
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}
template <class Handler>
void async_teardown(beast::role_type, TrackedStream& stream, Handler&& handler) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
  auto executor = asio::get_associated_executor(handler, stream.get_executor());
  asio::post(executor, [h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
}

// Beast closes the transport on a websocket timeout or failed close through this.
inline void beast_close_socket(TrackedStream& stream) {
  boost::system::error_code ec;
  stream.socket().close(ec);
}

using PlainWs = websocket::stream<TrackedStream>;
using TlsWs = websocket::stream<asio::ssl::stream<TrackedStream>>;

class WsStream {
 public:
  explicit WsStream(std::unique_ptr<PlainWs> ws) : ws_(std::move(ws)) {}
  WsStream(std::unique_ptr<TlsWs> ws, std::shared_ptr<asio::ssl::context> context)
      : context_(std::move(context)), ws_(std::move(ws)) {}

  // Calls f with the WebSocket stream, plain or TLS.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, ws_);
  }
  tcp::socket& tcp_socket() {
    return visit([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws).socket(); });
  }
  // Closes the connection at once: every operation in flight ends with an error.
  void close() {
    boost::system::error_code ec;
    tcp_socket().close(ec);
  }

 private:
  std::shared_ptr<asio::ssl::context> context_;  // declared first: outlives the TLS stream
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws_;
};

}  // namespace rovedizi::sync::socket
