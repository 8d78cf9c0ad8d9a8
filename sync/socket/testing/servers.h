#pragma once

// Test servers on 127.0.0.1 for the sync socket tests: a Beast WebSocket server running a
// given session per connection, a raw frame reader, and listeners that never answer.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/task_tracker.h"

namespace rovedizi::sync::socket::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using ServerWs = websocket::stream<tcp::socket>;

// Accepts connections on 127.0.0.1 (or `address`) and runs `session` on each, handed the raw
// socket (the session does the handshake it wants). The accept loop and every session are
// tasks of the listener's tracker: destroying the listener cancels them.
class Listener {
 public:
  using Session = std::function<asio::awaitable<void>(tcp::socket)>;
  Listener(asio::io_context& io, Session session, const std::string& address = "127.0.0.1",
           std::uint16_t port = 0)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address(address), port)),
        tasks_(std::make_unique<util::TaskTracker>(io.get_executor())) {
    tasks_->spawn(loop(acceptor_, std::move(session), tasks_.get()), "test listener");
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void close() { acceptor_.close(); }

 private:
  static asio::awaitable<void> loop(tcp::acceptor& acceptor, Session session,
                                    util::TaskTracker* tasks) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      tasks->spawn(session(std::move(socket)), "test session");
    }
  }
  tcp::acceptor acceptor_;
  std::unique_ptr<util::TaskTracker> tasks_;  // destroyed first: cancels the loop and sessions
};

// Reads the upgrade request (kept in `request` when given) and accepts the WebSocket.
inline asio::awaitable<std::unique_ptr<ServerWs>> accept_ws(
    tcp::socket socket, std::shared_ptr<http::request<http::string_body>> request = nullptr) {
  auto ws = std::make_unique<ServerWs>(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(ws->next_layer(), buffer, req, asio::use_awaitable);
  if (request) *request = req;
  co_await ws->async_accept(req, asio::use_awaitable);
  co_return ws;
}

// An echo session: every message back as it came.
inline asio::awaitable<void> echo_session(tcp::socket socket) {
  auto ws = co_await accept_ws(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ws->text(ws->got_text());
    auto [wec, wn] = co_await ws->async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

// One frame as the client sent it.
struct Frame {
  bool fin = false;
  int opcode = 0;
  std::string payload;
};

// Reads one (masked) client frame from the raw connection.
inline asio::awaitable<Frame> read_frame(tcp::socket& socket) {
  unsigned char head[2];
  co_await asio::async_read(socket, asio::buffer(head), asio::use_awaitable);
  Frame frame;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0f;
  std::uint64_t length = head[1] & 0x7f;
  if (length == 126) {
    unsigned char ext[2];
    co_await asio::async_read(socket, asio::buffer(ext), asio::use_awaitable);
    length = (std::uint64_t(ext[0]) << 8) | ext[1];
  } else if (length == 127) {
    unsigned char ext[8];
    co_await asio::async_read(socket, asio::buffer(ext), asio::use_awaitable);
    length = 0;
    for (unsigned char b : ext) length = (length << 8) | b;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if ((head[1] & 0x80) != 0)
    co_await asio::async_read(socket, asio::buffer(mask), asio::use_awaitable);
  frame.payload.resize(length);
  co_await asio::async_read(socket, asio::buffer(frame.payload), asio::use_awaitable);
  for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= char(mask[i % 4]);
  co_return frame;
}

}  // namespace rovedizi::sync::socket::testing
