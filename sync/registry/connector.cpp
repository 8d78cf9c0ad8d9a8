/*
 * Makes one connection attempt in sequence: URL, dial, queues, driver task. A failure in the first
 * two steps returns its text before any queue or task exists.
 */
#include "sync/registry/connector.h"

#include <boost/asio/this_coro.hpp>

#include "sync/socket/driver.h"

namespace rovedizi::sync::registry {

boost::asio::awaitable<std::expected<Link, std::string>> connect_socket(
    UrlProvider provider, util::TaskTracker* tasks, socket::DialOptions options) {
  auto url = co_await provider();
  if (!url) co_return std::unexpected(url.error());
  auto dialed = co_await socket::connect_with_timeout(std::move(*url), std::move(options));
  if (!dialed) co_return std::unexpected(dialed.error().display());
  auto executor = co_await boost::asio::this_coro::executor;
  // The queues are split crosswise: the driver takes the receiving end of the outgoing texts and
  // the sending end of the incoming ones, and the session gets the opposite ends.
  auto [out_send, out_recv] = rpc::make_queue<std::string>(executor, socket::kRoomQueueCapacity);
  auto [in_send, in_recv] = rpc::make_queue<std::string>(executor, socket::kRoomQueueCapacity);
  tasks->spawn(socket::run_task(std::move(*dialed), std::move(out_recv), std::move(in_send),
                                socket::encode_text, socket::decode_text),
               "registry room socket");
  co_return Link{std::move(out_send), std::move(in_recv)};
}

}  // namespace rovedizi::sync::registry
