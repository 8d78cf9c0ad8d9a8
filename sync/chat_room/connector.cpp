/*
 * Connects a chat room's socket under the process-wide sync budget, passing the socket's admission
 * on to the task that drives it. Admissions live in locals until then, so each early return gives
 * them back.
 */
#include "sync/chat_room/connector.h"

#include <boost/asio/this_coro.hpp>

#include "sync/budget/sync_budget.h"
#include "sync/socket/driver.h"

namespace rovedizi::sync::chat_room {

namespace {

// The room's socket task: holds the socket's admission until the socket ends.
boost::asio::awaitable<void> run_admitted_socket([[maybe_unused]] budget::Admission admission,
                                                 socket::DialedSocket dialed,
                                                 socket::Outgoing outgoing,
                                                 socket::Incoming incoming) {
  auto running = socket::run_task(std::move(dialed), std::move(outgoing), std::move(incoming),
                                  socket::encode_binary, socket::decode_binary);
  // Awaiting the driver here, rather than returning its awaitable, keeps this frame and the
  // admission in it alive until the socket ends.
  co_await std::move(running);
}

}  // namespace

boost::asio::awaitable<std::expected<ChatLink, ChatClientError>> connect_chat_socket(
    Chat2UrlProvider provider, util::TaskTracker* tasks, socket::DialOptions options) {
  auto& budget = budget::SyncBudget::global();
  auto admitting_socket = budget.admit_socket();
  auto socket_admission = co_await std::move(admitting_socket);
  if (!socket_admission)
    co_return std::unexpected(ChatClientError::not_admitted(socket_admission.error()));
  // Taken after the socket admission, so a connect still waiting for a socket does not occupy one
  // of the 4 dial permits.
  auto admitting_dial = budget.admit_dial();
  auto dial_admission = co_await std::move(admitting_dial);
  if (!dial_admission)
    co_return std::unexpected(ChatClientError::not_admitted(dial_admission.error()));

  // Asked only once both admissions are held, so the URL does not age while the call waits in a
  // queue.
  auto asking = provider();
  auto url = co_await std::move(asking);
  if (!url) co_return std::unexpected(url.error());
  auto dialing = socket::connect_with_timeout(std::move(*url), std::move(options));
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    budget.pause_on_fd_exhaustion(dialed.error().os_errno);
    co_return std::unexpected(
        ChatClientError::of(ChatClientError::Kind::WebSocket, util::KeptError(dialed.error())));
  }
  // Given back as soon as the dial succeeds, so another waiting dial can proceed without waiting
  // for this coroutine to finish.
  dial_admission->reset();
  auto ends = socket::make_link(co_await boost::asio::this_coro::executor);
  // The admission moves into the task's frame, so the socket stays counted after this call has
  // returned.
  tasks->spawn(run_admitted_socket(std::move(*socket_admission), std::move(*dialed),
                                   std::move(ends.outgoing), std::move(ends.incoming)),
               "chat2 room socket");
  co_return std::move(ends.session);
}

ChatConnector chat_connector(Chat2UrlProvider provider, util::TaskTracker* tasks) {
  return [provider = std::move(provider), tasks]() { return connect_chat_socket(provider, tasks); };
}

}  // namespace rovedizi::sync::chat_room
