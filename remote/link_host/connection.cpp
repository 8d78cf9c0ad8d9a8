/*
 * Takes an accepted TCP socket through the HTTP upgrade, a text prelude and a Noise handshake,
 * then runs a pairing request or a session with a paired device. run_connection drives it:
 * handshake_by_deadline yields Resumed or PairRequested, which go to run_session and
 * pairing_exchange, and a failure goes to handshake_failed. The tasks of one connection share a
 * Conn, while the offer, the devices and the sessions belong to the RemoteHost and are used under
 * state_lock. The lock is not held while waiting for the peer, so later steps check again what the
 * handshake saw.
 */
#include "remote/link_host/connection.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <variant>

#include "remote/link/offer.h"
#include "remote/link_host/addresses.h"
#include "remote/link_host/link_socket.h"
#include "remote/link_host/scoped_rpc.h"
#include "rpc/bounded_queue.h"
#include "rpc/server.h"
#include "util/ascii.h"
#include "util/json_read.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::link_host {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
using remote_link::LinkMode;
using remote_link::noise::LinkTransport;

namespace {

using link_socket::close_quietly;
using link_socket::kTuple;
using link_socket::Message;
using link_socket::next_binary;
using link_socket::next_message;
using link_socket::receive_message;
using link_socket::send_binary;
using link_socket::send_message;
using link_socket::Ws;

// The parts of one connection its tasks share; owned by the connection task.
struct Conn {
  // Null until handshake has read a request for /link, so the handling of a failed handshake
  // cannot count on it.
  std::shared_ptr<Ws> ws;
  Endpoint peer;
  // Set once a well-formed pair prelude has come; only then can a failure count against the offer.
  bool pairing_attempted = false;
  // The host's generation as read before the handshake. run_session refuses the session if the
  // host's value has changed since.
  std::uint64_t generation = 0;
  // The handshake's deadline, and whether its prelude has come.
  std::chrono::steady_clock::time_point deadline;
  bool spoke = false;
};

struct PairRequest {
  std::string name;
  std::string platform;
  std::string app_version;
  std::optional<RemoteScopeSet> requested;
};

// Reads the device's pairing request; the first bad field fails the whole request. An absent or
// null requestedScopes leaves `requested` unset, which later selects the platform's defaults,
// whereas an empty list gives a set without scopes and so suggests none. One unknown scope name
// rejects the request instead of being skipped.
std::expected<PairRequest, store::RemoteRecordError> read_pair_request(std::string_view text) {
  using store::RemoteRecordError;
  using Kind = RemoteRecordError::Kind;
  auto parsed = util::json_parse(text);
  if (!parsed) return std::unexpected(RemoteRecordError::of_syntax(std::move(parsed.error())));
  if (!parsed->is_object())
    return std::unexpected(RemoteRecordError::of(Kind::NotRecord, "PairRequest"));
  const auto& o = parsed->as_object();
  PairRequest out;
  // Each key is paired with a pointer into `out`, so one loop fills the three text fields and
  // reports their errors alike.
  for (auto [key, into] : {std::pair<std::string_view, std::string*>{"name", &out.name},
                           {"platform", &out.platform},
                           {"appVersion", &out.app_version}}) {
    auto field = store::text_of(o, key);
    if (!field) return std::unexpected(std::move(field.error()));
    *into = std::move(*field);
  }
  if (const auto* scopes = o.if_contains("requestedScopes"); scopes && !scopes->is_null()) {
    if (!scopes->is_array())
      return std::unexpected(RemoteRecordError::of(Kind::NotScopeList, "requestedScopes"));
    RemoteScopeSet set;
    for (const auto& s : scopes->as_array()) {
      auto scope =
          s.is_string() ? remote_link::remote_scope_from_name(s.as_string()) : std::nullopt;
      if (!scope)
        return std::unexpected(RemoteRecordError::of(Kind::ScopeNotKnown, "requestedScopes"));
      set.insert(*scope);
    }
    out.requested = set;
  }
  return out;
}

struct Resumed {
  PairedDevice device;
  LinkTransport transport;
  // The first decrypted message, already taken off the socket. run_session has to feed it in
  // before its read loop, or it would be lost.
  std::string first;
};

struct PairRequested {
  PairRequest request;
  // The device's static key as the finished handshake gave it; the pending request stores it and
  // takes the fingerprint from it.
  Key32 key{};
  LinkTransport transport;
  PairVia via = PairVia::qr;
  // The sequence of the offer that supplied the pre-shared key. The lock is released during the
  // handshake, so pairing_exchange compares it with the offer then in place.
  std::uint64_t sequence = 0;
};

using Outcome = std::variant<Resumed, PairRequested>;

// Runs the steps in a fixed order: HTTP request, WebSocket upgrade, text prelude, Noise messages
// and one encrypted message. Resume takes two Noise messages and ends with the device's first
// session message; pair takes three and ends with its PairRequest. Any failure returns at once,
// and handshake_failed does the counting. `stream` points into the caller's frame, which stays
// alive because the caller awaits this coroutine.
asio::awaitable<std::expected<Outcome, LinkError>> handshake(RemoteHostPtr host,
                                                             std::shared_ptr<Conn> conn,
                                                             beast::tcp_stream* stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_ec, n] = co_await http::async_read(*stream, buffer, request, kTuple);
  if (read_ec) co_return std::unexpected(LinkError::websocket(read_ec));
  const std::string_view target(request.target().data(), request.target().size());
  // Without a query find returns npos and substr keeps the whole target; "/link?x=1" is cut to
  // "/link".
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/link") {
    http::response<http::empty_body> response;
    response.version(request.version());
    response.result(http::status::not_found);
    response.prepare_payload();
    co_await http::async_write(*stream, response, kTuple);
    co_return std::unexpected(LinkError::websocket("the path is not /link"));
  }
  // The stream moves into the WebSocket, so *stream must not be used from here on. Its deadline is
  // then set through get_lowest_layer(*ws).
  conn->ws = std::make_shared<Ws>(std::move(*stream));
  auto ws = conn->ws;
  ws->read_message_max(remote_link::kMaxWireMessage);
  ws->auto_fragment(false);
  auto [accept_ec] = co_await ws->async_accept(request, kTuple);
  if (accept_ec) co_return std::unexpected(LinkError::websocket(accept_ec));

  auto reading_first = next_message(ws);
  auto first = co_await std::move(reading_first);
  if (!first) co_return std::unexpected(first.error());
  // It has spoken: the rest of the handshake has the whole deadline.
  conn->spoke = true;
  beast::get_lowest_layer(*ws).expires_at(conn->deadline);
  if (first->binary) co_return std::unexpected(LinkError::prelude("expected a text prelude"));
  // The socket's own limit is kMaxWireMessage, meant for every message, so the prelude's limit is
  // checked separately, before parsing.
  if (first->data.size() > remote_link::kMaxPrelude) {
    co_return std::unexpected(LinkError::too_large(remote_link::kMaxPrelude));
  }
  auto prelude = remote_link::frame::read_prelude(first->data);
  if (!prelude)
    co_return std::unexpected(LinkError::prelude(util::KeptError(std::move(prelude.error()))));
  if (prelude->v != 1) {
    co_return std::unexpected(
        LinkError::prelude("unsupported version " + std::to_string(prelude->v)));
  }
  // `via` tells which pre-shared key to use, so it is required for pair, where it is dereferenced
  // below, and refused for resume, which has none.
  if (prelude->mode == LinkMode::resume && prelude->via) {
    co_return std::unexpected(LinkError::prelude("resume takes no via"));
  }
  if (prelude->mode == LinkMode::pair && !prelude->via) {
    co_return std::unexpected(LinkError::prelude("pair needs via"));
  }

  if (prelude->mode == LinkMode::resume) {
    auto state = remote_link::noise::resume_responder(host->static_key);
    auto reading = next_binary(ws);
    auto m1 = co_await std::move(reading);
    if (!m1) co_return std::unexpected(m1.error());
    auto read = remote_link::noise::read_handshake(state, *m1);
    if (!read) co_return std::unexpected(read.error());
    std::optional<PairedDevice> device;
    {
      // Reading the first message has given the device's static key, which is matched against the
      // devices not revoked. The record is copied, since the list may change once the lock is
      // released. An unknown key ends the handshake before any Noise reply is written.
      auto locking = host->state_lock.lock();
      auto guard = co_await std::move(locking);
      for (const auto& d : host->devices) {
        if (!d.revoked && state.remote_static() && d.public_key == *state.remote_static()) {
          device = d;
          break;
        }
      }
    }
    if (!device) co_return std::unexpected(LinkError::of(LinkError::Kind::UnknownDevice));
    auto m2 = remote_link::noise::write_handshake(state);
    if (!m2) co_return std::unexpected(m2.error());
    auto sending = send_binary(ws, std::move(*m2));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error());
    auto transport = remote_link::noise::into_transport(state);
    if (!transport) co_return std::unexpected(transport.error());
    // The handshake counts as done only when a message has come through the finished transport, so
    // a peer that stops after the Noise messages gets no session.
    auto receiving = receive_message(ws, &*transport);
    auto message = co_await std::move(receiving);
    if (!message) co_return std::unexpected(message.error());
    co_return Outcome(Resumed{std::move(*device), std::move(*transport), std::move(*message)});
  }

  // Set before the offer is looked up, so a refusal for a missing offer also takes the pairing
  // branch of handshake_failed. That branch publishes the state, which expire_offer below may have
  // changed.
  conn->pairing_attempted = true;
  const PairVia via = *prelude->via;
  Key32 psk{};
  std::uint64_t sequence = 0;
  {
    auto locking = host->state_lock.lock();
    auto guard = co_await std::move(locking);
    host->expire_offer(unix_now());
    if (!host->offer)
      co_return std::unexpected(LinkError::pairing({OfferError::Kind::NoOffer, {}}));
    if (host->offer->pending) {
      co_return std::unexpected(LinkError::pairing({OfferError::Kind::Claimed, {}}));
    }
    // The offer's secret and its code give different keys, so a device that holds the wrong one
    // fails in the messages below. The key and the sequence are copied out because the lock is
    // released before the exchange.
    psk = via == PairVia::qr ? remote_link::pairing::psk_for_link(host->offer->secret)
                             : remote_link::pairing::psk_for_code(host->offer->code);
    sequence = host->offer->sequence;
  }
  auto state = remote_link::noise::pairing_responder(host->static_key, psk);
  auto reading1 = next_binary(ws);
  auto m1 = co_await std::move(reading1);
  if (!m1) co_return std::unexpected(m1.error());
  if (auto r = remote_link::noise::read_handshake(state, *m1); !r)
    co_return std::unexpected(r.error());
  auto m2 = remote_link::noise::write_handshake(state);
  if (!m2) co_return std::unexpected(m2.error());
  auto sending = send_binary(ws, std::move(*m2));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  auto reading3 = next_binary(ws);
  auto m3 = co_await std::move(reading3);
  if (!m3) co_return std::unexpected(m3.error());
  if (auto r = remote_link::noise::read_handshake(state, *m3); !r)
    co_return std::unexpected(r.error());
  auto transport = remote_link::noise::into_transport(state);
  if (!transport) co_return std::unexpected(transport.error());
  auto receiving = receive_message(ws, &*transport);
  auto message = co_await std::move(receiving);
  if (!message) co_return std::unexpected(message.error());
  auto pair_request = read_pair_request(*message);
  if (!pair_request)
    co_return std::unexpected(LinkError::json(util::KeptError(std::move(pair_request.error()))));
  const Key32 key = transport->remote_static;
  co_return Outcome(
      PairRequested{std::move(*pair_request), key, std::move(*transport), via, sequence});
}

// Races the handshake against a timer with two stages. The timer first runs to silent_at and ends
// the race if no prelude has come by then; otherwise it is set again for the full deadline. The
// stream carries the same two limits, first silent_at and then, from inside handshake,
// conn->deadline. Taking the smaller time keeps the silent limit from reaching past the deadline.
asio::awaitable<std::expected<Outcome, LinkError>> handshake_by_deadline(
    RemoteHostPtr host, std::shared_ptr<Conn> conn, beast::tcp_stream* stream,
    std::chrono::steady_clock::time_point deadline) {
  // A connection silent past its short limit ends there; one whose prelude came has the deadline.
  const auto silent_at =
      std::min(deadline, std::chrono::steady_clock::now() + kSilentHandshakeLimit);
  conn->deadline = deadline;
  asio::steady_timer timer(co_await asio::this_coro::executor, silent_at);
  // The stream's own deadline closes the socket, so no pending read outlives the handshake's time.
  stream->expires_at(silent_at);
  // The timer and the connection come as parameters and not as captures: captures live in the
  // lambda object, while parameters are kept in the coroutine's frame.
  const auto timing = [](asio::steady_timer& t, std::shared_ptr<Conn> c,
                         std::chrono::steady_clock::time_point end) -> asio::awaitable<void> {
    co_await t.async_wait(asio::use_awaitable);
    if (!c->spoke) co_return;
    t.expires_at(end);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto shaking = handshake(host, conn, stream);
  auto waiting = timing(timer, conn, deadline);
  auto raced = co_await (std::move(shaking) || std::move(waiting));
  // Index 1 means the timer finished first; the || operator has then cancelled the handshake, and
  // whatever it had reached is given up.
  if (raced.index() == 1) co_return std::unexpected(LinkError::of(LinkError::Kind::Timeout));
  co_return std::move(std::get<0>(raced));
}

// Counts a failure in two places. A pairing attempt counts against the current offer, unless a
// request is already pending on it, and the offer is dropped at kOfferFailures. Every failure,
// timeouts included, also counts against the peer's address in the tracker, and when that reports
// a block one audit entry without a device is written. The state lock covers only the offer part.
asio::awaitable<void> handshake_failed(RemoteHostPtr host, std::shared_ptr<Conn> conn,
                                       LinkError error) {
  const std::string peer = endpoint_text(conn->peer);
  spdlog::info("remote: handshake failed peer={} error={}", peer, error.display());
  if (conn->pairing_attempted) {
    auto locking = host->state_lock.lock();
    auto guard = co_await std::move(locking);
    host->expire_offer(unix_now());
    if (host->offer && !host->offer->pending) {
      if (++host->offer->failed_handshakes >= RemoteHost::kOfferFailures) {
        spdlog::warn("remote: pairing offer cancelled after repeated failed handshakes");
        host->offer.reset();
      }
    }
    host->publish_pairing_state();
  }
  if (host->tracker.record_failure(address_key(conn->peer.address()))) {
    spdlog::warn("remote: too many failed handshakes; blocking the address peer={}", peer);
    AuditEntry e;
    e.at = unix_now();
    e.outcome = AuditOutcome::denied;
    e.event = AuditEvent::blocked;
    e.address = conn->peer.address().to_string();
    e.detail = remote_link::cut_utf8(error.display(), 128);
    host->audit->append(std::move(e));
  }
}

// The decision on a pending request; a channel closed without one is a rejection.
asio::awaitable<std::optional<Decision>> wait_decision(
    util::WatchReceiver<std::optional<Decision>> rx) {
  const bool changed = co_await rx.changed();
  if (!changed || !rx.borrow()) co_return Decision{};
  co_return *rx.borrow();
}

// A failed send is only logged, and the socket is closed either way. That close also ends the read
// still pending in watch_device, so pairing_exchange can finish.
asio::awaitable<void> send_pair_result(std::shared_ptr<Conn> conn, LinkTransport* transport,
                                       const std::string& peer, std::string result) {
  auto sending = send_message(conn->ws, transport, std::move(result));
  auto sent = co_await std::move(sending);
  if (!sent) {
    spdlog::info("remote: sending the pairing result failed peer={} error={}", peer,
                 sent.error().display());
  }
  auto awaiting = close_quietly(conn->ws);
  co_await std::move(awaiting);
}

// Ends when the device sends a data message, closes or its socket fails.
asio::awaitable<void> watch_device(std::shared_ptr<Ws> ws, util::WatchSender<bool> spoke) {
  auto reading = next_message(std::move(ws));
  co_await std::move(reading);
  spoke.send(true);
}

// Returns as well when the sender is gone, so a watcher that ended without a signal counts like a
// device that left. The value returned carries nothing: the caller looks only at which branch
// finished.
asio::awaitable<bool> wait_spoke(util::WatchReceiver<bool> rx) {
  bool open = true;
  while (open && !rx.borrow()) {
    auto waiting = rx.changed();
    open = co_await std::move(waiting);
  }
  co_return true;
}

// The first of the decision, the request's expiry and the device speaking or leaving; then the
// answer, except to a device that left.
asio::awaitable<void> wait_and_answer(RemoteHostPtr host, std::shared_ptr<Conn> conn,
                                      LinkTransport* transport, std::string peer,
                                      util::WatchReceiver<std::optional<Decision>> decision,
                                      std::string request_id, std::uint64_t expires_at,
                                      util::WatchReceiver<bool> spoke) {
  // The times are unsigned, so a request already past its expiry must not be subtracted. With
  // expires_at 100 and now 130 the wait is 0 seconds instead of a huge number.
  const std::uint64_t now = unix_now();
  asio::steady_timer timer(host->executor,
                           std::chrono::seconds(expires_at > now ? expires_at - now : 0));
  auto deciding = wait_decision(std::move(decision));
  auto expiring = timer.async_wait(asio::use_awaitable);
  auto leaving = wait_spoke(std::move(spoke));
  auto raced = co_await (std::move(deciding) || std::move(expiring) || std::move(leaving));
  std::string result;
  if (raced.index() == 0) {
    // wait_decision gives a value on each of its paths, so the optional can be dereferenced here.
    const Decision d = *std::get<0>(raced);
    if (d.approved) {
      json::object o;
      o["status"] = "approved";
      o["deviceId"] = d.device_id;
      o["hostName"] = d.host_name;
      o["grantedScopes"] = store::scope_names(d.granted);
      result = json::serialize(o);
    } else {
      result = R"({"status":"rejected"})";
    }
  } else {
    // Expiry and departure both hand the request to abandon_pairing; only an expiry goes on to
    // send an answer.
    auto abandoning = host->abandon_pairing(request_id);
    co_await std::move(abandoning);
    if (raced.index() == 2) co_return;  // the device left: nothing is sent
    result = R"({"status":"expired"})";
  }
  auto answering = send_pair_result(std::move(conn), transport, peer, std::move(result));
  co_await std::move(answering);
}

// Turns a finished pairing handshake into the offer's pending request and waits for its outcome.
// The checks and the change to the offer happen under one hold of the state lock, so of two
// devices that used the same offer the second finds it claimed. `refusal` and `decision` exclude
// each other: the code after the lock either answers a refusal at once or may rely on the decision
// channel.
asio::awaitable<void> pairing_exchange(RemoteHostPtr host, std::shared_ptr<Conn> conn,
                                       PairRequested req) {
  const std::string peer = endpoint_text(conn->peer);
  std::optional<OfferError> refusal;
  std::optional<util::WatchReceiver<std::optional<Decision>>> decision;
  std::string request_id;
  std::uint64_t expires_at = 0;
  std::string name;
  {
    auto locking = host->state_lock.lock();
    auto guard = co_await std::move(locking);
    const std::uint64_t now = unix_now();
    auto cleaned = remote_link::sanitize_name(req.request.name, 64);
    auto platform = remote_link::sanitize_name(req.request.platform, 32);
    auto version = remote_link::sanitize_name(req.request.app_version, 32);
    host->expire_offer(now);
    if (!cleaned) {
      refusal = OfferError::invalid("name");
    } else if (!platform) {
      refusal = OfferError::invalid("platform");
    } else if (!version) {
      refusal = OfferError::invalid("appVersion");
    } else if (!host->offer) {
      refusal = OfferError{OfferError::Kind::NoOffer, {}};
    } else if (host->offer->pending) {
      refusal = OfferError{OfferError::Kind::Claimed, {}};
    } else if (host->offer->sequence != req.sequence) {
      // A newer offer replaced the one this handshake was keyed by.
      refusal = OfferError{OfferError::Kind::NoOffer, {}};
    } else {
      *platform = util::ascii_lower(*platform);
      PendingPairing p;
      p.request_id = util::new_uuid();
      p.name = *cleaned;
      p.platform = *platform;
      p.app_version = *version;
      p.via = req.via;
      p.expires_at = now + RemoteHost::kRequestSeconds;
      p.client_fingerprint = remote_link::identity::fingerprint(req.key);
      p.public_key = req.key;
      // A device that sent no list gets its platform's defaults, so p.platform must be set, in
      // lower case, before this line.
      RemoteScopeSet suggested =
          req.request.requested.value_or(remote_link::pairing::default_scopes(p.platform));
      // Keeps these four scopes only, whatever the device asked for. The result is a suggestion on
      // the pending request; the scopes reported to the device on approval come from the decision.
      RemoteScopeSet trimmed;
      for (auto s : {RemoteScope::observe, RemoteScope::drive, RemoteScope::review,
                     RemoteScope::workspace}) {
        if (suggested.contains(s)) trimmed.insert(s);
      }
      p.suggested = trimmed;
      p.confirm_fingerprint = req.via == PairVia::code;
      request_id = p.request_id;
      expires_at = p.expires_at;
      name = p.name;
      host->offer->pending = p;
      host->drop_decision();
      // The channel is made under the same lock that sets `pending`, so nobody holding the lock
      // can see the request without a way to decide it. The channel starts at nullopt, meaning
      // undecided.
      auto channel = util::make_watch<std::optional<Decision>>(host->executor, std::nullopt);
      decision = channel.receiver;
      host->decision.emplace(request_id, channel.sender);
    }
    // Published for refusals too, since expire_offer may have removed the offer above.
    host->publish_pairing_state();
  }
  if (refusal) {
    spdlog::info("remote: pairing request refused peer={} error={}", peer, refusal->display());
    // A missing or replaced offer is told to the device as expired; a claimed offer or a bad name,
    // platform or version as rejected.
    const bool expired =
        refusal->kind == OfferError::Kind::NoOffer || refusal->kind == OfferError::Kind::Expired;
    auto answering =
        send_pair_result(conn, &req.transport, peer,
                         expired ? R"({"status":"expired"})" : R"({"status":"rejected"})");
    co_await std::move(answering);
    co_return;
  }
  spdlog::info("remote: pairing request waiting for approval peer={} name={}", peer, name);
  // The device is read beside the wait, so that Beast answers its Pings and only a data message,
  // a Close or a broken socket counts as the device speaking or leaving. The read is never
  // cancelled (that would spoil the WebSocket for the answer): closing the socket ends it.
  auto spoke = util::make_watch<bool>(host->executor, false);
  auto waiting = wait_and_answer(host, conn, &req.transport, peer, std::move(*decision), request_id,
                                 expires_at, spoke.receiver);
  auto watching = watch_device(conn->ws, std::move(spoke.sender));
  // Both tasks must finish. Closing after the answer ends the read, and a read that ends first
  // wakes wait_and_answer through `spoke`. The transport they use lives in this frame's `req`,
  // which therefore outlasts them.
  co_await (std::move(waiting) && std::move(watching));
}

using link_socket::close_locked;
using link_socket::Echo;
using link_socket::send_locked;
using SessionLink = link_socket::LinkState;
using CloseReason = remote_link::CloseReason;

// Waits for the session's close signal. A value of false means the device was revoked, so it is
// sent the revoked control message before the close; true closes without it, as when a newer
// session pushes out an old one. A channel that closes without a value also ends the session, and
// the reason is Kicked in each case.
asio::awaitable<CloseReason> close_wait(std::shared_ptr<SessionLink> link,
                                        util::WatchReceiver<std::optional<bool>> signal) {
  const bool fired = co_await signal.changed();
  if (fired && signal.borrow() && !*signal.borrow()) {
    auto sending =
        send_locked(link, remote_link::link::encode_control(remote_link::ControlKind::revoked));
    co_await std::move(sending);
  }
  auto closing = close_locked(link);
  co_await std::move(closing);
  co_return CloseReason{CloseReason::Kind::Kicked, {}};
}

// Runs the RPC server for one session and reports its end through `done`. Exceptions derived from
// std::exception are caught here, so that run_session, which waits for that signal, is not left
// waiting after a server failure.
asio::awaitable<void> serve_rpc(rpc::RpcServicePtr service, rpc::WireSender outgoing,
                                rpc::TextReceiver incoming,
                                util::WatchSender<std::optional<bool>> done,
                                std::shared_ptr<rpc::MemoryAccount> account) {
  try {
    auto serving = rpc::server::serve_connection(std::move(service), std::move(outgoing),
                                                 std::move(incoming), std::move(account));
    co_await std::move(serving);
  } catch (const std::exception& e) {
    spdlog::warn("remote: session rpc server failed error={}", e.what());
  }
  done.send(true);
}

AuditEntry session_entry(AuditEvent event, const std::string& device, const Endpoint& peer) {
  AuditEntry e;
  e.at = unix_now();
  e.deviceId = device;
  e.outcome = AuditOutcome::ok;
  e.event = event;
  e.address = peer.address().to_string();
  return e;
}

// The quota of `device`'s open streams, shared by all its sessions. Under the state lock.
std::shared_ptr<rpc::StreamQuota> streams_of_device(RemoteHost& host, const std::string& device) {
  // The map holds weak pointers, so a quota lives as long as some session holds it, and dead
  // entries are swept here to keep the map from growing. A second session of the same device finds
  // the first one's quota through lock() and shares it; after the last has ended, the next starts
  // a new one.
  std::erase_if(host.device_streams, [](const auto& entry) { return entry.second.expired(); });
  auto& entry = host.device_streams[device];
  auto quota = entry.lock();
  if (!quota) {
    quota = std::make_shared<rpc::StreamQuota>();
    entry = quota;
  }
  return quota;
}

// Runs a resumed device's session from admission to cleanup. It takes a session slot, checks the
// device again, records the session under the state lock, and then connects the socket to a scoped
// RPC server through two queues. At the end the order matters: close the socket, close the
// server's input, wait for the server, and only then remove the session and write the disconnected
// entry.
asio::awaitable<void> run_session(RemoteHostPtr host, std::shared_ptr<Conn> conn, Resumed resumed,
                                  Slot slot) {
  const std::string peer = endpoint_text(conn->peer);
  const std::string device = resumed.device.id;
  // Room is asked for before any session state is touched, so a refused connection leaves no
  // session record and no connected entry.
  if (auto promoted = host->slots->promote(slot); !promoted) {
    spdlog::warn("remote: refusing a session peer={} device={} full={}", peer, device,
                 slot_error_text(promoted.error()));
    {
      auto awaiting = close_quietly(conn->ws);
      co_await std::move(awaiting);
    }
    co_return;
  }
  std::uint64_t session_id = 0;
  std::shared_ptr<std::atomic<std::uint8_t>> cell;
  std::shared_ptr<rpc::StreamQuota> streams;
  std::optional<util::WatchReceiver<std::optional<bool>>> close_rx;
  {
    auto locking = host->state_lock.lock();
    auto guard = co_await std::move(locking);
    // The lock was free since the handshake matched the device, so the device may have been
    // removed, revoked or given another key, or the host's generation may have moved on. Any of
    // these ends the connection.
    const PairedDevice* current = store::find_by_id(host->devices, device);
    if (host->generation != conn->generation || !current || current->revoked ||
        current->public_key != resumed.device.public_key) {
      // Released early, so that closing towards a slow peer does not hold up everything else that
      // needs the state lock.
      guard.unlock();
      spdlog::info(
          "remote: device revoked or listener stopped during the handshake peer={} device={}", peer,
          device);
      {
        auto awaiting = close_quietly(conn->ws);
        co_await std::move(awaiting);
      }
      co_return;
    }
    // Copied now, because `current` points into host->devices and must not be relied on after the
    // await further down.
    const RemoteScopeSet scopes = current->scopes;
    std::vector<std::uint64_t> own;
    for (const auto& [id, s] : host->sessions) {
      if (s.device_id == device) own.push_back(id);
    }
    for (std::size_t i = 0; own.size() >= RemoteHost::kSessionsPerDevice && i + 3 < own.size();
         ++i) {
      auto& s = host->sessions.at(own[i]);
      // The scope bits are cleared before the close signal. The old session's ScopedRpc was given
      // this same cell, so the change reaches it without waiting for the socket to close.
      s.scopes->store(0, std::memory_order_release);
      if (s.close) s.close->send(true);
      host->sessions.erase(own[i]);
      spdlog::info("remote: closing the device's oldest session device={} conn={}", device, own[i]);
    }
    streams = streams_of_device(*host, device);
    session_id = host->session_counter.fetch_add(1);
    cell = std::make_shared<std::atomic<std::uint8_t>>(scopes.bits());
    auto signal = util::make_watch<std::optional<bool>>(host->executor, std::nullopt);
    close_rx = signal.receiver;
    auto touching = host->touch_last_seen(device, unix_now());
    auto touched = co_await std::move(touching);
    if (!touched)
      spdlog::warn("remote: recording last seen failed error={}", touched.error().display());
    host->sessions.emplace(session_id, SessionRecord{device, signal.sender, cell});
    host->audit->append(session_entry(AuditEvent::connected, device, conn->peer));
    host->publish_presence();
  }
  spdlog::info("remote: device connected peer={} device={} name={}", peer, device,
               resumed.device.name);

  auto executor = host->executor;
  // What the session holds on its way in and out is charged to an account on the engine's
  // budget, beside the local connections'.
  std::shared_ptr<rpc::MemoryAccount> account;
  // Without a memory budget on the host the account stays null and is passed on as such.
  if (host->memory) account = rpc::MemoryAccount::open(host->memory, executor);
  auto [in_tx, in_rx] = rpc::make_queue<std::string>(executor, kSessionQueue, account);
  auto [out_tx, out_rx] =
      rpc::make_queue<rpc::WireText>(executor, kSessionQueue, account, rpc::Flow::Out);
  auto scoped =
      rpc::bound_streams(std::make_shared<ScopedRpc>(host->device_id, device, host->service,
                                                     host->names_program, cell, host->audit),
                         std::move(streams));
  auto served = util::make_watch<std::optional<bool>>(executor, std::nullopt);
  // Spawned as a task of its own and not as a branch of the race below, so the end of the race
  // does not cancel it. The `served` channel is how this coroutine learns that it has finished.
  host->tasks.spawn(serve_rpc(scoped, std::move(out_tx), std::move(in_rx), served.sender, account),
                    "remote session rpc");

  auto link = std::make_shared<SessionLink>(conn->ws, std::move(resumed.transport), executor);
  // The message received during the handshake goes through the same decoding as later ones, and
  // before the read loop starts, which keeps the order. If it already ends the session, the loops
  // are never started.
  auto first = link_socket::decode_envelope(link, std::move(resumed.first), &in_tx, Echo::answer);
  std::optional<CloseReason> ended = co_await std::move(first);
  if (!ended) {
    auto reading = link_socket::read_loop(link, in_tx, Echo::answer, account);
    auto writing = link_socket::write_loop(link, std::move(out_rx), account);
    auto closing = close_wait(link, *close_rx);
    auto idling = link_socket::idle_wait(link, kIdleLimit);
    // The first branch to finish ends the session and cancels the other three: reading, writing,
    // the close signal or the idle limit. All four return a CloseReason, so the visit below takes
    // whichever it was.
    auto raced = co_await (std::move(reading) || std::move(writing) || std::move(closing) ||
                           std::move(idling));
    ended = std::visit([](auto& r) -> CloseReason { return r; }, raced);
  } else {
    // No write loop has taken the receiver in this case, so it is released here and the server's
    // output queue is not left with a reader that never reads.
    out_rx.reset();
  }
  {
    auto awaiting = close_quietly(conn->ws);
    co_await std::move(awaiting);
  }
  // Must come before the wait below: while this sender is held, the server's incoming queue stays
  // open and `served` may never fire.
  in_tx.reset();
  // The RPC server ends once it finds its incoming queue closed.
  auto done_rx = served.receiver;
  // The value is looked at first, because the server may already have finished.
  if (!done_rx.borrow()) co_await done_rx.changed();
  {
    auto locking = host->state_lock.lock();
    auto guard = co_await std::move(locking);
    // Does nothing if a newer session of the device has already removed this one.
    host->sessions.erase(session_id);
    auto touching = host->touch_last_seen(device, unix_now());
    auto touched = co_await std::move(touching);
    if (!touched)
      spdlog::warn("remote: recording last seen failed error={}", touched.error().display());
    host->publish_presence();
    host->audit->append(session_entry(AuditEvent::disconnected, device, conn->peer));
    spdlog::info("remote: device disconnected peer={} device={} end={}", peer, device,
                 ended->display());
  }
}

}  // namespace

// Entry point for one accepted socket; returns when the connection is over. The generation is read
// before the handshake starts, so that a change of it during the handshake is noticed in
// run_session. `slot` is a parameter and so stays held through a failed handshake or a pairing;
// only a session takes it over.
asio::awaitable<void> run_connection(RemoteHostPtr host, asio::ip::tcp::socket socket,
                                     asio::ip::tcp::endpoint peer, Slot slot) {
  auto conn = std::make_shared<Conn>();
  conn->peer = peer;
  {
    auto locking = host->state_lock.lock();
    auto guard = co_await std::move(locking);
    conn->generation = host->generation;
  }
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeDeadline;
  beast::tcp_stream stream(std::move(socket));
  auto running = handshake_by_deadline(host, conn, &stream, deadline);
  auto outcome = co_await std::move(running);
  if (!outcome) {
    {
      auto awaiting = handshake_failed(host, conn, outcome.error());
      co_await std::move(awaiting);
    }
    co_return;
  }
  // The stream still carries the handshake's deadline, which would otherwise cut off a pairing
  // that waits for approval or a running session.
  beast::get_lowest_layer(*conn->ws).expires_never();
  if (auto* pair = std::get_if<PairRequested>(&*outcome)) {
    {
      auto awaiting = pairing_exchange(host, conn, std::move(*pair));
      co_await std::move(awaiting);
    }
    co_return;
  }
  {
    auto awaiting =
        run_session(host, conn, std::move(std::get<Resumed>(*outcome)), std::move(slot));
    co_await std::move(awaiting);
  }
}

}  // namespace rovedizi::link_host
