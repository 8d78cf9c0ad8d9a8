/*
 * Makes one connection attempt for the registry room and writes the room's errors as text. The URL
 * provider is asked first, then the dial runs, and the driver task starts once both have
 * succeeded. Errors are moved whole into the result, so a caller can inspect them as well as print
 * them.
 */
#include "sync/registry_room/connector.h"

#include <boost/asio/this_coro.hpp>

#include "sync/socket/driver.h"

namespace rovedizi::sync::registry_room {

std::string to_string(const RoomError& error) {
  using Case = RoomError::Case;
  switch (error.which) {
    case Case::Provider:
      // The optional is tested because the case can be set without its error, as `RoomError::of`
      // does; the text is then empty.
      return error.provider ? error.provider->display() : std::string();
    case Case::Dial:
      return error.dial ? error.dial->display() : std::string();
    case Case::ConnectTimeout:
      return "connect timeout";
    case Case::HandshakeFailed:
      return "registry handshake failed";
    case Case::Stopped:
      return "registry room stopped";
    case Case::EndedBeforeJoining:
      return "registry room ended before joining";
  }
  return {};
}

boost::asio::awaitable<std::expected<Link, RoomError>> connect_socket(UrlProvider provider,
                                                                      util::TaskTracker* tasks,
                                                                      socket::DialOptions options) {
  auto url = co_await provider();
  if (!url) co_return std::unexpected(RoomError::of_provider(std::move(url.error())));
  auto dialed = co_await socket::connect_with_timeout(std::move(*url), std::move(options));
  if (!dialed) co_return std::unexpected(RoomError::of_dial(std::move(dialed.error())));
  auto ends = socket::make_link(co_await boost::asio::this_coro::executor);
  // The driver takes its two queue ends here, while `ends.session` stays behind for the caller.
  tasks->spawn(socket::run_task(std::move(*dialed), std::move(ends.outgoing),
                                std::move(ends.incoming), socket::encode_text, socket::decode_text),
               "registry room socket");
  co_return std::move(ends.session);
}

}  // namespace rovedizi::sync::registry_room
