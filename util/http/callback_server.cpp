#include "util/http/callback_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace rovedizi::util::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A browser's request head is small; anything larger is not a sign-in redirect.
constexpr std::uint32_t kHeadBytes = 16384;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

CallbackRequest request_of(std::string method, std::string_view target) {
  CallbackRequest request;
  request.method = std::move(method);
  request.target = std::string(target);
  const std::string_view before_fragment = target.substr(0, target.find('#'));
  const auto question = before_fragment.find('?');
  request.path = std::string(before_fragment.substr(0, question));
  if (question != std::string_view::npos) {
    request.query = std::string(before_fragment.substr(question + 1));
  }
  return request;
}

}  // namespace

struct CallbackConnection::Impl {
  explicit Impl(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  CallbackRequest request;
};

CallbackConnection::CallbackConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackConnection::CallbackConnection(CallbackConnection&&) noexcept = default;
CallbackConnection& CallbackConnection::operator=(CallbackConnection&&) noexcept = default;
CallbackConnection::~CallbackConnection() = default;

asio::awaitable<bool> CallbackConnection::read_request(std::chrono::seconds limit) {
  beast::http::request_parser<beast::http::empty_body> parser;
  parser.header_limit(kHeadBytes);
  impl_->stream.expires_after(limit);
  auto [ec, read] = co_await beast::http::async_read_header(impl_->stream, impl_->buffer, parser,
                                                            asio::as_tuple(asio::use_awaitable));
  (void)read;
  impl_->stream.expires_never();
  if (ec) {
    beast::error_code ignored;
    impl_->stream.socket().close(ignored);
    co_return false;
  }
  const auto& head = parser.get();
  impl_->request = request_of(std::string(head.method_string()), head.target());
  co_return true;
}

const CallbackRequest& CallbackConnection::request() const {
  return impl_->request;
}

asio::awaitable<void> CallbackConnection::reply(CallbackReply reply) {
  beast::http::response<beast::http::string_body> response{
      static_cast<beast::http::status>(reply.status), 11};
  const std::string length = std::to_string(reply.body.size());
  bool listed_length = false;
  bool listed_connection = false;
  for (auto& [name, value] : reply.headers) {
    if (beast::iequals(name, "content-length")) {
      listed_length = true;
      response.insert(name, length);
      continue;
    }
    if (beast::iequals(name, "connection")) listed_connection = true;
    response.insert(name, value);
  }
  if (!listed_length) response.insert(beast::http::field::content_length, length);
  if (!listed_connection) response.insert(beast::http::field::connection, "close");
  response.body() = std::move(reply.body);
  impl_->stream.expires_after(kCallbackHeadLimit);
  auto [ec, written] = co_await beast::http::async_write(impl_->stream, response,
                                                         asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)written;
  beast::error_code ignored;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  impl_->stream.socket().close(ignored);
}

struct CallbackServer::Impl {
  explicit Impl(asio::any_io_executor executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackServer::~CallbackServer() = default;

std::expected<std::shared_ptr<CallbackServer>, CallbackOpenError> CallbackServer::open(
    asio::any_io_executor executor, std::string_view address, std::uint16_t port,
    bool reuse_address) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec)
    return std::unexpected(
        CallbackOpenError{CallbackOpenError::Kind::InvalidAddress, ec.message()});
  auto impl = std::make_unique<Impl>(executor);
  const tcp::endpoint endpoint(ip, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec && reuse_address) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) {
    const auto kind = ec == asio::error::address_in_use ? CallbackOpenError::Kind::AddressInUse
                                                        : CallbackOpenError::Kind::Failed;
    return std::unexpected(CallbackOpenError{kind, ec.message()});
  }
  return std::make_shared<CallbackServer>(std::move(impl));
}

std::uint16_t CallbackServer::port() const {
  return impl_->port;
}

asio::awaitable<std::optional<CallbackConnection>> CallbackServer::accept() {
  auto executor = co_await asio::this_coro::executor;
  while (impl_->acceptor.is_open()) {
    tcp::socket socket(executor);
    auto [ec] = co_await impl_->acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (!ec)
      co_return CallbackConnection(std::make_unique<CallbackConnection::Impl>(std::move(socket)));
    if (ec == asio::error::operation_aborted || !impl_->acceptor.is_open()) break;
    asio::steady_timer pause(executor, kAcceptPause);
    auto [paused] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)paused;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<CallbackConnection>> CallbackServer::next(
    std::chrono::seconds limit) {
  for (;;) {
    auto accepting = accept();
    auto connection = co_await std::move(accepting);
    if (!connection) co_return std::nullopt;
    auto reading = connection->read_request(limit);
    const bool read = co_await std::move(reading);
    if (read) co_return std::move(connection);
  }
}

void CallbackServer::close() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

bool CallbackServer::is_open() const {
  return impl_->acceptor.is_open();
}

}  // namespace rovedizi::util::http
