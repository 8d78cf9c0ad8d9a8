#include "rpc/client_ws.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

namespace rovedizi::rpc::client {
namespace asio = boost::asio;

asio::awaitable<void> connection_loop(ws::SocketPtr socket, WireReceiver outgoing,
                                      TextSender incoming, std::string url,
                                      std::shared_ptr<std::optional<std::string>> close_reason) {
  auto reason = co_await ws::pump(std::move(socket), std::move(outgoing), std::move(incoming));
  if (!reason) co_return;
  std::string text = to_string(*reason);
  spdlog::warn("rpc: lost the connection reason={} url={}", text, url);
  if (!close_reason->has_value()) *close_reason = std::move(text);
}

namespace {

std::shared_ptr<RpcClient> start_client(asio::any_io_executor executor, ws::SocketPtr socket,
                                        const std::string& host, std::uint16_t port,
                                        util::TaskTracker& tasks, ServerTrust trust) {
  auto [outgoing_sender, outgoing_receiver] = make_queue<WireText>(executor, kTextQueueCapacity);
  auto [incoming_sender, incoming_receiver] = make_queue<std::string>(executor, kTextQueueCapacity);
  auto client = RpcClient::spawn(executor, std::move(outgoing_sender), std::move(incoming_receiver),
                                 {}, trust);
  std::string url = "ws://" + host + ":" + std::to_string(port) + "/";
  tasks.spawn(connection_loop(std::move(socket), std::move(outgoing_receiver),
                              std::move(incoming_sender), url, client->close_reason()),
              "rpc client connection " + url);
  return client;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<RpcClient>, RpcClientError>> connect(
    std::string host, std::uint16_t port, std::string token, util::TaskTracker& tasks) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = co_await ws::connect(host, port, std::move(token));
  if (!socket) co_return std::unexpected(RpcClientError::transport(socket.error()));
  co_return start_client(executor, std::move(*socket), host, port, tasks, ServerTrust::Outside);
}

asio::awaitable<std::expected<std::shared_ptr<RpcClient>, ws::DialFailure>> dial(
    std::string host, std::uint16_t port, std::optional<std::string> token,
    std::chrono::steady_clock::duration limit, util::TaskTracker& tasks, ServerTrust trust) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = co_await ws::dial(host, port, std::move(token), limit);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return start_client(executor, std::move(*socket), host, port, tasks, trust);
}

}  // namespace rovedizi::rpc::client
