// The bare WebSocket side of the RPC benchmark: a minimal echo server with nothing of the
// engine in it, and a raw client that writes text messages and reads replies with a window of
// messages in flight. Both run on 127.0.0.1 only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::bench {

// Starts the accept loop of the bare echo server on `executor` and returns its port. Each
// message is written back as it came, except a text "#<n>", which is answered by the n frames
// {"id":1,"item":i} and then {"id":1,"done":true}, the shape of an engine stream.
std::uint16_t start_bare_echo_server(boost::asio::any_io_executor executor);

class RawClient {
 public:
  // Dials 127.0.0.1:port and opens a WebSocket, sending "Authorization: bearer <token>" when
  // a token is given. `receive_buffer` sets the socket's receive buffer before it connects.
  // Throws on failure.
  static boost::asio::awaitable<std::unique_ptr<RawClient>> connect(
      std::uint16_t port, std::optional<std::string> token,
      std::optional<int> receive_buffer = std::nullopt);

  ~RawClient();

  boost::asio::awaitable<void> write(std::string_view text);
  // The next message's payload, valid until the next read. Throws on failure.
  boost::asio::awaitable<std::string_view> read();
  // Writes `total` copies of `text`, never more than `in_flight` ahead of the replies read,
  // and reads one reply per message.
  boost::asio::awaitable<void> pipeline(std::string_view text, std::size_t total,
                                        std::size_t in_flight);

  std::uint16_t local_port() const;

  struct Impl;
  explicit RawClient(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rovedizi::bench
