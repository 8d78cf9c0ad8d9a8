#pragma once

// The WebSocket half of a Direct Link that both ends share: reading the next message, sending
// binary handshake messages and sealed messages, and closing without a code. Beast lives here,
// so only the socket files include it (the host's connection task and the dialling client).

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/link/errors.h"
#include "remote/link/frame.h"
#include "remote/link/noise.h"
#include "rpc/bounded_queue.h"
#include "rpc/memory_budget.h"
#include "util/async_mutex.h"
#include "util/utf8.h"

namespace rovedizi::link_socket {

using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using remote_link::LinkError;
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

struct Message {
  bool binary = false;
  std::string data;
};

// Reads the next whole message into `buffer` (emptied first); whether it is binary, or Closed
// after a Close frame or the end of the stream.
inline boost::asio::awaitable<std::expected<bool, LinkError>> read_into(
    std::shared_ptr<Ws> ws, boost::beast::flat_buffer& buffer) {
  namespace websocket = boost::beast::websocket;
  buffer.clear();
  auto [ec, n] = co_await ws->async_read(buffer, kTuple);
  if (ec == websocket::error::closed || ec == boost::asio::error::eof) {
    co_return std::unexpected(LinkError::of(LinkError::Kind::Closed));
  }
  if (ec) co_return std::unexpected(LinkError::websocket(ec));
  co_return ws->got_binary();
}

inline std::string_view contents(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The next whole message; Closed after a Close frame or the end of the stream.
inline boost::asio::awaitable<std::expected<Message, LinkError>> next_message(
    std::shared_ptr<Ws> ws) {
  boost::beast::flat_buffer buffer;
  auto reading = read_into(ws, buffer);
  auto binary = co_await std::move(reading);
  if (!binary) co_return std::unexpected(binary.error());
  co_return Message{*binary, std::string(contents(buffer))};
}

// The next message, which must be binary (Ping and Pong never reach here).
inline boost::asio::awaitable<std::expected<std::string, LinkError>> next_binary(
    std::shared_ptr<Ws> ws) {
  auto reading = next_message(ws);
  auto message = co_await std::move(reading);
  if (!message) co_return std::unexpected(message.error());
  if (!message->binary) co_return std::unexpected(LinkError::frame("expected a binary message"));
  co_return std::move(message->data);
}

inline boost::asio::awaitable<std::expected<void, LinkError>> send_binary(std::shared_ptr<Ws> ws,
                                                                          std::string data) {
  ws->binary(true);
  auto [ec, n] = co_await ws->async_write(boost::asio::buffer(data), kTuple);
  if (ec) co_return std::unexpected(LinkError::websocket(ec));
  co_return std::expected<void, LinkError>{};
}

// Seals `message` fragment by fragment into the transport's one buffer, sending each as one
// binary message before sealing the next. The caller is the link's only writer meanwhile.
inline boost::asio::awaitable<std::expected<void, LinkError>> send_message(
    std::shared_ptr<Ws> ws, remote_link::noise::LinkTransport* transport, std::string message) {
  ws->binary(true);
  const std::size_t n = remote_link::frame::fragment_count(message);
  for (std::size_t i = 0; i < n; ++i) {
    auto sealed = remote_link::frame::seal_fragment(*transport, message, i);
    if (!sealed) co_return std::unexpected(sealed.error());
    auto [ec, written] = co_await ws->async_write(boost::asio::buffer(*sealed), kTuple);
    if (ec) co_return std::unexpected(LinkError::websocket(ec));
  }
  co_return std::expected<void, LinkError>{};
}

// Reads binary messages until one sealed message is complete, each opened from where Beast
// read it.
inline boost::asio::awaitable<std::expected<std::string, LinkError>> receive_message(
    std::shared_ptr<Ws> ws, remote_link::noise::LinkTransport* transport) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto reading = read_into(ws, buffer);
    auto binary = co_await std::move(reading);
    if (!binary) co_return std::unexpected(binary.error());
    if (!*binary) co_return std::unexpected(LinkError::frame("expected a binary message"));
    auto opened = remote_link::frame::open_fragment(*transport, contents(buffer));
    if (!opened) co_return std::unexpected(opened.error());
    if (*opened) co_return std::move(**opened);
  }
}

// A Close message without a code (its result ignored), then the socket closed.
inline boost::asio::awaitable<void> close_quietly(std::shared_ptr<Ws> ws) {
  boost::beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(1));
  const boost::beast::websocket::close_reason none;
  co_await ws->async_close(none, kTuple);
  boost::beast::error_code ignored;
  boost::beast::get_lowest_layer(*ws).socket().close(ignored);
}

// An established link's shared state: one reader, any number of writers, a lock so their
// writes never overlap, and when the last binary message arrived (or the reader last came back
// from a pause for memory, during which the peer's silence is not its own).
struct LinkState {
  std::shared_ptr<Ws> ws;
  remote_link::noise::LinkTransport transport;
  util::AsyncMutex write_lock;
  std::chrono::steady_clock::time_point last_binary;
  bool reading_paused = false;
  LinkState(std::shared_ptr<Ws> w, remote_link::noise::LinkTransport t,
            boost::asio::any_io_executor ex)
      : ws(std::move(w)),
        transport(std::move(t)),
        write_lock(std::move(ex)),
        last_binary(std::chrono::steady_clock::now()) {}
};
using remote_link::CloseReason;

inline boost::asio::awaitable<std::optional<CloseReason>> send_locked(
    std::shared_ptr<LinkState> link, std::string message) {
  auto locking = link->write_lock.lock();
  auto guard = co_await std::move(locking);
  auto sending = send_message(link->ws, &link->transport, std::move(message));
  auto sent = co_await std::move(sending);
  if (!sent) co_return CloseReason{CloseReason::Kind::Failed, sent.error()};
  co_return std::nullopt;
}

// Sends the Close frame after any write in progress; the pending read then ends.
inline boost::asio::awaitable<void> close_locked(std::shared_ptr<LinkState> link) {
  auto locking = link->write_lock.lock();
  auto guard = co_await std::move(locking);
  auto closing = close_quietly(link->ws);
  co_await std::move(closing);
}

enum class Echo { answer, ignore };

// One whole message: revoked ends the link, an echo is answered (the host) or ignored (the
// dialling side, whose own echoes the host answers); every other message, which must be
// UTF-8, goes to the RPC side, waiting for room.
inline boost::asio::awaitable<std::optional<CloseReason>> decode_envelope(
    std::shared_ptr<LinkState> link, std::string message, rpc::TextSender* incoming, Echo echo) {
  if (auto control = remote_link::link::read_control(message)) {
    if (*control == remote_link::ControlKind::revoked)
      co_return CloseReason{CloseReason::Kind::Revoked, {}};
    if (echo == Echo::ignore) co_return std::nullopt;
    auto answering =
        send_locked(link, remote_link::link::encode_control(remote_link::ControlKind::echo));
    co_return co_await std::move(answering);
  }
  if (!util::is_valid_utf8(message)) {
    co_return CloseReason{CloseReason::Kind::Failed, LinkError::frame("envelope is not UTF-8")};
  }
  auto queueing = incoming->send(std::move(message));
  const bool queued = co_await std::move(queueing);
  if (!queued) co_return CloseReason{CloseReason::Kind::Closed, {}};
  co_return std::nullopt;
}

// With `account`, the message being reassembled is charged to it, and the next fragment is read
// only when the account may take more (rpc/memory_budget.h); the incoming queue charges whole
// messages itself when made with the same account.
inline boost::asio::awaitable<CloseReason> read_loop(
    std::shared_ptr<LinkState> link, rpc::TextSender incoming, Echo echo,
    std::shared_ptr<rpc::MemoryAccount> account = nullptr) {
  // One read buffer for the link's life: each fragment is opened from where Beast read it.
  boost::beast::flat_buffer buffer;
  rpc::MemoryCharge reassembled(account, 0);
  for (;;) {
    if (account) {
      link->reading_paused = true;
      auto waiting = account->wait_for_room(reassembled.bytes());
      co_await std::move(waiting);
      link->reading_paused = false;
    }
    auto reading = read_into(link->ws, buffer);
    auto binary = co_await std::move(reading);
    if (!binary) {
      if (binary.error().kind == LinkError::Kind::Closed)
        co_return CloseReason{CloseReason::Kind::Closed, {}};
      co_return CloseReason{CloseReason::Kind::Failed, binary.error()};
    }
    if (!*binary) {
      co_return CloseReason{CloseReason::Kind::Failed,
                            LinkError::frame("text after the handshake")};
    }
    link->last_binary = std::chrono::steady_clock::now();
    auto opened = remote_link::frame::open_fragment(link->transport, contents(buffer));
    if (!opened) co_return CloseReason{CloseReason::Kind::Failed, opened.error()};
    if (!*opened) {
      const std::size_t held = link->transport.reassembly.size();
      if (held > reassembled.bytes()) reassembled.add(held - reassembled.bytes());
      continue;
    }
    reassembled.reset();
    auto decoding = decode_envelope(link, std::move(**opened), &incoming, echo);
    auto ended = co_await std::move(decoding);
    if (ended) co_return *ended;
  }
}

// Sends each outgoing text as one sealed message; a closed queue closes the link. With
// `account`, the text being sent is charged to it as an unsent answer until the socket has it.
inline boost::asio::awaitable<CloseReason> write_loop(
    std::shared_ptr<LinkState> link, rpc::WireReceiver outgoing,
    std::shared_ptr<rpc::MemoryAccount> account = nullptr) {
  for (;;) {
    auto text = co_await outgoing.receive();
    const rpc::MemoryCharge unsent(account, text ? text->size() : 0, rpc::Flow::Out);
    if (!text) {
      auto closing = close_locked(link);
      co_await std::move(closing);
      co_return CloseReason{CloseReason::Kind::Closed, {}};
    }
    auto sending = send_locked(link, text->str());
    auto ended = co_await std::move(sending);
    if (ended) co_return *ended;
  }
}

// Silent once `limit` passes without a binary message.
inline boost::asio::awaitable<CloseReason> idle_wait(std::shared_ptr<LinkState> link,
                                                     std::chrono::steady_clock::duration limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // A reader paused for memory hears nothing: the peer gets a whole window once it is back.
    if (link->reading_paused) link->last_binary = std::chrono::steady_clock::now();
    const auto due = link->last_binary + limit;
    if (std::chrono::steady_clock::now() >= due) {
      auto closing = close_locked(link);
      co_await std::move(closing);
      co_return CloseReason{CloseReason::Kind::Silent, {}};
    }
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace rovedizi::link_socket
