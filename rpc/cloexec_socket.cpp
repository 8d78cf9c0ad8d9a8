#include "rpc/cloexec_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace rovedizi::rpc {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

error_code last_error() {
  return error_code(errno, asio::error::get_system_category());
}

// A new TCP descriptor of `protocol`, close-on-exec from its creation.
std::expected<int, error_code> cloexec_descriptor(const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

// Hands `fd` to `object` (a socket or an acceptor); the descriptor is closed if that fails.
template <class Object>
std::expected<void, error_code> adopt(Object& object, const tcp& protocol, int fd) {
  error_code ec;
  object.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return {};
}

}  // namespace

std::expected<tcp::acceptor, error_code> listen_loopback(const asio::any_io_executor& executor,
                                                         std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto fd = cloexec_descriptor(endpoint.protocol());
  if (!fd) return std::unexpected(fd.error());
  tcp::acceptor acceptor(executor);
  if (auto adopted = adopt(acceptor, endpoint.protocol(), *fd); !adopted) {
    return std::unexpected(adopted.error());
  }
  error_code ec;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

std::expected<tcp::socket, error_code> open_cloexec(const asio::any_io_executor& executor,
                                                    const tcp& protocol) {
  auto fd = cloexec_descriptor(protocol);
  if (!fd) return std::unexpected(fd.error());
  tcp::socket socket(executor);
  if (auto adopted = adopt(socket, protocol, *fd); !adopted) {
    return std::unexpected(adopted.error());
  }
  return socket;
}

asio::awaitable<std::expected<tcp::socket, error_code>> accept_cloexec(tcp::acceptor& listener) {
  error_code ec;
  listener.native_non_blocking(true, ec);
  if (ec) co_return std::unexpected(ec);
  const tcp protocol = listener.local_endpoint(ec).protocol();
  if (ec) co_return std::unexpected(ec);
  for (;;) {
    int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      tcp::socket socket(listener.get_executor());
      if (auto adopted = adopt(socket, protocol, fd); !adopted) {
        co_return std::unexpected(adopted.error());
      }
      co_return socket;
    }
    // A connection the peer reset before it was taken is skipped, as accept(2) advises.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(last_error());
    auto [wait_ec] =
        co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return std::unexpected(wait_ec);
  }
}

asio::awaitable<std::expected<tcp::socket, error_code>> connect_cloexec(std::string host,
                                                                        std::string port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return std::unexpected(resolve_ec);
  error_code failure = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    auto attempt = open_cloexec(executor, entry.endpoint().protocol());
    if (!attempt) {
      failure = attempt.error();
      continue;
    }
    auto [connect_ec] =
        co_await attempt->async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!connect_ec) co_return std::move(*attempt);
    failure = connect_ec;
  }
  co_return std::unexpected(failure);
}

}  // namespace rovedizi::rpc
