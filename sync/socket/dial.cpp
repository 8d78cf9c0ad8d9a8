/*
 * Opens a WebSocket connection from a URL under a single deadline. The URL is split into an
 * endpoint, its host resolved on the blocking pool, the addresses raced, and the winning socket
 * taken through TLS where needed and the opening handshake. Each waiting step leaves a function in
 * the shared DialState that ends its wait; the deadline sets a flag there and calls it, and the
 * step then reports a timeout instead of the error its interruption caused. Nothing here takes a
 * lock, so the executor must not run two of its handlers at once.
 */
#include "sync/socket/dial.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>

#include "rpc/cloexec_socket.h"
#include "sync/socket/stream_impl.h"
#include "sync/wake/wake.h"
#include "util/as_tuple.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/task_failure.h"

namespace rovedizi::sync::socket {

namespace {

using util::kTuple;
constexpr std::size_t kWriteBuffer = 128 * 1024;

// The host and port the failed connection was made to, before the underlying error's text.
DialError with_host(const std::string& host, std::uint16_t port, DialError error) {
  error.host = host;
  error.port = port;
  return error;
}

DialError timed_out() {
  return DialError::of(DialError::Category::Io, DialError::Case::TimedOut);
}

// getaddrinfo blocks its thread, so the lookup runs as a job that holds its own copies of host and
// port and touches no state of the dial.
asio::awaitable<std::expected<std::vector<Address>, DialError>> system_resolve(std::string host,
                                                                               std::uint16_t port) {
  auto job = [host, port]() -> std::expected<std::vector<Address>, DialError> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
      DialError error = DialError::of(DialError::Category::Io, DialError::Case::Resolve);
      error.resolve_code = rc;
      // Only EAI_SYSTEM puts the cause in errno, which must be read here, on the same thread and
      // before another call can change it.
      if (rc == EAI_SYSTEM) error.os_errno = errno;
      return std::unexpected(error);
    }
    std::vector<Address> out;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw =
          a->ai_family == AF_INET6
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
      // An address that cannot be written as text is skipped. The list may therefore end up empty
      // although the lookup succeeded; connect_first reports that as NoAddresses.
      if (::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
      out.push_back({text, a->ai_family == AF_INET6});
    }
    ::freeaddrinfo(found);
    return out;
  };
  co_return co_await util::run_blocking(job);
}

// The connection race of one dial: attempts start one after another, 250 ms apart or at once
// when one fails; the first connection made wins and every other attempt is closed. Runs on
// the dial's executor through completion handlers; `finished` is cancelled when it is decided.
struct Race : std::enable_shared_from_this<Race> {
  Race(asio::any_io_executor executor, std::deque<Address> addresses, std::uint16_t p,
       std::function<void(const Address&)> observer)
      : ex(executor),
        queue(std::move(addresses)),
        port(p),
        on_attempt(std::move(observer)),
        stagger(executor),
        finished(executor, asio::steady_timer::time_point::max()) {}

  asio::any_io_executor ex;
  std::deque<Address> queue;
  std::uint16_t port;
  std::function<void(const Address&)> on_attempt;
  // Sockets still connecting. The race holds them so that finish can close the losers;
  // attempt_ended takes each one out first, so the winner is never among them.
  std::vector<std::shared_ptr<tcp::socket>> running;
  asio::steady_timer stagger;
  // Set to a time that never comes: its cancellation is the signal, not its expiry.
  asio::steady_timer finished;
  // Number of the latest stagger wait, by which an outdated one recognises itself.
  std::uint64_t stagger_round = 0;
  bool done = false;
  std::optional<tcp::socket> winner;
  // The most recent failure, which becomes the dial's error when no attempt succeeds.
  std::optional<boost::system::error_code> last_error;

  // Starts an attempt for the front address; the queue must not be empty. The outcome always
  // reaches attempt_ended in a later handler, never during this call, so callers can arm the
  // stagger right after it without finding the race already decided.
  void start_next() {
    const Address address = queue.front();
    queue.pop_front();
    // The observer hears of the address before it is parsed or a socket opened, so it also sees
    // attempts that fail at once.
    if (on_attempt) on_attempt(address);
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address.ip, ec);
    if (ec) {
      // Posted rather than called directly: a direct call would start the next address from inside
      // this one and nest deeper with every bad address.
      asio::post(ex, [self = shared_from_this(), ec] { self->attempt_ended(nullptr, ec); });
      return;
    }
    auto opened = rpc::open_cloexec(ex, ip.is_v6() ? tcp::v6() : tcp::v4());
    if (!opened) {
      asio::post(ex, [self = shared_from_this(), ec = opened.error()] {
        self->attempt_ended(nullptr, ec);
      });
      return;
    }
    auto socket = std::make_shared<tcp::socket>(std::move(*opened));
    running.push_back(socket);
    // The handler holds both the race and the socket, so neither goes away while the connect is
    // pending, even if the dial has already returned.
    socket->async_connect(tcp::endpoint(ip, port),
                          [self = shared_from_this(), socket](boost::system::error_code result) {
                            self->attempt_ended(socket, result);
                          });
  }

  // Restarts the wait before the next attempt. With addresses A, B and C, A starts at 0 ms and B
  // at 250 ms; if B fails at 300 ms, C starts then and the wait counts anew from there.
  void arm_stagger() {
    stagger.expires_after(kConnectStagger);
    stagger.async_wait(
        [self = shared_from_this(), round = ++stagger_round](boost::system::error_code ec) {
          // Moving the expiry cancels the earlier wait, but a handler already queued still arrives
          // without an error. The round number stops it from starting an extra attempt too early.
          if (ec || self->done || round != self->stagger_round) return;
          if (!self->queue.empty()) {
            self->start_next();
            self->arm_stagger();
          }
        });
  }

  // Takes the result of one attempt; the socket is null when none could be opened.
  void attempt_ended(const std::shared_ptr<tcp::socket>& socket, boost::system::error_code ec) {
    if (socket) std::erase(running, socket);
    // A connect may complete after the race was decided. Its socket is then dropped with the
    // handler, which closes it.
    if (done) return;
    if (!ec && socket) {
      winner.emplace(std::move(*socket));
      finish();
      return;
    }
    last_error = ec;
    if (!queue.empty()) {
      // A failure does not wait for the stagger: the next address starts at once and the wait
      // begins again.
      start_next();
      arm_stagger();
    } else if (running.empty()) {
      // The queue is empty and no attempt is left, so the race ends without a winner. While others
      // still run, a failure only records its error.
      finish();
    }
  }

  // Decides the race, with or without a winner. It is also called by the deadline and by a
  // cancelled dial; a second call finds nothing left to close and keeps the winner.
  void finish() {
    // Set before the sockets are closed, because each closed attempt still reports an error, which
    // attempt_ended must ignore.
    done = true;
    stagger.cancel();
    for (const auto& socket : running) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
    running.clear();
    finished.cancel();
  }
};

// What the deadline reaches while a dial runs: the step in progress and a flag it reads.
struct DialState {
  // Checked after each wait ahead of the step's own result, so a step that completed just as the
  // deadline passed still counts as timed out.
  bool timed_out = false;
  // Ends the current wait. It is empty between steps, and a step clears it before the object it
  // points to can go away.
  std::function<void()> abort_step;
};

bool valid_dns_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // Runs one position past the end, so that the last label is checked like those before a dot.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // An empty label is allowed only at the very end: "a.b." passes, while "a..b", ".a" and "."
      // do not.
      if (label == 0 && i != host.size()) return false;
      if (label > 63) return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok = util::is_ascii_alnum(c) || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

// Every dial builds its own context, so the certificate files are read again each time.
std::shared_ptr<asio::ssl::context> client_tls_context() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  // The bundle is loaded on top of the default paths; a variable that is set but empty counts as
  // unset.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    context->load_verify_file(bundle, ec);
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

DialError handshake_error(const boost::system::error_code& ec,
                          const websocket::response_type& response) {
  if (ec == websocket::error::upgrade_declined ||
      (response.result_int() != 0 && response.result_int() != 101)) {
    DialError error = DialError::of(DialError::Category::Http, DialError::Case::Declined);
    error.status = response.result_int();
    error.reason = std::string(response.reason());
    return error;
  }
  if (ec.category() == asio::error::get_system_category() || ec == asio::error::eof ||
      ec == beast::http::error::end_of_stream || ec == asio::error::operation_aborted) {
    return DialError::io(ec);
  }
  DialError error = DialError::of(DialError::Category::Protocol, DialError::Case::Code);
  error.code = ec;
  return error;
}

template <class Ws>
void configure(Ws& ws) {
  ws.read_message_max(kMaxIncomingMessage);
  ws.write_buffer_bytes(kWriteBuffer);
  // Each message goes out as one frame instead of being split at the write buffer's size.
  ws.auto_fragment(false);
  websocket::permessage_deflate no_compression;
  // With the client side off, the handshake does not offer compression.
  no_compression.client_enable = false;
  ws.set_option(no_compression);
  // Only the standard opening headers: Beast's User-Agent is taken out.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
}

// Authority and target are taken by value, so they live in this coroutine's frame for as long as
// the handshake uses them.
template <class Ws>
asio::awaitable<std::expected<void, DialError>> open_handshake(Ws& ws, std::string authority,
                                                               std::string target) {
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, authority, target, kTuple);
  if (ec) co_return std::unexpected(handshake_error(ec, response));
  co_return std::expected<void, DialError>{};
}

// Where a URL dials: the host (without an IPv6 literal's brackets), its port, the scheme, and
// the Host and request target of the opening handshake.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string scheme;
  std::string authority;
  std::string target;
};

std::expected<Endpoint, DialError> parse_endpoint(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    DialError error = DialError::of(DialError::Category::HttpFormat, DialError::Case::Code);
    error.code = parsed.error();
    return std::unexpected(error);
  }
  const boost::urls::url_view view = *parsed;
  // The parser also accepts relative references such as "a/b", which have no host to dial.
  if (!view.has_authority()) {
    return std::unexpected(DialError::of(DialError::Category::Url, DialError::Case::NoHost));
  }
  Endpoint endpoint;
  endpoint.host = std::string(view.encoded_host());
  if (endpoint.host.empty()) {
    return std::unexpected(DialError::of(DialError::Category::Url, DialError::Case::EmptyHost));
  }
  // Taken in the URL's own form: the Host header keeps an IPv6 literal's brackets, and names a
  // port only if the URL does. The resolver and the certificate check need the address without
  // brackets, hence the separate host.
  endpoint.authority = std::string(view.encoded_host_and_port());
  endpoint.target = std::string(view.encoded_path());
  if (endpoint.target.empty()) endpoint.target = "/";
  if (view.has_query()) endpoint.target += "?" + std::string(view.encoded_query());
  std::string& host = endpoint.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  endpoint.scheme = std::string(view.scheme());
  endpoint.port = endpoint.scheme == "wss" ? 443 : 80;
  if (view.has_port()) endpoint.port = view.port_number();
  return endpoint;
}

// One resolution's answer, and the timer the dial waits on until it comes.
struct Resolving {
  explicit Resolving(asio::any_io_executor executor)
      : answered(executor, asio::steady_timer::time_point::max()) {}
  std::optional<std::expected<std::vector<Address>, DialError>> answer;
  asio::steady_timer answered;
};

// Runs detached from the dial and may outlive it. It therefore takes its arguments by value and
// shares the result object, which is still there to write to after a timeout.
asio::awaitable<void> resolve_into(Resolver resolver, std::string host, std::uint16_t port,
                                   std::shared_ptr<Resolving> into) {
  auto answer = co_await resolver(std::move(host), port);
  // Stored before the cancel, because the woken dial looks for the answer.
  into->answer = std::move(answer);
  into->answered.cancel();
}

// Resolves the host, orders its addresses and races connections to them: the first to connect.
asio::awaitable<std::expected<tcp::socket, DialError>> connect_first(
    const Endpoint& endpoint, const DialOptions& options, std::shared_ptr<DialState> state) {
  const std::string& host = endpoint.host;
  const std::uint16_t port = endpoint.port;
  Resolver resolver = options.resolver ? options.resolver : Resolver(system_resolve);
  auto executor = co_await asio::this_coro::executor;
  // The resolution cannot be interrupted (getaddrinfo on the blocking pool): it runs on its own,
  // and the dial waits for its answer or for the deadline, whichever comes first.
  auto resolving = std::make_shared<Resolving>(executor);
  // The runtime owns it, as it owns the blocking pool's job under it; a failure is logged, and
  // the dial then ends at its deadline.
  asio::co_spawn(executor, resolve_into(resolver, host, port, resolving),
                 [](std::exception_ptr error) { util::log_task_failure("dns resolution", error); });
  state->abort_step = [resolving] { resolving->answered.cancel(); };
  // A cancel reaches only waits already begun. If the answer came first, waiting now would last
  // until the deadline.
  if (!resolving->answer) co_await resolving->answered.async_wait(kTuple);
  state->abort_step = nullptr;
  if (state->timed_out) co_return std::unexpected(timed_out());
  if (!resolving->answer) co_return std::unexpected(timed_out());  // the dial itself was dropped
  auto resolved = std::move(*resolving->answer);
  if (!resolved) co_return std::unexpected(resolved.error());

  const auto ordered = order_addresses(*resolved);
  if (ordered.empty()) {
    co_return std::unexpected(with_host(
        host, port, DialError::of(DialError::Category::Io, DialError::Case::NoAddresses)));
  }
  auto race = std::make_shared<Race>(executor, std::deque<Address>(ordered.begin(), ordered.end()),
                                     port, options.on_attempt);
  // The lambda shares ownership of the race, and finish both closes the open attempts and wakes
  // the wait below.
  state->abort_step = [race] { race->finish(); };
  race->start_next();
  race->arm_stagger();
  if (!race->done) co_await race->finished.async_wait(kTuple);
  if (!race->done) race->finish();  // the dial itself was cancelled
  state->abort_step = nullptr;
  if (state->timed_out) co_return std::unexpected(timed_out());
  if (!race->winner) {
    // No error is recorded when the race was ended before any attempt had failed; host_not_found
    // then fills the gap.
    const auto ec = race->last_error.value_or(asio::error::host_not_found);
    co_return std::unexpected(with_host(host, port, DialError::io(ec)));
  }
  co_return std::move(*race->winner);
}

// The WebSocket opening handshake over plain TCP.
asio::awaitable<std::expected<std::unique_ptr<WsStream>, DialError>> open_plain(
    TrackedStream tracked, const Endpoint& endpoint, std::shared_ptr<DialState> state) {
  auto ws = std::make_unique<PlainWs>(std::move(tracked));
  configure(*ws);
  // Closing the TCP socket makes the pending handshake complete with an error. The raw pointer is
  // valid only while this coroutine holds the stream, so the function is cleared as soon as the
  // handshake returns.
  state->abort_step = [raw = ws.get()] {
    boost::system::error_code ec;
    beast::get_lowest_layer(*raw).socket().close(ec);
  };
  auto opened = co_await open_handshake(*ws, endpoint.authority, endpoint.target);
  state->abort_step = nullptr;
  if (state->timed_out) co_return std::unexpected(timed_out());
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::make_unique<WsStream>(std::move(ws));
}

// TLS (the system trust store, SNI and the host-name or IP address check), then the WebSocket
// opening handshake.
asio::awaitable<std::expected<std::unique_ptr<WsStream>, DialError>> open_tls(
    TrackedStream tracked, const Endpoint& endpoint, std::shared_ptr<DialState> state) {
  const std::string& host = endpoint.host;
  boost::system::error_code ip_ec;
  asio::ip::make_address(host, ip_ec);
  const bool is_ip = !ip_ec;
  // Checked before any TLS work, so a host that is neither an address nor a well-formed name fails
  // with its own error.
  if (!is_ip && !valid_dns_name(host)) {
    co_return std::unexpected(
        DialError::of(DialError::Category::Tls, DialError::Case::InvalidDnsName));
  }
  auto context = client_tls_context();
  auto ws = std::make_unique<TlsWs>(std::move(tracked), *context);
  configure(*ws);
  SSL* ssl = ws->next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is compared with the certificate's IP entries and sends no SNI, which is defined
  // for host names only.
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // Refuses wildcards that cover part of a label, such as "w*.edge.test"; "*.edge.test" still
    // matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  state->abort_step = [raw = ws.get()] {
    boost::system::error_code ec;
    beast::get_lowest_layer(*raw).socket().close(ec);
  };
  auto [tls_ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (state->timed_out) co_return std::unexpected(timed_out());
  if (tls_ec) {
    state->abort_step = nullptr;
    // A peer that hangs up during the handshake shows as either code, depending on how the
    // connection ended; both become TlsEof.
    if (tls_ec == asio::error::eof || tls_ec == asio::ssl::error::stream_truncated) {
      co_return std::unexpected(DialError::of(DialError::Category::Io, DialError::Case::TlsEof));
    }
    co_return std::unexpected(DialError::io(tls_ec));
  }
  auto opened = co_await open_handshake(*ws, endpoint.authority, endpoint.target);
  state->abort_step = nullptr;
  if (state->timed_out) co_return std::unexpected(timed_out());
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::make_unique<WsStream>(std::move(ws), std::move(context));
}

// Runs the steps in order. The endpoint stays in this frame until the end, since the steps take it
// by reference.
asio::awaitable<std::expected<DialedSocket, DialError>> dial(std::string url, DialOptions options,
                                                             std::shared_ptr<DialState> state) {
  auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto connecting = connect_first(*endpoint, options, state);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(connection.error());

  boost::system::error_code ignored;
  // Small messages are sent without waiting to be merged. A failure here costs only latency, so it
  // does not end the dial.
  connection->set_option(tcp::no_delay(true), ignored);
  // Shared by the stream's tracking layer and the returned DialedSocket, so the caller can follow
  // the progress of the stream it was given.
  auto progress = std::make_shared<SocketProgress>();
  TrackedStream tracked(std::move(*connection), progress);
  if (endpoint->scheme != "ws" && endpoint->scheme != "wss") {
    co_return std::unexpected(
        DialError::of(DialError::Category::Url, DialError::Case::SchemeUnsupported));
  }
  auto opening = endpoint->scheme == "ws" ? open_plain(std::move(tracked), *endpoint, state)
                                          : open_tls(std::move(tracked), *endpoint, state);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  // Reached only after the opening handshake succeeded; a bare TCP connection does not count.
  wake::notify_network();
  co_return DialedSocket(std::move(*opened), progress);
}

}  // namespace

namespace {

std::string_view prefix_of(DialError::Category category) {
  using Category = DialError::Category;
  switch (category) {
    case Category::Io:
      return "IO error: ";
    case Category::Tls:
      return "TLS error: ";
    case Category::Url:
      return "URL error: ";
    case Category::Http:
      return "HTTP error: ";
    case Category::HttpFormat:
      return "HTTP format error: ";
    case Category::Protocol:
      return "WebSocket protocol error: ";
  }
  return {};
}

std::string text_of(const DialError& error) {
  using Case = DialError::Case;
  switch (error.which) {
    case Case::Code:
      return error.code.message();
    case Case::Resolve:
      // Resolver codes have their own text table, separate from errno's.
      return ::gai_strerror(error.resolve_code);
    case Case::NoAddresses:
      return "no addresses resolved";
    case Case::TimedOut:
      return "WebSocket dial timed out";
    case Case::TlsEof:
      return "tls handshake eof";
    case Case::InvalidDnsName:
      return "Invalid DNS name";
    case Case::NoHost:
      return "No host name in the URL";
    case Case::EmptyHost:
      return "URL contains empty host name";
    case Case::SchemeUnsupported:
      return "URL scheme not supported";
    case Case::Declined:
      // Gives "403 Forbidden", or just "403" when the server sent no reason.
      return error.reason.empty() ? std::to_string(error.status)
                                  : std::to_string(error.status) + " " + error.reason;
  }
  return {};
}

}  // namespace

std::string DialError::display() const {
  std::string text(prefix_of(category));
  // The host is filled in only for failures after resolution: no usable address, or no connection
  // made. Other errors read like "TLS error: Invalid DNS name".
  if (!host.empty()) text += host + ":" + std::to_string(port) + ": ";
  return text + text_of(*this);
}

DialError DialError::of(Category category, Case which) {
  DialError error;
  error.category = category;
  error.which = which;
  return error;
}

DialError DialError::io(boost::system::error_code code) {
  DialError error = of(Category::Io, Case::Code);
  error.code = code;
  // Only system codes are errno values. Asio's end-of-file, for example, has its own category, and
  // its number would be misread as an errno.
  if (code.category() == asio::error::get_system_category()) error.os_errno = code.value();
  return error;
}

// Alternates the two families, starting with that of the first resolved address and keeping the
// order within each: v6 a, v6 b, v4 c gives a, c, b. If one family is unreachable, the race thus
// tries the other on its second attempt.
std::vector<Address> order_addresses(const std::vector<Address>& resolved) {
  if (resolved.empty()) return {};
  std::vector<Address> same;
  std::vector<Address> other;
  for (const Address& a : resolved) (a.v6 == resolved.front().v6 ? same : other).push_back(a);
  std::vector<Address> out;
  for (std::size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

// Defined here, where stream_impl.h is included, because destroying the unique_ptr needs the
// complete WsStream type.
DialedSocket::DialedSocket() = default;
DialedSocket::DialedSocket(std::unique_ptr<WsStream> s, ProgressPtr p)
    : stream(std::move(s)), progress(std::move(p)) {}
DialedSocket::DialedSocket(DialedSocket&&) noexcept = default;
DialedSocket& DialedSocket::operator=(DialedSocket&&) noexcept = default;
DialedSocket::~DialedSocket() = default;

asio::awaitable<std::expected<DialedSocket, DialError>> connect_with_timeout(std::string url,
                                                                             DialOptions options) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the deadline's handler, which can still run after this coroutine has returned.
  auto state = std::make_shared<DialState>();
  asio::steady_timer deadline(executor);
  const auto timeout = options.timeout;
  // A limit of a hundred years or more means no deadline. Adding a near-maximum duration to the
  // current time would overflow the clock and could expire at once.
  const bool bounded = timeout < std::chrono::hours(24 * 365 * 100);
  if (bounded) {
    deadline.expires_after(timeout);
    deadline.async_wait([state](boost::system::error_code ec) {
      // An error means the timer was cancelled because the dial ended first.
      if (ec) return;
      // Set before the step is ended, so the flag is in place when the step resumes and picks its
      // error.
      state->timed_out = true;
      if (state->abort_step) state->abort_step();
    });
  }
  auto result = co_await dial(std::move(url), std::move(options), state);
  deadline.cancel();
  co_return result;
}

}  // namespace rovedizi::sync::socket
