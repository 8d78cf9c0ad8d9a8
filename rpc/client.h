// The RPC client: numbers requests, routes every reply frame read from the incoming queue to
// the call or stream waiting for it, and cancels streams that are dropped.
//
// The reader never waits on anything but the incoming queue: stream items are buffered per
// stream (so a slow consumer holds back only its own stream) and cancel frames go out
// without waiting for room. A stream whose consumer falls more than kStreamBacklogLimit
// items behind is cancelled and ended, with a warning, rather than letting the connection's
// memory grow without bound. Not thread-safe: use it on the executor it was spawned on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "rpc/bounded_queue.h"
#include "rpc/frames.h"
#include "rpc/rpc_error.h"

namespace rovedizi::rpc::client {

inline constexpr std::size_t kStreamBacklogLimit = 65536;

namespace detail {
struct ClientState;
struct StreamState;
}  // namespace detail

// A stream of result items. Dropping it before its end sends one cancel frame for its id.
class ClientStream {
 public:
  ClientStream(std::shared_ptr<detail::ClientState> client,
               std::shared_ptr<detail::StreamState> stream, std::uint64_t id);
  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();

  // The next item, or nothing once the stream has ended (by the server, an error frame, or
  // the end of the connection).
  boost::asio::awaitable<std::optional<boost::json::value>> next();
  // For a stream started with start_awaited_call: waits until the server's first frame for
  // it says whether the stream started.
  boost::asio::awaitable<std::expected<void, RpcClientError>> started();
  std::uint64_t id() const { return id_; }

 private:
  void cancel();

  std::shared_ptr<detail::ClientState> client_;
  std::shared_ptr<detail::StreamState> stream_;
  std::uint64_t id_ = 0;
};

class RpcClient {
 public:
  // Starts the reader task on `executor`.
  static std::shared_ptr<RpcClient> spawn(boost::asio::any_io_executor executor,
                                          TextSender outgoing, TextReceiver incoming);
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;
  // Aborts the reader and releases the client's ends of the queues.
  ~RpcClient();

  boost::asio::awaitable<std::expected<boost::json::value, RpcClientError>> call_remote(
      std::string method, boost::json::value params);
  boost::asio::awaitable<std::expected<ClientStream, RpcClientError>> start_call(
      std::string method, boost::json::value params);
  // Like start_call, but the stream's started() tells whether the server started it.
  boost::asio::awaitable<std::expected<ClientStream, RpcClientError>> start_awaited_call(
      std::string method, boost::json::value params);
  boost::asio::awaitable<std::expected<void, RpcClientError>> send_frame(const ClientFrame& frame);

  // True once the reader has ended because the incoming queue closed.
  bool closed() const;
  // Filled once by the connection task with the error that ended the connection.
  std::shared_ptr<std::optional<std::string>> close_reason() const;

  explicit RpcClient(std::shared_ptr<detail::ClientState> state);

 private:
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace rovedizi::rpc::client
