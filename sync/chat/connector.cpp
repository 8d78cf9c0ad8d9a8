/*
 * Turns a URL provider into a connected chat link: it asks for the URL, dials it, and joins the
 * socket's task to the caller through two bounded queues.
 */
#include "sync/chat/connector.h"

#include <boost/asio/this_coro.hpp>

#include "sync/socket/driver.h"

namespace rovedizi::sync::chat {

boost::asio::awaitable<std::expected<ChatLink, ChatClientError>> connect_chat_socket(
    Chat2UrlProvider provider, util::TaskTracker* tasks, socket::DialOptions options) {
  auto asking = provider();
  auto url = co_await std::move(asking);
  // The provider's error passes through unchanged, while a dial error below is reduced to its
  // text.
  if (!url) co_return std::unexpected(url.error());
  auto dialing = socket::connect_with_timeout(std::move(*url), std::move(options));
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return std::unexpected(ChatClientError::web_socket(dialed.error().display()));
  auto executor = co_await boost::asio::this_coro::executor;
  auto [out_send, out_recv] = rpc::make_queue<std::string>(executor, socket::kRoomQueueCapacity);
  auto [in_send, in_recv] = rpc::make_queue<std::string>(executor, socket::kRoomQueueCapacity);
  // The task gets the receiving end of the outgoing queue and the sending end of the incoming one;
  // the link returned holds the opposite ends.
  tasks->spawn(socket::run_task(std::move(*dialed), std::move(out_recv), std::move(in_send),
                                socket::encode_binary, socket::decode_binary),
               "chat2 room socket");
  co_return ChatLink{std::move(out_send), std::move(in_recv)};
}

ChatConnector chat_connector(Chat2UrlProvider provider, util::TaskTracker* tasks) {
  // The provider is copied into each call, so the connector can be used again; tasks is a bare
  // pointer and must outlive it.
  return [provider = std::move(provider), tasks]() { return connect_chat_socket(provider, tasks); };
}

}  // namespace rovedizi::sync::chat
