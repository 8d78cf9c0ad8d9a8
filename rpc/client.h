// The RPC client: numbers requests, routes every reply frame read from the incoming queue to
// the call or stream waiting for it, and cancels streams that are dropped.
//
// The reader never waits on anything but the incoming queue: stream items are buffered per
// stream (so a slow consumer holds back only its own stream) and cancel frames that find the
// outgoing queue full wait in a queue of their own. The connection carries no per-stream flow
// control, and stopping the reader would stall every other call, so the only back-pressure on
// a stream is to cut it: a stream whose consumer falls more than `StreamBacklog` items or
// bytes behind is cancelled on the server and ended, with a warning, and its error() says so.
//
// Destroying the client completes every waiter: calls get Closed, streams end with Closed,
// and a call still waiting for room in the outgoing queue gives up with Closed.
// Not thread-safe: use it on the executor it was spawned on.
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

// How far a stream's consumer may fall behind. Bytes are counted as the size of the frame
// lines the items came in; one item larger than `bytes` is still taken when the stream's
// buffer is empty.
struct StreamBacklog {
  std::size_t items = 65536;
  std::size_t bytes = 64ull * 1024 * 1024;
};

// The error of a stream cut because its consumer fell behind.
inline constexpr std::string_view kStreamBacklogText = "the stream's consumer fell behind";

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

  // The next item, or nothing once the stream has ended (by the server, an error frame, the
  // end of the connection or a backlog cut; error() tells these apart).
  boost::asio::awaitable<std::optional<boost::json::value>> next();
  // For a stream started with start_awaited_call: waits until the server's first frame for
  // it says whether the stream started.
  boost::asio::awaitable<std::expected<void, RpcClientError>> started();
  // Why the stream ended, when it did not end with the server's done frame: the error frame's
  // error, Closed when the connection or the client went away, or a Transport error of
  // kStreamBacklogText. Nothing while the stream runs or after a normal end.
  std::optional<RpcClientError> error() const;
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
                                          WireSender outgoing, TextReceiver incoming,
                                          StreamBacklog backlog = {},
                                          ServerTrust trust = ServerTrust::Outside);
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;
  // Completes every waiter, releases the client's ends of the queues and cancels its tasks.
  ~RpcClient();

  boost::asio::awaitable<std::expected<boost::json::value, RpcClientError>> call_remote(
      std::string method, boost::json::value params);
  boost::asio::awaitable<std::expected<ClientStream, RpcClientError>> start_call(
      std::string method, boost::json::value params);
  // Like start_call, but the stream's started() tells whether the server started it.
  boost::asio::awaitable<std::expected<ClientStream, RpcClientError>> start_awaited_call(
      std::string method, boost::json::value params);
  boost::asio::awaitable<std::expected<void, RpcClientError>> send_frame(ClientFrame frame);

  // True once the reader has ended because the incoming queue closed.
  bool closed() const;
  // Filled once by the connection task with the error that ended the connection.
  std::shared_ptr<std::optional<std::string>> close_reason() const;

  explicit RpcClient(std::shared_ptr<detail::ClientState> state);

 private:
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace rovedizi::rpc::client
