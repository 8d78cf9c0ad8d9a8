#include "rpc/ws_pump.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <variant>

namespace rovedizi::rpc::ws {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_quiet_read_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted;
}

asio::awaitable<std::optional<std::string>> read_loop(WebSocket& socket, TextSender& incoming) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await socket.async_read(buffer, kTuple);
    if (ec) {
      if (is_quiet_read_end(ec)) co_return std::nullopt;
      co_return "reading the socket failed: " + ec.message();
    }
    if (!socket.got_text()) continue;  // binary messages are ignored
    if (!co_await incoming.send(beast::buffers_to_string(buffer.data()))) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<std::string>> send_text(WebSocket& socket, const std::string& text) {
  socket.text(true);
  if (text.size() <= kMaxUnfragmentedText) {
    auto [ec, n] = co_await socket.async_write(asio::buffer(text), kTuple);
    if (ec) co_return "sending to the socket failed: " + ec.message();
    co_return std::nullopt;
  }
  for (std::size_t offset = 0; offset < text.size(); offset += kMaxUnfragmentedText) {
    std::size_t size = std::min(kMaxUnfragmentedText, text.size() - offset);
    bool last = offset + size == text.size();
    auto [ec, n] =
        co_await socket.async_write_some(last, asio::buffer(text.data() + offset, size), kTuple);
    if (ec) co_return "sending to the socket failed: " + ec.message();
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> write_loop(WebSocket& socket, TextReceiver& outgoing) {
  for (;;) {
    auto text = co_await outgoing.receive();
    if (!text) {
      // Every sender is gone: say goodbye without code or reason, whatever comes of it.
      const websocket::close_reason no_reason;
      co_await socket.async_close(no_reason, kTuple);
      co_return std::nullopt;
    }
    if (auto failure = co_await send_text(socket, *text)) co_return failure;
  }
}

}  // namespace

void configure(WebSocket& socket) {
  socket.read_message_max(kMaxIncomingMessage);
  socket.auto_fragment(false);
}

asio::awaitable<std::optional<std::string>> pump(WebSocket socket, TextReceiver outgoing,
                                                 TextSender incoming) {
  auto ended = co_await (read_loop(socket, incoming) || write_loop(socket, outgoing));
  std::optional<std::string> reason = std::visit([](auto& r) { return std::move(r); }, ended);
  outgoing.reset();
  incoming.reset();
  beast::get_lowest_layer(socket).close();
  co_return reason;
}

}  // namespace rovedizi::rpc::ws
