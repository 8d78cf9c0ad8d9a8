#include "preview/proxy.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "preview/peer.h"
#include "preview/registry_file.h"
#include "rpc/cloexec_socket.h"
#include "util/as_tuple.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::preview {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using util::kTuple;
constexpr std::size_t kBufferLimit = 8192 + 409600;
constexpr std::string_view kNotRunning =
    "This preview is not running. Start the project's dev server and try again.";

// The longest field name or value a message's field store holds (a 16-bit length that also
// counts the ": " or line end beside it). Longer ones are refused as a head past the limit is.
constexpr std::size_t kFieldLimit = std::numeric_limits<std::uint16_t>::max() - 2;

// A parser that refuses, with header_limit, a field its message could not store. The library's
// own parser hands every field to the store, which throws for one past kFieldLimit; a throw
// there happens inside the read's completion, where no task can catch it.
template <bool isRequest>
class BoundedParser final : public http::parser<isRequest, http::buffer_body> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (name_string.size() > kFieldLimit || value.size() > kFieldLimit) {
      ec = http::error::header_limit;
      return;
    }
    ec = {};
    this->get().insert(name, name_string, value);
  }
};

using RequestParser = BoundedParser<true>;
using ResponseParser = BoundedParser<false>;

bool visible(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string lower_http_text(std::string_view text) {
  std::string out = util::ascii_lower(text);
  return out;
}

std::vector<std::string> connection_tokens(const http::fields& fields) {
  std::vector<std::string> tokens;
  auto [first, last] = fields.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    std::string_view value = it->value();
    if (!visible(value)) continue;
    while (true) {
      auto comma = value.find(',');
      tokens.push_back(lower_http_text(util::trim_space_and_tab(value.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

bool is_websocket_upgrade(const http::fields& fields) {
  auto upgrade = fields.find(http::field::upgrade);
  if (upgrade == fields.end() || upgrade->value().size() != 9 ||
      lower_http_text(upgrade->value()) != "websocket")
    return false;
  for (const auto& token : connection_tokens(fields))
    if (token == "upgrade") return true;
  return false;
}

bool token_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) ||
          std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      return false;
  return true;
}

void strip_hop_by_hop(http::fields& fields, bool upgrade) {
  for (const auto& token : connection_tokens(fields)) {
    if (upgrade && token == "upgrade") continue;
    if (token_name(token)) fields.erase(token);
  }
  for (std::string_view name :
       {"connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
        "te", "trailer", "transfer-encoding"})
    fields.erase(name);
  if (upgrade)
    fields.set(http::field::connection, "upgrade");
  else
    fields.erase(http::field::upgrade);
}

// Whether a request target names a scheme (absolute form).
bool has_scheme(std::string_view target) {
  auto colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(target[0]))) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

struct Authority {
  std::string host;
  std::optional<std::uint16_t> port;  // none when the authority names none
};

// Why a host value names no authority; `to_string` writes each text (the error page's body).
struct AuthorityError {
  enum class Case {
    NotAuthority,  // the URL parser's error, as it reads
    EmptyHost,     // "empty host"
  };
  Case which;
  boost::system::error_code parse;  // NotAuthority
};

std::string to_string(const AuthorityError& error) {
  switch (error.which) {
    case AuthorityError::Case::NotAuthority:
      return error.parse.message();
    case AuthorityError::Case::EmptyHost:
      return "empty host";
  }
  return {};
}

std::expected<Authority, AuthorityError> parse_authority(std::string_view text) {
  auto parsed = boost::urls::parse_authority(text);
  if (!parsed)
    return std::unexpected(AuthorityError{AuthorityError::Case::NotAuthority, parsed.error()});
  Authority out;
  out.host = std::string(parsed->encoded_host());
  if (out.host.empty()) return std::unexpected(AuthorityError{AuthorityError::Case::EmptyHost, {}});
  if (parsed->has_port()) {
    std::string_view port = parsed->port();
    unsigned value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    out.port = port.empty() || port.size() > 5 || value > 65535 ? 0 : value;
  }
  return out;
}

http::response<http::string_body> error_page(std::string_view message, unsigned version,
                                             bool keep) {
  http::response<http::string_body> page{http::status::bad_gateway, version};
  page.set(http::field::content_type, "text/plain; charset=utf-8");
  page.set(http::field::cache_control, "no-store");
  page.body() = std::string(message);
  page.keep_alive(keep);
  page.prepare_payload();
  return page;
}

// The Location of a response that points at the server's own origin, pointed at the preview.
void rewrite_location(http::fields& fields, std::uint16_t port, const std::string& host_value) {
  auto location = fields.find(http::field::location);
  if (location == fields.end()) return;
  const std::string prefix = "http://localhost:" + std::to_string(port);
  std::string_view value = location->value();
  if (!visible(value) || !value.starts_with(prefix)) return;
  std::string_view rest = value.substr(prefix.size());
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return;
  fields.set(http::field::location, "http://" + host_value + std::string(rest));
}

// One of the process's kTunnelPermits tunnel or upgrade permits, given back when dropped. Taken
// without waiting, by a compare-and-swap on the count of those held, so proxies on any thread
// share the one limit.
class TunnelPermit {
 public:
  static std::optional<TunnelPermit> take() {
    std::size_t held = held_.load();
    do {
      if (held >= kTunnelPermits) return std::nullopt;
    } while (!held_.compare_exchange_weak(held, held + 1));
    return TunnelPermit();
  }
  TunnelPermit(TunnelPermit&& other) noexcept : owned_(std::exchange(other.owned_, false)) {}
  TunnelPermit& operator=(TunnelPermit&& other) noexcept {
    if (this != &other) {
      release();
      owned_ = std::exchange(other.owned_, false);
    }
    return *this;
  }
  ~TunnelPermit() { release(); }

 private:
  TunnelPermit() = default;
  void release() {
    if (std::exchange(owned_, false)) --held_;
  }
  static inline std::atomic<std::size_t> held_{0};
  bool owned_ = true;
};

// Bodies move in pieces of this size: large enough that a big download is a few thousand
// writes, not hundreds of thousands. Relayed tunnel bytes move 8 KiB at a time each way.
constexpr std::size_t kRelayChunk = 64 * 1024;

// A message head and its body go out in separate writes; without this, Nagle's algorithm holds
// each write after the first until the peer acknowledges the one before it.
void set_no_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// Copies one direction; at the end of input, shuts the other side's sending half. A failure
// closes both, which ends the other direction too.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  std::array<char, kMaxFramePayload> buffer;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
      if (wec) break;
    }
    if (rec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return;
    }
    if (rec) break;
  }
  boost::system::error_code ignored;
  from.close(ignored);
  to.close(ignored);
}

// Relays raw bytes both ways, after the bytes each side's reader had already buffered, until
// both directions have ended, either fails, or this device's own multiplexer ends. The tunnel
// permit is only held: it goes back when the relay ends.
template <class Upstream>
asio::awaitable<void> relay(tcp::socket a, beast::flat_buffer a_pending, Upstream b,
                            beast::flat_buffer b_pending, std::shared_ptr<MuxConnection> own,
                            [[maybe_unused]] TunnelPermit permit) {
  using asio::experimental::awaitable_operators::operator&&;
  using asio::experimental::awaitable_operators::operator||;
  auto both_ways = [&]() -> asio::awaitable<void> {
    if (a_pending.size() > 0) {
      auto [ec, n] = co_await asio::async_write(b, a_pending.data(), kTuple);
      if (ec) co_return;
    }
    if (b_pending.size() > 0) {
      auto [ec, n] = co_await asio::async_write(a, b_pending.data(), kTuple);
      if (ec) co_return;
    }
    co_await (pump(a, b) && pump(b, a));
  };
  auto ended = own->closed();
  co_await (both_ways() || std::move(ended));
}

// Hands the browser's connection, once answered 101 or 200, to a relay task of its own, so that
// the connection task can end and free its slot. A closed tracker (the engine is stopping)
// drops both connections and the permit at once.
template <class Upstream>
void start_relay(const ProxyContext& context, tcp::socket browser,
                 beast::flat_buffer browser_pending, Upstream upstream,
                 beast::flat_buffer upstream_pending, TunnelPermit permit) {
  context.relays->spawn(relay(std::move(browser), std::move(browser_pending), std::move(upstream),
                              std::move(upstream_pending), context.own, std::move(permit)),
                        "preview proxy relay");
}

// Writes the message head, then streams its body from `parser` as it is read. When the body
// is already complete or its first bytes are already buffered, the head goes out with them in
// one write; otherwise it goes out at once, since the other side may wait for it before it
// sends the body (a request expecting 100-continue) or the body may be slow to come (a stream
// of server events).
template <bool isRequest, class In, class Out>
asio::awaitable<boost::system::error_code> forward(
    In& in, beast::flat_buffer& buffer, http::parser<isRequest, http::buffer_body>& parser,
    Out& out) {
  http::serializer<isRequest, http::buffer_body> serializer{parser.get()};
  if (!parser.is_done() && buffer.size() == 0) {
    auto [hec, hn] = co_await http::async_write_header(out, serializer, kTuple);
    if (hec) co_return hec;
  }
  std::array<char, kRelayChunk> chunk;
  // Each read asks for the buffer's spare room (at least 512 bytes); a buffer kept just large
  // enough for the head would move a large body a kilobyte per system call.
  if (buffer.capacity() < kRelayChunk) buffer.reserve(std::min(kRelayChunk, buffer.max_size()));
  while (!serializer.is_done()) {
    if (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [rec, rn] = co_await http::async_read_some(in, buffer, parser, kTuple);
      if (rec == http::error::need_buffer) rec = {};
      if (rec) co_return rec;
      parser.get().body().size = chunk.size() - parser.get().body().size;
      // A read can end after a chunk's header with no body bytes. An empty buffer handed to a
      // chunked serializer would go out as the last chunk and end the body early, so it is
      // handed over as "no data yet" instead.
      parser.get().body().data = parser.get().body().size > 0 ? chunk.data() : nullptr;
      parser.get().body().more = !parser.is_done();
    } else {
      parser.get().body().data = nullptr;
      parser.get().body().size = 0;
      parser.get().body().more = false;
    }
    auto [wec, wn] = co_await http::async_write(out, serializer, kTuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return wec;
  }
  co_return boost::system::error_code{};
}

// The framing of a forwarded message whose Transfer-Encoding was removed: its Content-Length
// stays; a body of unknown length goes out chunked.
template <bool isRequest>
void set_framing(http::parser<isRequest, http::buffer_body>& parser) {
  if (!parser.is_done() && !parser.content_length()) parser.get().chunked(true);
}

asio::awaitable<bool> send_error(beast::tcp_stream& browser, std::string_view message,
                                 unsigned version, bool keep) {
  auto page = error_page(message, version, keep);
  auto [ec, n] = co_await http::async_write(browser, page, kTuple);
  co_return !ec && keep;
}

asio::awaitable<bool> handle_connect(beast::tcp_stream& browser, beast::flat_buffer& buffer,
                                     RequestParser& parser, std::shared_ptr<ProxyContext> context) {
  auto& request = parser.get();
  const unsigned version = request.version();
  const bool keep = request.keep_alive() && parser.is_done();
  auto authority = parse_authority(request.target());
  if (!authority) co_return co_await send_error(browser, "invalid preview CONNECT", version, keep);
  const std::uint16_t proxy_port = context->catalog->snapshot()->proxy_port;
  if (!authority->port || *authority->port != proxy_port ||
      !context->catalog->find_service_by_host(lower_http_text(authority->host)))
    co_return co_await send_error(browser, "unknown preview CONNECT target", version, keep);
  auto permit = TunnelPermit::take();
  if (!permit) co_return co_await send_error(browser, "no permits available", version, keep);
  auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint own{asio::ip::make_address_v4("127.0.0.1"), proxy_port};
  auto inner = rpc::open_cloexec(executor, own.protocol());
  if (!inner) {
    const std::string refused = os_error_text(inner.error().value());
    co_return co_await send_error(browser, refused, version, keep);
  }
  auto [cec] = co_await inner->async_connect(own, kTuple);
  if (cec) {
    const std::string refused = os_error_text(cec.value());
    co_return co_await send_error(browser, refused, version, keep);
  }
  http::response<http::empty_body> ok{http::status::ok, version};
  auto [wec, n] = co_await http::async_write(browser, ok, kTuple);
  if (wec) co_return false;
  start_relay(*context, browser.release_socket(), std::move(buffer), std::move(*inner),
              beast::flat_buffer(), std::move(*permit));
  co_return false;
}

// Forwards the rewritten request to `upstream` (a connection to the development server, or a
// stream to it over another device's link) and answers the browser. An upgrade request holds
// `permit`, which its relay keeps. True when the browser's connection goes on.
template <class Upstream>
asio::awaitable<bool> answer_from(beast::tcp_stream& browser, beast::flat_buffer& buffer,
                                  RequestParser& parser, Upstream upstream,
                                  std::uint16_t service_port, const std::string& host_value,
                                  std::optional<TunnelPermit> permit, bool keep,
                                  std::shared_ptr<ProxyContext> context) {
  const bool upgrade = permit.has_value();
  auto& request = parser.get();
  const unsigned version = request.version();
  auto sent = co_await forward(browser, buffer, parser, upstream);
  if (sent) co_return co_await send_error(browser, sent.message(), version, false);

  // Room for a whole chunk from the start: the head and the first body bytes then come in one
  // read and go to the browser in one write.
  beast::flat_buffer upstream_buffer;
  upstream_buffer.reserve(kRelayChunk);
  ResponseParser response;
  response.body_limit(boost::none);
  response.header_limit(kBufferLimit);
  if (request.method() == http::verb::head) response.skip(true);
  auto [rec, rn] = co_await http::async_read_header(upstream, upstream_buffer, response, kTuple);
  if (rec) co_return co_await send_error(browser, rec.message(), version, false);
  auto& answer = response.get();
  if (answer.result() == http::status::switching_protocols) {
    if (!upgrade)
      co_return co_await send_error(browser, "unsolicited server upgrade", version, keep);
    strip_hop_by_hop(answer, true);
    http::response<http::empty_body> head{answer.result(), answer.version()};
    for (const auto& field : answer) head.insert(field.name_string(), field.value());
    http::response_serializer<http::empty_body> serializer{head};
    auto [wec, wn] = co_await http::async_write_header(browser, serializer, kTuple);
    if (wec) co_return false;
    start_relay(*context, browser.release_socket(), std::move(buffer), std::move(upstream),
                std::move(upstream_buffer), std::move(*permit));
    co_return false;
  }
  // Answered without an upgrade: the permit goes back now, not when the body has flowed.
  permit.reset();
  strip_hop_by_hop(answer, false);
  rewrite_location(answer, service_port, host_value);
  const bool unknown_length = !response.is_done() && !response.content_length();
  bool go_on = request.keep_alive() && !(unknown_length && version < 11);
  if (unknown_length && version >= 11) answer.chunked(true);
  answer.keep_alive(go_on);
  auto relayed = co_await forward(upstream, upstream_buffer, response, browser);
  co_return !relayed && go_on;
}

// A stream to the service: this device's services through its own end of the local pair,
// another device's over the link to that device (whose engine connects it to the development
// server). Errors are the multiplexer's and the link's, unchanged.
asio::awaitable<std::expected<MuxStream, StreamError>> open_service_stream(
    std::shared_ptr<ProxyContext> context, PreviewService service, bool upgrade) {
  if (service.device_id == context->catalog->device_id()) {
    auto opening = context->own->open_stream(service.id, upgrade);
    co_return co_await std::move(opening);
  }
  // No links to other devices: the stream fails as a stopped hub's would.
  if (!context->peers)
    co_return std::unexpected(StreamError{
        StreamError::Case::Link, {}, util::KeptError(PeerError{PeerError::Case::Stopped})});
  auto opening = context->peers->open_peer_stream(service.device_id, service.id, upgrade);
  co_return co_await std::move(opening);
}

// One request: checked, forwarded, answered. True when the browser's connection goes on.
asio::awaitable<bool> handle_request(beast::tcp_stream& browser, beast::flat_buffer& buffer,
                                     RequestParser& parser, std::shared_ptr<ProxyContext> context) {
  auto& request = parser.get();
  if (request.method() == http::verb::connect)
    co_return co_await handle_connect(browser, buffer, parser, context);
  const unsigned version = request.version();
  // An error answered before the body was read leaves that body unread: the connection ends.
  const bool keep = request.keep_alive() && parser.is_done();
  if (has_scheme(request.target()))
    co_return co_await send_error(browser, "only origin-form HTTP requests are supported", version,
                                  keep);
  auto host_field = request.find(http::field::host);
  if (host_field == request.end() || !visible(host_field->value()))
    co_return co_await send_error(browser, "missing preview hostname", version, keep);
  const std::string host_value = lower_http_text(host_field->value());
  auto authority = parse_authority(host_value);
  if (!authority)
    co_return co_await send_error(browser, to_string(authority.error()), version, keep);
  const std::uint16_t proxy_port = context->catalog->snapshot()->proxy_port;
  if (authority->port.value_or(80) != proxy_port)
    co_return co_await send_error(browser, "incorrect preview proxy port", version, keep);
  auto found = context->catalog->find_service_by_host(authority->host);
  if (!found) co_return co_await send_error(browser, kNotRunning, version, keep);
  const PreviewService service = std::move(*found);

  const bool upgrade = is_websocket_upgrade(request);
  std::optional<TunnelPermit> permit;
  if (upgrade) {
    permit = TunnelPermit::take();
    if (!permit) co_return co_await send_error(browser, "no permits available", version, keep);
  }
  strip_hop_by_hop(request, upgrade);
  request.set(http::field::host, host_value);
  request.set("x-forwarded-host", host_value);
  request.set("x-forwarded-proto", "http");
  set_framing(parser);

  auto opening = open_service_stream(context, service, upgrade);
  auto opened = co_await std::move(opening);
  if (!opened) co_return co_await send_error(browser, to_string(opened.error()), version, keep);
  co_return co_await answer_from(browser, buffer, parser, std::move(*opened), service.port,
                                 host_value, std::move(permit), keep, std::move(context));
}

// Answers a request whose head is past the limits with 431 and ends the connection. What the
// browser still sends of that head is read and dropped, up to kBufferLimit more bytes within the
// head time limit, so that the close does not reset the connection before the answer is read.
asio::awaitable<void> refuse_large_head(beast::tcp_stream& browser,
                                        std::chrono::milliseconds head_limit) {
  http::response<http::empty_body> refusal{http::status::request_header_fields_too_large, 11};
  refusal.keep_alive(false);
  refusal.prepare_payload();
  browser.expires_after(head_limit);
  auto [wec, wn] = co_await http::async_write(browser, refusal, kTuple);
  if (wec) co_return;
  boost::system::error_code ignored;
  browser.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16384> dropped;
  for (std::size_t read = 0; read < kBufferLimit;) {
    auto [rec, rn] = co_await browser.async_read_some(asio::buffer(dropped), kTuple);
    if (rec) break;
    read += rn;
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ProxyContext> context) {
  beast::tcp_stream browser(std::move(socket));
  set_no_delay(browser.socket());
  beast::flat_buffer buffer(kBufferLimit);
  for (;;) {
    RequestParser parser;
    parser.body_limit(boost::none);
    parser.header_limit(kBufferLimit);
    browser.expires_after(context->head_limit);
    auto [ec, n] = co_await http::async_read_header(browser, buffer, parser, kTuple);
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_await refuse_large_head(browser, context->head_limit);
      co_return;
    }
    if (ec) co_return;
    browser.expires_never();
    const bool go_on = co_await handle_request(browser, buffer, parser, context);
    if (!go_on || !browser.socket().is_open()) co_return;
  }
}

}  // namespace rovedizi::preview
