#include "util/http/callback_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <deque>

#include "util/percent_encode.h"
#include "util/task_tracker.h"
#include "util/utf8.h"

namespace rovedizi::util::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A browser's request head is small; anything larger is not a sign-in redirect.
constexpr std::uint32_t kHeadBytes = 16384;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The first value of each name in a form-encoded query.
std::map<std::string, std::string, std::less<>> params_of(std::string_view query) {
  std::map<std::string, std::string, std::less<>> params;
  const auto decoded = [](std::string_view text) { return utf8_lossy(form_decode_lenient(text)); };
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      std::string name = decoded(pair.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : decoded(pair.substr(eq + 1));
      params.try_emplace(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  return params;
}

// Every value of a form-encoded query, the last value of a name counting; names as written,
// pieces without "=" left out.
std::map<std::string, std::string, std::less<>> raw_params_of(std::string_view query) {
  std::map<std::string, std::string, std::less<>> params;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      params.insert_or_assign(std::string(piece.substr(0, eq)),
                              utf8_lossy(form_decode_lenient(piece.substr(eq + 1))));
    }
    start = end + 1;
  }
  return params;
}

bool is_head_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

CallbackRequest raw_callback_request(std::string_view head) {
  const std::string text = utf8_lossy(head);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  // The second word of the first line.
  std::string_view target;
  std::size_t at = 0;
  for (int word = 0; word < 2; ++word) {
    while (at < line.size() && is_head_space(line[at])) ++at;
    const std::size_t begin = at;
    while (at < line.size() && !is_head_space(line[at])) ++at;
    if (word == 1) target = line.substr(begin, at - begin);
  }
  CallbackRequest request;
  request.target = std::string(target);
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  request.params = raw_params_of(request.query);
  return request;
}

CallbackRequest callback_request(std::string method, std::string_view target) {
  CallbackRequest request;
  request.method = std::move(method);
  request.target = std::string(target);
  const std::string_view before_fragment = target.substr(0, target.find('#'));
  const auto question = before_fragment.find('?');
  request.path = std::string(before_fragment.substr(0, question));
  if (question != std::string_view::npos) {
    request.query = std::string(before_fragment.substr(question + 1));
  }
  request.params = params_of(request.query);
  return request;
}

std::string_view to_string(const CallbackWaitError& error) {
  switch (error.what) {
    case CallbackWaitError::Case::Closed:
      return "the callback server is closed";
    case CallbackWaitError::Case::Busy:
      return "another caller already waits for the callback server's next connection";
  }
  return "the callback server is closed";
}

std::string to_string(const CallbackIoError& error) {
  switch (error.what) {
    case CallbackIoError::Case::TimedOut:
      return "timed out";
    case CallbackIoError::Case::Failed:
      return error.code.message();
  }
  return error.code.message();
}

std::optional<std::string> CallbackRequest::param(std::string_view name) const {
  const auto found = params.find(name);
  if (found == params.end()) return std::nullopt;
  return found->second;
}

struct CallbackConnection::Impl {
  // Counted in `count` while it lives, when there is one.
  Impl(tcp::socket socket, std::shared_ptr<std::size_t> count)
      : stream(std::move(socket)), held(std::move(count)) {
    if (held) ++*held;
  }
  ~Impl() {
    if (held) --*held;
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  CallbackRequest request;
  // The server's count of live connections this one is counted in, when it counts it.
  std::shared_ptr<std::size_t> held;
};

namespace {

// A failed socket operation as the flow sees it; the stream's deadline is the time running out.
CallbackIoError io_error(const beast::error_code& ec) {
  return CallbackIoError{
      ec == beast::error::timeout ? CallbackIoError::Case::TimedOut : CallbackIoError::Case::Failed,
      ec};
}

}  // namespace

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
  impl_->request = callback_request(std::string(head.method_string()), head.target());
  co_return true;
}

asio::awaitable<std::expected<void, CallbackIoError>> CallbackConnection::read_raw_head(
    std::chrono::seconds limit) {
  std::string head;
  char piece[kRawHeadRead];
  // One deadline for the whole head: a browser that sends a byte now and then gets no more.
  impl_->stream.expires_after(limit);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kRawHeadStop) {
    auto [ec, read] = co_await impl_->stream.async_read_some(asio::buffer(piece),
                                                             asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) {
      impl_->stream.expires_never();
      beast::error_code ignored;
      impl_->stream.socket().close(ignored);
      co_return std::unexpected(io_error(ec));
    }
    head.append(piece, read);
  }
  impl_->stream.expires_never();
  impl_->request = raw_callback_request(head);
  co_return std::expected<void, CallbackIoError>{};
}

const CallbackRequest& CallbackConnection::request() const {
  return impl_->request;
}

asio::awaitable<std::expected<void, CallbackIoError>> CallbackConnection::reply(
    CallbackReply reply) {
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
  (void)written;
  impl_->stream.expires_never();
  beast::error_code ignored;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  impl_->stream.socket().close(ignored);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return std::expected<void, CallbackIoError>{};
}

// What the server's tasks share with it: they keep it while they run, and the server's end
// takes their tracker away, so a task that resumes after it spawns nothing more.
struct CallbackServer::Shared {
  explicit Shared(asio::any_io_executor executor)
      : acceptor(executor),
        wake(executor),
        tasks(std::make_unique<TaskTracker>(std::move(executor))) {}
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  // Connections whose head has been read, in the order the heads came; `wake` ends the wait of
  // a `next` when one arrives or the server closes.
  std::deque<CallbackConnection> ready;
  asio::steady_timer wake;
  std::unique_ptr<TaskTracker> tasks;
  bool serving = false;
  bool waiting = false;     // a `next` waits
  std::size_t reading = 0;  // connections whose head is being read
  // The connections `accept` handed out that are still alive; each counts itself down as it
  // goes, so the count outlives the server.
  std::shared_ptr<std::size_t> handed_out = std::make_shared<std::size_t>(0);
};

namespace {

using Shared = CallbackServer::Shared;

// The next accepted socket; none once the acceptor is closed. A failed accept is retried after
// a short pause.
asio::awaitable<std::optional<tcp::socket>> accept_socket(std::shared_ptr<Shared> shared) {
  auto executor = co_await asio::this_coro::executor;
  while (shared->acceptor.is_open()) {
    tcp::socket socket(executor);
    auto [ec] = co_await shared->acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(socket);
    if (ec == asio::error::operation_aborted || !shared->acceptor.is_open()) break;
    asio::steady_timer pause(executor, kAcceptPause);
    auto [paused] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)paused;
  }
  co_return std::nullopt;
}

CallbackConnection connection_of(tcp::socket socket, std::shared_ptr<std::size_t> count = {}) {
  return CallbackConnection(
      std::make_unique<CallbackConnection::Impl>(std::move(socket), std::move(count)));
}

// Reads one connection's head; a connection that brings one joins the ready ones.
asio::awaitable<void> read_one(std::shared_ptr<Shared> shared, CallbackConnection connection,
                               std::chrono::seconds limit) {
  struct Counted {
    Shared& shared;
    ~Counted() { --shared.reading; }
  } counted{*shared};
  co_await asio::this_coro::throw_if_cancelled(false);
  auto reading = connection.read_request(limit);
  const bool read = co_await std::move(reading);
  if (!read || !shared->acceptor.is_open()) co_return;
  shared->ready.push_back(std::move(connection));
  shared->wake.cancel();
}

// Accepts until the server closes, each connection read on a task of its own.
asio::awaitable<void> accept_all(std::shared_ptr<Shared> shared, std::chrono::seconds limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto accepting = accept_socket(shared);
    auto socket = co_await std::move(accepting);
    if (!socket || !shared->tasks) co_return;
    if (shared->reading + shared->ready.size() >= kCallbackConnectionsAtOnce) {
      // Past the cap: the browser's redirect comes on its own connection; this one goes now.
      boost::system::error_code ignored;
      socket->close(ignored);
      continue;
    }
    // Counted before the spawn: the read may end within it.
    ++shared->reading;
    if (shared->tasks->spawn(read_one(shared, connection_of(std::move(*socket)), limit),
                             "callback-read") == 0) {
      --shared->reading;
    }
  }
}

}  // namespace

struct CallbackServer::Impl {
  explicit Impl(asio::any_io_executor executor)
      : shared(std::make_shared<Shared>(std::move(executor))) {}
  std::shared_ptr<Shared> shared;
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() {
  close();
  // Cancels the reads in flight; they end on their own and let go of what they share.
  impl_->shared->tasks.reset();
}

std::string to_string(const CallbackOpenError& error) {
  return error.code.message();
}

std::expected<std::shared_ptr<CallbackServer>, CallbackOpenError> CallbackServer::open(
    asio::any_io_executor executor, std::string_view address, std::uint16_t port,
    bool reuse_address) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected(CallbackOpenError{CallbackOpenError::Kind::InvalidAddress, ec});
  auto impl = std::make_unique<Impl>(executor);
  Shared& shared = *impl->shared;
  const tcp::endpoint endpoint(ip, port);
  shared.acceptor.open(endpoint.protocol(), ec);
  if (!ec && reuse_address) shared.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) shared.acceptor.bind(endpoint, ec);
  if (!ec) shared.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const auto kind = ec == asio::error::address_in_use ? CallbackOpenError::Kind::AddressInUse
                                                        : CallbackOpenError::Kind::Failed;
    return std::unexpected(CallbackOpenError{kind, ec});
  }
  shared.port = shared.acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(CallbackOpenError{CallbackOpenError::Kind::NoLocalAddress, ec});
  return std::make_shared<CallbackServer>(std::move(impl));
}

std::uint16_t CallbackServer::port() const {
  return impl_->shared->port;
}

asio::awaitable<std::optional<CallbackConnection>> CallbackServer::accept() {
  std::shared_ptr<Shared> shared = impl_->shared;
  for (;;) {
    auto accepting = accept_socket(shared);
    auto socket = co_await std::move(accepting);
    if (!socket) co_return std::nullopt;
    if (*shared->handed_out >= kCallbackConnectionsAtOnce) {
      // Past the cap: a browser's redirect is one of the few held; this one goes now.
      boost::system::error_code ignored;
      socket->close(ignored);
      continue;
    }
    co_return connection_of(std::move(*socket), shared->handed_out);
  }
}

asio::awaitable<std::expected<CallbackConnection, CallbackWaitError>> CallbackServer::next(
    std::chrono::seconds limit) {
  std::shared_ptr<Shared> shared = impl_->shared;
  // One waiter: a second would re-arm the wake under the first and each cancel the other.
  if (shared->waiting) co_return std::unexpected(CallbackWaitError{CallbackWaitError::Case::Busy});
  struct Waiting {
    Shared& shared;
    ~Waiting() { shared.waiting = false; }
  } waiting{*shared};
  shared->waiting = true;
  if (!shared->serving && shared->acceptor.is_open()) {
    shared->serving = true;
    shared->tasks->spawn(accept_all(shared, limit), "callback-accept");
  }
  for (;;) {
    if (!shared->acceptor.is_open())
      co_return std::unexpected(CallbackWaitError{CallbackWaitError::Case::Closed});
    if (!shared->ready.empty()) {
      CallbackConnection connection = std::move(shared->ready.front());
      shared->ready.pop_front();
      co_return std::move(connection);
    }
    shared->wake.expires_at(asio::steady_timer::time_point::max());
    auto [woken] = co_await shared->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)woken;
  }
}

void CallbackServer::close() {
  Shared& shared = *impl_->shared;
  boost::system::error_code ignored;
  shared.acceptor.close(ignored);
  // Connections not handed out yet are dropped, those still being read with them.
  shared.ready.clear();
  if (shared.tasks) shared.tasks->cancel();
  shared.wake.cancel();
}

bool CallbackServer::is_open() const {
  return impl_->shared->acceptor.is_open();
}

}  // namespace rovedizi::util::http
