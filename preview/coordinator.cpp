#include "preview/coordinator.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>

#include "util/http_header.h"
#include "util/task_tracker.h"

namespace rovedizi::preview {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

std::shared_ptr<SignalOutbox> make_signal_outbox(asio::any_io_executor executor) {
  return std::make_shared<SignalOutbox>(std::move(executor), kSignalOutboxSize);
}

std::string to_string(const SessionEnd& end) {
  using Case = SessionEnd::Case;
  switch (end.which) {
    case Case::NoToken:
      return end.token ? end.token->display() : std::string();
    case Case::BadAddress:
      return end.address ? to_string(*end.address) : std::string();
    case Case::BadBearer:
      return "invalid HTTP header value";
    case Case::DialTimedOut:
      return "preview coordinator dial timed out";
    case Case::NoAddress:
      return "could not resolve to any address";
    case Case::ServerNameRefused:
      return "TLS server name refused";
    case Case::Io:
      return end.io.message();
    case Case::Closed:
      return "preview coordinator closed";
    case Case::LeaseExpired:
      return "preview coordinator lease expired";
    case Case::Binary:
      return "application traffic is not allowed on preview signaling";
    case Case::Oversized:
      return "oversized preview coordinator message";
    case Case::BadMessage:
      return end.message ? to_string(*end.message) : std::string();
    case Case::CatalogRefused:
      return end.catalog ? to_string(*end.catalog) : std::string();
    case Case::TooManyNegotiations:
      return "too many concurrent preview negotiations";
  }
  return {};
}

namespace {

SessionEnd ended(SessionEnd::Case which) {
  return SessionEnd{.which = which};
}

SessionEnd failed(error_code io) {
  return SessionEnd{.which = SessionEnd::Case::Io, .io = io};
}

SessionEnd bad_message(MessageError why) {
  return SessionEnd{.which = SessionEnd::Case::BadMessage, .message = std::move(why)};
}

SessionEnd no_token(util::KeptError why) {
  return SessionEnd{.which = SessionEnd::Case::NoToken, .token = std::move(why)};
}

SessionEnd bad_address(AddressError why) {
  return SessionEnd{.which = SessionEnd::Case::BadAddress, .address = std::move(why)};
}

using Step = std::expected<void, SessionEnd>;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// System trust plus SSL_CERT_FILE when set; peer certificate and host name always checked.
std::expected<std::shared_ptr<asio::ssl::context>, SessionEnd> client_tls(const std::string& host) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  context->set_default_verify_paths(ec);
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    context->load_verify_file(bundle, ec);
    if (ec) return std::unexpected(failed(ec));
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  context->set_verify_callback(asio::ssl::host_name_verification(host));
  return context;
}

template <class Ws>
void configure(Ws& ws, const std::string& token) {
  ws.read_message_max(kMaxIncomingMessage);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
    request.set("authorization", "Bearer " + token);
  }));
}

// Tries the resolved addresses in order.
asio::awaitable<Step> connect_tcp(beast::tcp_stream& stream, const std::string& host,
                                  const std::string& port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_error, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (resolve_error) co_return std::unexpected(failed(resolve_error));
  if (results.empty()) co_return std::unexpected(ended(SessionEnd::Case::NoAddress));
  auto [connect_error, endpoint] =
      co_await stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return std::unexpected(failed(connect_error));
  co_return Step{};
}

struct Connection {
  std::shared_ptr<asio::ssl::context> tls;  // declared first: outlives the TLS stream
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
};

asio::awaitable<std::expected<Connection, SessionEnd>> dial(const boost::urls::url& url,
                                                            const std::string& token) {
  auto executor = co_await asio::this_coro::executor;
  bool secure = url.scheme() == "wss";
  std::string host(url.host_address());
  std::string port = url.has_port() ? std::string(url.port()) : (secure ? "443" : "80");
  std::string target(url.encoded_resource());
  // An IPv6 literal keeps its brackets in the Host header, as the URL writes it.
  std::string host_header =
      url.host_type() == boost::urls::host_type::ipv6 ? "[" + host + "]" : host;
  if (url.has_port()) host_header += ":" + port;
  Connection connection;
  auto handshake = [&](auto& ws) -> asio::awaitable<Step> {
    configure(ws, token);
    auto [error] =
        co_await ws.async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(failed(error));
    beast::get_lowest_layer(ws).expires_never();
    co_return Step{};
  };
  if (!secure) {
    connection.plain = std::make_unique<PlainWs>(executor);
    auto& lowest = beast::get_lowest_layer(*connection.plain);
    if (auto connected = co_await connect_tcp(lowest, host, port); !connected)
      co_return std::unexpected(connected.error());
    if (auto done = co_await handshake(*connection.plain); !done)
      co_return std::unexpected(done.error());
    co_return connection;
  }
  auto tls = client_tls(host);
  if (!tls) co_return std::unexpected(tls.error());
  connection.tls = *tls;
  connection.secure = std::make_unique<TlsWs>(executor, *connection.tls);
  auto& lowest = beast::get_lowest_layer(*connection.secure);
  if (auto connected = co_await connect_tcp(lowest, host, port); !connected)
    co_return std::unexpected(connected.error());
  auto& ssl = connection.secure->next_layer();
  if (!SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str()))
    co_return std::unexpected(ended(SessionEnd::Case::ServerNameRefused));
  auto [tls_error] = co_await ssl.async_handshake(asio::ssl::stream_base::client,
                                                  asio::as_tuple(asio::use_awaitable));
  if (tls_error) co_return std::unexpected(failed(tls_error));
  if (auto done = co_await handshake(*connection.secure); !done)
    co_return std::unexpected(done.error());
  co_return connection;
}

// What the serving loop waits for; each comes from a producer task of the session.
struct Tick {};
struct SnapshotChanged {};
struct Received {
  error_code error;
  bool binary = false;
  std::string text;
};
using Event = std::variant<Tick, SnapshotChanged, OutgoingSignal, Received>;
using EventChannel = asio::experimental::channel<void(error_code, Event)>;

template <class Ws>
class Session {
 public:
  Session(Ws& ws, std::shared_ptr<PreviewCatalog> catalog, std::shared_ptr<SignalPeers> peers,
          SignalOutbox& outbox, const CoordinatorTimings& timings, asio::any_io_executor executor)
      : ws_(ws),
        catalog_(std::move(catalog)),
        peers_(std::move(peers)),
        outbox_(outbox),
        timings_(timings),
        events_(executor, 0),
        producers_(executor),
        negotiations_(executor) {}

  // Stops the producers and the negotiations and waits for them: they refer to the session.
  asio::awaitable<void> end() {
    ws_.control_callback();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    producers_.close();
    negotiations_.close();
    producers_.cancel();
    negotiations_.cancel();
    co_await producers_.wait();
    co_await negotiations_.wait();
  }

  asio::awaitable<SessionEnd> serve() {
    snapshots_.emplace(catalog_->subscribe());
    snapshots_->mark_seen();
    auto advertised = catalog_->local_services();
    if (auto sent = co_await send(write_catalog_message(advertised)); !sent) co_return sent.error();
    last_heard_ = timings_.now();
    // A WebSocket ping or pong from the coordinator is a sign of life too (the stream answers
    // pings by itself).
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) last_heard_ = timings_.now();
    });

    start_producers();
    for (;;) {
      auto [error, event] = co_await events_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) co_return failed(error);
      if (std::holds_alternative<Tick>(event)) {
        auto quiet = std::chrono::duration_cast<std::chrono::seconds>(timings_.now() - last_heard_);
        if (quiet >= timings_.lease) co_return ended(SessionEnd::Case::LeaseExpired);
        if (auto sent = co_await send("ping"); !sent) co_return sent.error();
      } else if (std::holds_alternative<SnapshotChanged>(event)) {
        auto now = catalog_->local_services();
        if (now == advertised) continue;
        if (auto sent = co_await send(write_catalog_message(now)); !sent) co_return sent.error();
        advertised = std::move(now);
      } else if (auto* outgoing = std::get_if<OutgoingSignal>(&event)) {
        if (auto sent = co_await send(write_signal_message(outgoing->to, outgoing->signal)); !sent)
          co_return sent.error();
      } else {
        last_heard_ = timings_.now();
        if (auto result = co_await received(std::get<Received>(std::move(event))); !result)
          co_return result.error();
      }
    }
  }

 private:
  asio::awaitable<Step> send(std::string text) {
    ws_.text(true);
    auto [error, written] =
        co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(failed(error));
    co_return Step{};
  }

  asio::awaitable<Step> received(Received message) {
    using Case = SessionEnd::Case;
    if (message.error == websocket::error::closed || message.error == asio::error::eof)
      co_return std::unexpected(ended(Case::Closed));
    if (message.error) co_return std::unexpected(failed(message.error));
    if (message.binary) co_return std::unexpected(ended(Case::Binary));
    if (message.text == "pong") co_return Step{};
    if (message.text.size() > kMaxIncomingMessage)
      co_return std::unexpected(ended(Case::Oversized));
    auto incoming = read_incoming(message.text);
    if (!incoming) co_return std::unexpected(bad_message(std::move(incoming.error())));
    if (auto* signal = std::get_if<IncomingSignal>(&*incoming)) {
      if (negotiations_.size() >= kMaxNegotiations)
        co_return std::unexpected(ended(Case::TooManyNegotiations));
      negotiations_.spawn(negotiate(peers_, std::move(signal->from), std::move(signal->signal)),
                          "preview negotiation");
      co_return Step{};
    }
    if (auto* catalog = std::get_if<IncomingCatalog>(&*incoming)) {
      auto applied = co_await catalog_->apply_advertisement(std::move(catalog->device),
                                                            std::move(catalog->services));
      if (!applied) {
        SessionEnd end = ended(Case::CatalogRefused);
        end.catalog = std::move(applied.error());
        co_return std::unexpected(std::move(end));
      }
      co_return Step{};
    }
    auto& gone = std::get<IncomingGone>(*incoming);
    catalog_->remove_device(gone.device);
    co_await peers_->forget_device(gone.device);
    co_return Step{};
  }

  static asio::awaitable<void> negotiate(std::shared_ptr<SignalPeers> peers, std::string from,
                                         Signal signal) {
    auto handled = co_await peers->handle_signal(std::move(from), std::move(signal));
    if (!handled) spdlog::debug("preview negotiation failed: error={}", handled.error().display());
  }

  void start_producers() {
    producers_.spawn(ticks(), "preview coordinator keep-alive");
    producers_.spawn(watch(), "preview coordinator catalog");
    producers_.spawn(outgoing(), "preview coordinator outbox");
    producers_.spawn(read(), "preview coordinator reader");
  }

  asio::awaitable<void> post(Event event) {
    co_await events_.async_send(error_code{}, std::move(event), asio::use_awaitable);
  }

  // The first tick at once; missed ticks follow one after another.
  asio::awaitable<void> ticks() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      co_await post(Tick{});
      next += timings_.ping;
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> watch() {
    for (;;) {
      bool open = co_await snapshots_->changed();
      if (!open) co_return;
      snapshots_->mark_seen();
      co_await post(SnapshotChanged{});
    }
  }

  asio::awaitable<void> outgoing() {
    for (;;) {
      auto [error, signal] = co_await outbox_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;  // every sender is gone: this source is left out
      co_await post(std::move(signal));
    }
  }

  asio::awaitable<void> read() {
    for (;;) {
      beast::flat_buffer buffer;
      auto [error, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      Received message{error, !error && ws_.got_binary(), beast::buffers_to_string(buffer.data())};
      co_await post(std::move(message));
      if (error) co_return;
    }
  }

  Ws& ws_;
  std::shared_ptr<PreviewCatalog> catalog_;
  std::shared_ptr<SignalPeers> peers_;
  SignalOutbox& outbox_;
  const CoordinatorTimings& timings_;
  EventChannel events_;
  std::optional<util::WatchReceiver<SnapshotPtr>> snapshots_;  // from the catalog message on
  std::chrono::steady_clock::time_point last_heard_;           // the last sign of life
  util::TaskTracker producers_;
  util::TaskTracker negotiations_;
};

template <class Ws>
asio::awaitable<SessionEnd> serve(Ws& ws, std::shared_ptr<PreviewCatalog> catalog,
                                  std::shared_ptr<SignalPeers> peers, SignalOutbox& outbox,
                                  const CoordinatorTimings& timings) {
  Session<Ws> session(ws, std::move(catalog), std::move(peers), outbox, timings,
                      co_await asio::this_coro::executor);
  std::optional<SessionEnd> end;
  std::exception_ptr failure;
  try {
    end = co_await session.serve();
  } catch (...) {
    failure = std::current_exception();  // the task was cancelled
  }
  // A cancellation can also end the session as an error value (the event channel's receive
  // reports it): the task must still stop, not reconnect, once the session is cleaned up.
  auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state();
  co_await session.end();
  if (failure) std::rethrow_exception(failure);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*end);
}

}  // namespace

asio::awaitable<SessionEnd> run_coordinator(const CoordinatorSettings& settings,
                                            std::shared_ptr<PreviewCatalog> catalog,
                                            std::shared_ptr<SignalPeers> peers,
                                            SignalOutbox& outbox,
                                            const CoordinatorTimings& timings) {
  using namespace asio::experimental::awaitable_operators;
  auto token = co_await settings.token_source();
  if (!token) co_return no_token(std::move(token.error()));
  auto address =
      coordinator_address(settings.base_url, settings.path_identifier, catalog->device_id());
  if (!address) co_return bad_address(address.error());
  if (!util::valid_header_value(*token)) co_return ended(SessionEnd::Case::BadBearer);
  boost::urls::url url(*address);

  asio::steady_timer limit(co_await asio::this_coro::executor, timings.dial);
  auto raced = co_await (dial(url, *token) || limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return ended(SessionEnd::Case::DialTimedOut);
  auto connection = std::get<0>(std::move(raced));
  if (!connection) co_return std::move(connection.error());
  if (connection->plain)
    co_return co_await serve(*connection->plain, catalog, peers, outbox, timings);
  co_return co_await serve(*connection->secure, catalog, peers, outbox, timings);
}

asio::awaitable<void> run_coordinator_task(CoordinatorSettings settings,
                                           std::shared_ptr<PreviewCatalog> catalog,
                                           std::shared_ptr<SignalPeers> peers,
                                           std::shared_ptr<SignalOutbox> outbox,
                                           CoordinatorTimings timings) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  try {
    for (;;) {
      auto end = co_await run_coordinator(settings, catalog, peers, *outbox, timings);
      spdlog::debug("preview coordinator disconnected: error={}", to_string(end));
      catalog->clear();
      co_await peers->close_all_peers();
      // Signals queued for the ended session are dropped; later ones wait for the next.
      while (outbox->try_receive([](error_code, OutgoingSignal) {})) {
      }
      pause.expires_after(timings.retry);
      co_await pause.async_wait(asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // Cancelled (a system error, or several from operators awaited together): the preview
    // services stop.
  }
  co_await asio::this_coro::reset_cancellation_state();
  outbox->close();
  catalog->clear();
  co_await peers->close_all_peers();
}

}  // namespace rovedizi::preview
