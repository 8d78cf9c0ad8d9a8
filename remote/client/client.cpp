/*
 * Opens the dialling side of a link over a WebSocket, either to resume or to pair. Both ways first
 * send a text prelude that names the mode, then binary handshake messages, and end with a socket
 * and its transport held together. dial gives that pair to a link task, which two queues join to
 * an RpcClient and a watched notice joins to the caller. pair_at keeps the pair to itself for one
 * request and one answer, then closes the socket. Expected failures travel as std::expected
 * values, and time limits are timers raced against the work.
 */
#include "remote/client/client.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "remote/link/noise.h"
#include "remote/link_host/link_socket.h"
#include "rpc/bounded_queue.h"
#include "rpc/cloexec_socket.h"
#include "util/task_tracker.h"

namespace rovedizi::remote_client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::experimental::awaitable_operators::operator||;
using asio::ip::tcp;
using link_socket::kTuple;
using link_socket::Ws;
using remote_link::noise::LinkTransport;

namespace {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port", "[v6]:port" or a bare host (the ws default port 80).
HostPort split_address(const std::string& address) {
  // "[::1]:9000" has its bracket at index 4, so the host is "::1" and the port "9000"; "[::1]"
  // alone gets port 80. With no closing bracket the text falls through to the colon rules below.
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close != std::string::npos) {
      std::string host = address.substr(1, close - 1);
      if (close + 1 < address.size() && address[close + 1] == ':')
        return {host, address.substr(close + 2)};
      return {host, "80"};
    }
  }
  const auto colon = address.rfind(':');
  // More than one colon without brackets is taken as a bare IPv6 address, since the last group
  // can't be told from a port: "fe80::1" stays whole with port 80, while "box:9000" splits in two.
  if (colon == std::string::npos || address.find(':') != colon) return {address, "80"};
  return {address.substr(0, colon), address.substr(colon + 1)};
}

// Resolves and connects (each address on a close-on-exec socket of its own), then upgrades on
// /link. Every failure is the WebSocket case.
asio::awaitable<std::expected<std::shared_ptr<Ws>, LinkError>> open_socket(std::string address) {
  // No time limit is set in here: the callers race the whole exchange against a timer.
  const HostPort hp = split_address(address);
  auto connecting = rpc::connect_cloexec(hp.host, hp.port);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    std::string words;
    if (connected.error() == asio::error::host_not_found)
      words = "could not resolve to any address";
    co_return std::unexpected(LinkError::websocket(connected.error(), std::move(words)));
  }
  // The prelude and the first handshake message go out back to back: the second must not
  // wait for the first one's acknowledgement.
  boost::system::error_code ignored;
  // An error here is dropped on purpose: without the option the link still works, only with
  // possible delay.
  connected->set_option(asio::ip::tcp::no_delay(true), ignored);
  auto ws = std::make_shared<Ws>(beast::tcp_stream(std::move(*connected)));
  // Beast fails the read of a longer message, which bounds what a peer can make this side buffer.
  ws->read_message_max(remote_link::kMaxWireMessage);
  // Each message then leaves as one WebSocket frame instead of being split by Beast.
  ws->auto_fragment(false);
  // The address goes in whole, with port and any brackets, because it becomes the Host header;
  // only the connect needed it split.
  auto [handshake_ec] = co_await ws->async_handshake(address, "/link", kTuple);
  if (handshake_ec) co_return std::unexpected(LinkError::websocket(handshake_ec));
  co_return ws;
}

// Both arguments are taken by value so that the coroutine frame owns them until the write ends:
// asio::buffer only points into the text.
asio::awaitable<std::expected<void, LinkError>> send_text(std::shared_ptr<Ws> ws,
                                                          std::string text) {
  ws->text(true);
  auto [ec, n] = co_await ws->async_write(asio::buffer(text), kTuple);
  if (ec) co_return std::unexpected(LinkError::websocket(ec));
  co_return std::expected<void, LinkError>{};
}

// Bounds `operation` by `limit`: Timeout when the limit passes first.
template <class T>
asio::awaitable<std::expected<T, LinkError>> within(
    asio::awaitable<std::expected<T, LinkError>> operation,
    std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first to finish cancels the other, and index 1 is the timer. An error returned by the
  // operation is a normal completion, so it ends the race at once instead of waiting out the
  // limit.
  auto raced = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::unexpected(LinkError::of(LinkError::Kind::Timeout));
  co_return std::move(std::get<0>(raced));
}

// What a finished handshake yields. The transport belongs to this one socket's session, so the two
// travel together.
struct Opened {
  std::shared_ptr<Ws> ws;
  LinkTransport transport;
};

asio::awaitable<std::expected<Opened, LinkError>> resume(std::string address,
                                                         remote_link::RemoteIdentity identity,
                                                         Key32 host_key) {
  // The IK pattern needs the host's static key before the first message, so only the holder of the
  // matching private key can answer it.
  auto state = remote_link::noise::resume_initiator(identity.private_key, host_key);
  auto opening = open_socket(address);
  auto ws = co_await std::move(opening);
  if (!ws) co_return std::unexpected(ws.error());
  remote_link::Prelude prelude;
  prelude.mode = remote_link::LinkMode::resume;
  auto sending = send_text(*ws, remote_link::frame::write_prelude(prelude));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  // The state must be used in this order: write the first message, read the second, then turn into
  // a transport. An early return drops the sole reference to the socket, which closes it.
  auto m1 = remote_link::noise::write_handshake(state);
  if (!m1) co_return std::unexpected(m1.error());
  auto sending1 = link_socket::send_binary(*ws, std::move(*m1));
  auto sent1 = co_await std::move(sending1);
  if (!sent1) co_return std::unexpected(sent1.error());
  auto reading = link_socket::next_binary(*ws);
  auto m2 = co_await std::move(reading);
  if (!m2) co_return std::unexpected(m2.error());
  if (auto r = remote_link::noise::read_handshake(state, *m2); !r)
    co_return std::unexpected(r.error());
  auto transport = remote_link::noise::into_transport(state);
  if (!transport) co_return std::unexpected(transport.error());
  co_return Opened{*ws, std::move(*transport)};
}

using link_socket::Echo;
using link_socket::send_locked;
using ClientLink = link_socket::LinkState;

// The first echo goes out at once, then one every kEchoPeriod.
asio::awaitable<CloseReason> echo_loop(std::shared_ptr<ClientLink> link) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    // Beast allows one write at a time on a stream and the write loop uses the same one, so the
    // echo goes through send_locked.
    auto sending =
        send_locked(link, remote_link::link::encode_control(remote_link::ControlKind::echo));
    auto ended = co_await std::move(sending);
    if (ended) co_return *ended;
    // Steps from the last due time, not from now, so send time adds no drift: echoes fall due at
    // 0, 10 and 20 s. If the first send took 12 s, the second is already due and goes at once.
    due += kEchoPeriod;
  }
}

// Closes the notice whether the task ends or is cancelled, so no reader waits for ever.
struct NoticeGuard {
  util::WatchSender<std::optional<CloseReason>> notice;
  ~NoticeGuard() { notice.close(); }
};

asio::awaitable<void> run_client_link(std::shared_ptr<Ws> ws, LinkTransport transport,
                                      rpc::WireReceiver outgoing, rpc::TextSender incoming,
                                      util::WatchSender<std::optional<CloseReason>> notice) {
  // Made before the other locals, so it is destroyed after them. On the normal path the reason is
  // sent first and the close follows; if an exception unwinds the task earlier, the notice closes
  // with no reason sent.
  NoticeGuard guard{notice};
  auto executor = co_await asio::this_coro::executor;
  auto link = std::make_shared<ClientLink>(ws, std::move(transport), executor);
  CloseReason ended;
  {
    // The incoming sender is passed without a move because it is still needed below, where
    // resetting it tells the RPC client that the link is over.
    auto reading = link_socket::read_loop(link, incoming, Echo::ignore);
    auto writing = link_socket::write_loop(link, std::move(outgoing));
    auto echoing = echo_loop(link);
    auto idling = link_socket::idle_wait(link, kClientIdleLimit);
    // The first loop to end decides the reason, and the operator cancels the other three and waits
    // for them. No loop is still using the socket when the close below starts.
    auto raced = co_await (std::move(reading) || std::move(writing) || std::move(echoing) ||
                           std::move(idling));
    // The variant has one alternative per loop, and the visit folds whichever is set into one
    // CloseReason.
    ended = std::visit([](auto& r) -> CloseReason { return r; }, raced);
  }
  {
    auto closing = link_socket::close_locked(link);
    co_await std::move(closing);
  }
  // The RPC client sees its connection end once its incoming queue closes.
  incoming.reset();
  // Sent last, so whoever sees the reason finds the close attempt finished and this task's
  // incoming sender released.
  notice.send(std::move(ended));
}

// Three messages instead of resume's two: write, read, write. In XXpsk3 the shared key is mixed in
// at the end of the third, so a wrong one shows only when the host reads that message, after this
// side has finished its part.
asio::awaitable<std::expected<Opened, PairFailure>> pair_handshake(PairAttempt attempt) {
  auto state = remote_link::noise::pairing_initiator(attempt.device_private, attempt.psk,
                                                     attempt.expected_host);
  // The request has not gone out at any point in this coroutine, so each failure carries waiting
  // as false.
  auto fail = [](LinkError e) { return std::unexpected(PairFailure{std::move(e), false}); };
  auto opening = open_socket(attempt.address);
  auto ws = co_await std::move(opening);
  if (!ws) co_return fail(ws.error());
  remote_link::Prelude prelude;
  prelude.mode = remote_link::LinkMode::pair;
  prelude.via = attempt.via;
  auto sending = send_text(*ws, remote_link::frame::write_prelude(prelude));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail(sent.error());
  auto m1 = remote_link::noise::write_handshake(state);
  if (!m1) co_return fail(m1.error());
  auto sending1 = link_socket::send_binary(*ws, std::move(*m1));
  auto sent1 = co_await std::move(sending1);
  if (!sent1) co_return fail(sent1.error());
  auto reading = link_socket::next_binary(*ws);
  auto m2 = co_await std::move(reading);
  if (!m2) co_return fail(m2.error());
  if (auto r = remote_link::noise::read_handshake(state, *m2); !r) co_return fail(r.error());
  auto m3 = remote_link::noise::write_handshake(state);
  if (!m3) co_return fail(m3.error());
  auto sending3 = link_socket::send_binary(*ws, std::move(*m3));
  auto sent3 = co_await std::move(sending3);
  if (!sent3) co_return fail(sent3.error());
  auto transport = remote_link::noise::into_transport(state);
  if (!transport) co_return fail(transport.error());
  co_return Opened{*ws, std::move(*transport)};
}

}  // namespace

// Judges by kind alone. Failures from open_socket and send_text are WebSocket and an expired dial
// is Timeout, so those return true; a kind outside these three returns false.
bool unreachable(const LinkError& error) {
  return error.kind == LinkError::Kind::Io || error.kind == LinkError::Kind::WebSocket ||
         error.kind == LinkError::Kind::Timeout;
}

asio::awaitable<std::expected<RemoteLink, LinkError>> dial(std::string address,
                                                           remote_link::RemoteIdentity identity,
                                                           Key32 host_key) {
  // One limit spans connect, upgrade and handshake together, not each step.
  auto resuming = within(resume(address, identity, host_key), kDialTimeout);
  auto opened = co_await std::move(resuming);
  if (!opened) co_return std::unexpected(opened.error());
  auto executor = co_await asio::this_coro::executor;
  // The queues cross: the RpcClient sends into the first and the link task drains it to the
  // socket, while the second carries received text back.
  auto [out_tx, out_rx] = rpc::make_queue<rpc::WireText>(executor, kLinkQueue);
  auto [in_tx, in_rx] = rpc::make_queue<std::string>(executor, kLinkQueue);
  auto notice = util::make_watch<std::optional<CloseReason>>(executor, std::nullopt);
  auto tasks = std::make_shared<util::TaskTracker>(executor);
  // From here on a broken link is reported through the notice, no longer through this function's
  // result.
  tasks->spawn(run_client_link(opened->ws, std::move(opened->transport), std::move(out_rx),
                               std::move(in_tx), notice.sender),
               "remote client link");
  RemoteLink link{rpc::client::RpcClient::spawn(executor, std::move(out_tx), std::move(in_rx)),
                  notice.receiver, std::move(tasks)};
  co_return link;
}

asio::awaitable<std::expected<PairAnswer, PairFailure>> pair_at(
    PairAttempt attempt, std::function<void(const Key32& host_key)> on_waiting) {
  // Copied before attempt is moved into the handshake, since the request is sent only afterwards.
  const std::string request = attempt.request;
  auto shaking = pair_handshake(std::move(attempt));
  asio::steady_timer limit(co_await asio::this_coro::executor, kDialTimeout);
  // Raced by hand because within handles LinkError only, and this handshake fails with
  // PairFailure.
  auto raced = co_await (std::move(shaking) || limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1)
    co_return std::unexpected(PairFailure{LinkError::of(LinkError::Kind::Timeout), false});
  auto opened = std::move(std::get<0>(raced));
  if (!opened) co_return std::unexpected(opened.error());
  auto ws = opened->ws;
  auto sending = link_socket::send_message(ws, &opened->transport, request);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(PairFailure{sent.error(), false});
  const Key32 host_key = opened->transport.remote_static;
  // Runs inline, after the request is sent and before the approval timer is made, so time spent in
  // the callback does not count against kApprovalWait. An empty function is skipped.
  if (on_waiting) on_waiting(host_key);
  auto receiving = link_socket::receive_message(ws, &opened->transport);
  asio::steady_timer approval(co_await asio::this_coro::executor, kApprovalWait);
  auto answered = co_await (std::move(receiving) || approval.async_wait(asio::use_awaitable));
  // Starts as Timeout and is replaced only if the read wins. After 130 s without an answer the
  // caller gets Timeout with waiting true, whereas a handshake that ran out of time gives Timeout
  // with waiting false.
  std::expected<std::string, LinkError> result =
      std::unexpected(LinkError::of(LinkError::Kind::Timeout));
  if (answered.index() == 0) result = std::move(std::get<0>(answered));
  {
    // Reached on an answer, a read error and a timeout alike, so the socket is closed before the
    // result is judged.
    auto closing = link_socket::close_quietly(ws);
    co_await std::move(closing);
  }
  if (!result) co_return std::unexpected(PairFailure{result.error(), true});
  co_return PairAnswer{std::move(*result), host_key};
}

}  // namespace rovedizi::remote_client
