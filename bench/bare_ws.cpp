/*
 * Runs the echo server and the client as coroutines on the caller's executor. The server spawns
 * one session per accepted connection, which echoes a message or answers it with a generated
 * stream, and a socket error simply ends that session. The client keeps its socket and read buffer
 * in Impl, where connect prepares them before the other calls use them. A pipeline runs a writing
 * and a reading half over that one connection, and they share counters that hold the writer back
 * when too many replies are outstanding.
 */
#include "bench/bare_ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>
#include <chrono>

#include "util/notifier.h"

namespace rovedizi::bench {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WebSocket = websocket::stream<beast::tcp_stream>;

namespace {

// Hands the error back as the first tuple element instead of throwing, so a client that
// disconnects is a normal end for the server. The client uses plain use_awaitable, which throws.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The longest a client's connect, handshake, write or read may take: a server that stops
// answering fails the operation (beast::error::timeout) instead of holding its benchmark.
constexpr auto kOperationLimit = std::chrono::seconds(60);

asio::awaitable<void> write_stream(WebSocket& socket, std::string_view request) {
  std::int64_t n = 0;
  // Parses the digits after '#'. Text that is not a number, or one too large, leaves n at 0, so
  // only the done frame is sent.
  std::from_chars(request.data() + 1, request.data() + request.size(), n);
  std::string frame;
  for (std::int64_t i = 0; i < n; ++i) {
    frame = "{\"id\":1,\"item\":" + std::to_string(i) + "}";
    auto [ec, written] = co_await socket.async_write(asio::buffer(frame), kTuple);
    // Only the stream stops here; the session finds the broken connection at its next read.
    if (ec) co_return;
  }
  co_await socket.async_write(asio::buffer(std::string_view("{\"id\":1,\"done\":true}")), kTuple);
}

asio::awaitable<void> echo_session(tcp::socket stream) {
  WebSocket socket(std::move(stream));
  auto [accept_ec] = co_await socket.async_accept(kTuple);
  if (accept_ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_ec, n] = co_await socket.async_read(buffer, kTuple);
    if (read_ec) co_return;
    // Answers with the type it received, so text comes back as text and binary as binary.
    socket.text(socket.got_text());
    auto text = beast::buffers_to_string(buffer.data());
    if (!text.empty() && text.front() == '#') {
      co_await write_stream(socket, text);
    } else {
      auto [write_ec, m] = co_await socket.async_write(buffer.data(), kTuple);
      if (write_ec) co_return;
    }
    // async_read appends to the buffer, so without this the next echo would begin with the old
    // message.
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> echo_accept_loop(tcp::acceptor listener) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, stream] = co_await listener.async_accept(kTuple);
    if (ec) co_return;
    // As the clients do: a message larger than a segment must not wait on Nagle and the
    // peer's delayed acknowledgement.
    beast::error_code ignored;
    stream.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor, echo_session(std::move(stream)), asio::detached);
  }
}

}  // namespace

std::uint16_t start_bare_echo_server(asio::any_io_executor executor) {
  // Port 0 lets the system pick a free port. The acceptor is already listening when this returns,
  // so a client may connect before the loop first runs.
  tcp::acceptor listener(executor, {asio::ip::make_address("127.0.0.1"), 0});
  // Read before the listener is moved into the loop.
  std::uint16_t port = listener.local_endpoint().port();
  asio::co_spawn(executor, echo_accept_loop(std::move(listener)), asio::detached);
  return port;
}

struct RawClient::Impl {
  explicit Impl(asio::any_io_executor executor) : socket(executor), window(executor) {}
  // Starts the time limit of the operations begun from here on.
  void arm() { beast::get_lowest_layer(socket).expires_after(kOperationLimit); }
  WebSocket socket;
  beast::flat_buffer buffer;
  util::Notifier window;
};

RawClient::RawClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because deleting Impl needs its full definition, which the header lacks.
RawClient::~RawClient() = default;

asio::awaitable<std::unique_ptr<RawClient>> RawClient::connect(std::uint16_t port,
                                                               std::optional<std::string> token,
                                                               std::optional<int> receive_buffer) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(executor);
  auto& tcp_socket = beast::get_lowest_layer(impl->socket).socket();
  // Opened by hand because the receive buffer has to be set on an open socket before connecting:
  // the TCP window scale is agreed during the connection's handshake.
  tcp_socket.open(tcp::v4());
  if (receive_buffer)
    tcp_socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
  impl->arm();
  co_await beast::get_lowest_layer(impl->socket)
      .async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  tcp_socket.set_option(tcp::no_delay(true));
  if (token) {
    // The decorator edits the upgrade request, so it must be set before the handshake. It holds
    // its own copy of the token.
    impl->socket.set_option(
        websocket::stream_base::decorator([token = *token](websocket::request_type& request) {
          request.set(beast::http::field::authorization, "bearer " + token);
        }));
  }
  // 512 MiB, or 536,870,912 bytes; reading a longer message fails.
  impl->socket.read_message_max(512ull * 1024 * 1024);
  // Gives the handshake a full limit of its own instead of what connecting left over.
  impl->arm();
  co_await impl->socket.async_handshake("127.0.0.1:" + std::to_string(port), "/",
                                        asio::use_awaitable);
  impl->socket.text(true);
  co_return std::make_unique<RawClient>(std::move(impl));
}

// `text` is not copied, so its characters must stay alive until the write has been awaited.
asio::awaitable<void> RawClient::write(std::string_view text) {
  impl_->arm();
  co_await impl_->socket.async_write(asio::buffer(text), asio::use_awaitable);
}

asio::awaitable<std::string_view> RawClient::read() {
  impl_->buffer.clear();
  impl_->arm();
  co_await impl_->socket.async_read(impl_->buffer, asio::use_awaitable);
  // A flat_buffer keeps the message in one contiguous block, so a single view covers it.
  auto data = impl_->buffer.cdata();
  co_return std::string_view(static_cast<const char*>(data.data()), data.size());
}

asio::awaitable<void> RawClient::pipeline(std::string_view text, std::size_t total,
                                          std::size_t in_flight) {
  using asio::experimental::awaitable_operators::operator&&;
  std::size_t sent = 0;
  std::size_t received = 0;
  bool writer_waiting = false;
  auto writer = [&]() -> asio::awaitable<void> {
    while (sent < total) {
      // With in_flight 2, two messages go out and the third waits until the first reply makes 2 -
      // 1 = 1. A reply may be counted before its write resumes, but ++sent runs before this test,
      // so the subtraction can't wrap. in_flight must be at least 1, or nothing is ever sent.
      while (sent - received >= in_flight) {
        writer_waiting = true;
        co_await impl_->window.wait();
      }
      impl_->arm();
      co_await impl_->socket.async_write(asio::buffer(text), asio::use_awaitable);
      ++sent;
    }
  };
  auto reader = [&]() -> asio::awaitable<void> {
    while (received < total) {
      impl_->buffer.clear();
      impl_->arm();
      co_await impl_->socket.async_read(impl_->buffer, asio::use_awaitable);
      ++received;
      if (writer_waiting) {
        writer_waiting = false;
        impl_->window.notify_all();
      }
    }
  };
  // Finishes when both halves do; if one throws, the other is cancelled and the error reaches the
  // caller.
  co_await (writer() && reader());
}

std::uint16_t RawClient::local_port() const {
  return beast::get_lowest_layer(impl_->socket).socket().local_endpoint().port();
}

}  // namespace rovedizi::bench
