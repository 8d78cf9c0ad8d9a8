/*
 * Keeps a host session open against the room and dials again when one ends. run_host_session
 * repeats three steps: get a token, race run_session against until_signed_out, then pause until
 * the back-off runs out or a signal cuts it short. Within a session the socket driver feeds
 * messages to Session, which sorts them by kind and sender; rpc payloads go into a queue per
 * client connection, while replies, acknowledgements and echoes share one outbound queue. The
 * back-off and the signal receivers carry over between sessions, the connection map does not.
 */
#include "sync/device_room/host.h"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_map>

#include "rpc/bounded_queue.h"
#include "rpc/caller_warnings.h"
#include "rpc/server.h"
#include "sync/device_room/frames.h"
#include "sync/socket/dial.h"
#include "sync/socket/driver.h"
#include "sync/wake/wake.h"
#include "util/utf8.h"

namespace rovedizi::device_room {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace {

// Also the value the back-off returns to when a session ends without a failure or a signal cuts a
// pause short.
constexpr nanoseconds kBackoffStart = std::chrono::milliseconds(250);
// A failure after at least this long restarts the back-off instead of doubling it.
constexpr std::chrono::seconds kStableSession{30};

using FrameSender = rpc::QueueSender<std::string>;

// One virtual connection's reply pump: each server frame goes back to its client connection.
asio::awaitable<void> send_rpc(std::string conn, rpc::WireReceiver outbound, FrameSender out) {
  // The arguments are held by value because this runs as a separate task and can outlast the
  // Session that spawned it. It ends when the connection has no more frames or the session's queue
  // refuses one.
  for (;;) {
    auto next = co_await outbound.receive();
    if (!next) co_return;
    DeviceFrameHeader header =
        DeviceFrameHeader::make(std::string(kRpcKind), std::string(kRpcKind));
    header.to = conn;
    auto frame = encode_frame(header, next->str());
    if (!frame) {
      // A reply that cannot be encoded is dropped, and the pump carries on with the next.
      spdlog::error("device-room: frame encode failed error={}", frame.error().display());
      continue;
    }
    const bool sent = co_await out.send(std::move(*frame));
    if (!sent) co_return;
  }
}

// Holds one session's routing state. It keeps a reference to the settings, which have to outlive
// it; run_host_session holds them in its own coroutine frame.
class Session {
 public:
  Session(asio::any_io_executor executor, const HostSettings& settings, FrameSender out)
      : executor_(std::move(executor)), settings_(settings), out_(std::move(out)) {}

  // Reads frames until the incoming queue closes.
  asio::awaitable<void> frame_loop(rpc::QueueReceiver<std::string> incoming) {
    for (;;) {
      auto message = co_await incoming.receive();
      if (!message) co_return;
      auto frame = decode_frame(*message);
      if (!frame) {
        malformed_.warn("device-room: malformed frame — skipping error=" +
                        to_string(frame.error()));
        continue;
      }
      // Finished before the next message is read, so frames are handled in arrival order and a
      // slow nudge admission holds back those behind it.
      auto handling = dispatch(std::move(*frame));
      co_await std::move(handling);
    }
  }

 private:
  // Chooses by kind and by whether `from` is set. A frame that matches no branch is dropped
  // without a log line or a reply, such as an rpc frame with no `from`, which has no client to
  // answer, or a nudge that has one. `frame` is taken by value, so `h` stays valid across the
  // co_awaits.
  asio::awaitable<void> dispatch(DeviceFrame frame) {
    const auto& h = frame.header;
    if (h.k == kRelayKind) {
      if (!h.from && !h.to) co_return;
      const std::string conn = h.from ? *h.from : *h.to;
      auto code = read_relay_error(frame.payload);
      spdlog::debug("device-room: client conn torn down conn={} code={}", conn,
                    code ? *code : std::string());
      // A later rpc frame with the same id then opens a fresh connection. Erasing an unknown id
      // does nothing, and an unreadable code affects just the log line.
      connections_.erase(conn);
    } else if (h.k == kNudgeKind && !h.from) {
      auto nudge = read_nudge(frame.payload);
      if (!nudge) {
        malformed_nudges_.warn("device-room: malformed nudge — ignoring");
        co_return;
      }
      auto admitting = settings_.nudge(nudge->chat_id);
      const bool admitted = co_await std::move(admitting);
      // A refused nudge gets no reply, and neither does an admitted one without a token.
      if (!admitted || !nudge->token) co_return;
      // The chat id travels in `s`, and the payload goes back byte for byte, so the token returns
      // as it was sent.
      auto ack = encode_frame(DeviceFrameHeader::make(nudge->chat_id, std::string(kNudgeAckKind)),
                              frame.payload);
      if (ack) co_await out_.send(std::move(*ack));
    } else if (h.k == kRpcKind && h.from) {
      // A client's first rpc frame opens its connection. `it` stays valid while send is suspended,
      // because no other dispatch runs meanwhile to change the map.
      auto it = connections_.find(*h.from);
      if (it == connections_.end()) it = open(*h.from);
      const bool delivered = co_await it->second.send(util::utf8_lossy(frame.payload));
      if (!delivered) spdlog::warn("device-room: virtual conn dispatch loop gone");
    } else if (h.k == kEchoKind && h.from) {
      DeviceFrameHeader reply =
          DeviceFrameHeader::make(std::string(kEchoKind), std::string(kEchoKind));
      reply.to = *h.from;
      auto echo = encode_frame(reply, frame.payload);
      if (!echo) {
        spdlog::error("device-room: echo encode failed error={}", echo.error().display());
        co_return;
      }
      co_await out_.send(std::move(*echo));
    }
  }

  // Builds a virtual connection from two queues: text from the room goes through in_send to the
  // server, and the server's frames go through wire_send to a reply pump that addresses them to
  // `conn`. Both ends run as tasks on settings_.tasks, which must be set, and the frame loop does
  // not wait for them. Called when `conn` has no entry; the returned iterator points at the new
  // one.
  std::unordered_map<std::string, rpc::TextSender>::iterator open(const std::string& conn) {
    auto [in_send, in_recv] = rpc::make_queue<std::string>(executor_, rpc::kTextQueueCapacity);
    auto [wire_send, wire_recv] =
        rpc::make_queue<rpc::WireText>(executor_, rpc::kTextQueueCapacity);
    settings_.tasks->spawn(
        rpc::server::serve_connection(settings_.service, std::move(wire_send), std::move(in_recv)),
        "device room virtual connection");
    settings_.tasks->spawn(send_rpc(conn, std::move(wire_recv), out_), "device room reply pump");
    return connections_.insert_or_assign(conn, std::move(in_send)).first;
  }

  asio::any_io_executor executor_;
  const HostSettings& settings_;
  FrameSender out_;
  // What the room's clients can send as often as they like.
  rpc::CallerWarnings malformed_{"device-room", "malformed frames"};
  rpc::CallerWarnings malformed_nudges_{"device-room", "malformed nudges"};
  // Keyed by client connection id. An entry lasts from the first rpc frame until a relay frame
  // names it or the session ends.
  std::unordered_map<std::string, rpc::TextSender> connections_;
};

// Why a host session did not start: the room could not be dialed, the dialer's error kept.
struct RoomUnreachable {
  sync::socket::DialError dial;
};

// For the log: "transport: device room unreachable: <the dialer's error>".
std::string to_string(const RoomUnreachable& error) {
  return "transport: device room unreachable: " + error.dial.display();
}

// One session on an open room: the driver and the frame loop until either ends.
asio::awaitable<std::expected<void, RoomUnreachable>> run_session(const HostSettings& settings,
                                                                  std::string url) {
  auto dialing = sync::socket::connect_with_timeout(std::move(url), settings.dial);
  auto dialed = co_await std::move(dialing);
  // The one error this returns. Once connected, the end of the driver or of the frame loop counts
  // as success, so the caller sees a dropped link as a normal end.
  if (!dialed) co_return std::unexpected(RoomUnreachable{std::move(dialed.error())});
  spdlog::info("device-room: host connected");
  auto executor = co_await asio::this_coro::executor;
  auto [out_send, out_recv] = rpc::make_queue<std::string>(executor, kHostQueueCapacity);
  auto [in_send, in_recv] = rpc::make_queue<std::string>(executor, 1);
  // Declared before `reading`, whose coroutine keeps a pointer to it.
  Session session(executor, settings, std::move(out_send));
  auto driving = sync::socket::run(std::move(*dialed), std::move(out_recv), std::move(in_send),
                                   sync::socket::encode_binary, sync::socket::decode_binary,
                                   settings.ping_interval, settings.lease);
  auto reading = session.frame_loop(std::move(in_recv));
  // The side that finishes first cancels the other, and the race waits for both to unwind, so
  // `session` is still there while they do.
  auto racing = std::move(driving) || std::move(reading);
  co_await std::move(racing);
  co_return std::expected<void, RoomUnreachable>{};
}

// Returns once an auth change finds the account signed out.
asio::awaitable<void> until_signed_out(AccessTokenSourcePtr tokens, AuthChanges changes) {
  // Waits first and asks afterwards, as the caller has just obtained a token. A new token, or an
  // error other than signed-out, leaves the session running.
  for (;;) {
    auto waiting = changes();
    co_await std::move(waiting);
    auto asking = tokens->access_token();
    auto token = co_await std::move(asking);
    if (!token && token.error().is_signed_out()) {
      spdlog::info("device-room: credentials removed; closing host session");
      co_return;
    }
  }
}

std::int64_t wall_ns() {
  return std::chrono::duration_cast<nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<void> sleep_backoff(nanoseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// Takes a pointer so that one receiver serves pause after pause, and drops the value, since the
// race needs just the fact that a signal came.
asio::awaitable<void> receive_one(wake::Receiver* receiver) {
  (void)co_await receiver->receive();
}

}  // namespace

// From 250 ms with a 5 s limit, repeated calls give 500 ms, 1 s, 2 s, 4 s and 5 s, and stay there.
nanoseconds doubled_backoff(nanoseconds backoff, nanoseconds max) {
  return std::min(backoff * 2, max);
}

std::chrono::milliseconds backoff_jitter(std::int64_t ns) {
  // The remainder of a negative reading would be negative and shorten the pause.
  if (ns < 0) return std::chrono::milliseconds(0);
  // Gives 0 to 1999 ms. A reading of 1'234'567'891 ns leaves 234'567'891 after the first modulo
  // and 1891 after the second, so 1891 ms.
  return std::chrono::milliseconds((ns % 1'000'000'000) % 2000);
}

asio::awaitable<void> run_host_session(HostSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  wake::Receiver resume = wake::subscribe_resume(executor);
  wake::Receiver network = wake::subscribe_network(executor);
  AuthChanges changes = settings.tokens->auth_changes();
  nanoseconds backoff = kBackoffStart;
  for (;;) {
    auto asking = settings.tokens->access_token();
    auto token = co_await std::move(asking);
    if (!token) {
      if (token.error().is_signed_out()) {
        // Asking again soon is of little use while signed out, so the pause goes straight to the
        // maximum; an auth change still ends it early.
        backoff = settings.max_backoff;
      } else {
        spdlog::warn("device-room: token unavailable; retrying error={}",
                     sync::edge::to_string(token.error()));
        backoff = doubled_backoff(backoff, settings.max_backoff);
      }
    } else {
      // Joined with "&" because room_url has already begun the query. The string holds the token,
      // which is why the log calls below print the error and not the URL.
      const std::string url =
          room_url(settings.edge_base, settings.device_id, "host", std::nullopt, *token) +
          "&nudgeAck=1";
      const auto t0 = Clock::now();
      auto session = run_session(settings, url);
      auto signing_out = until_signed_out(settings.tokens, changes);
      auto racing = std::move(session) || std::move(signing_out);
      auto ended = co_await std::move(racing);
      // Index 0 is run_session, so this is true when the dial failed. A sign-out is index 1 and
      // takes the normal path; if the account is still signed out, the next pass moves to the
      // maximum back-off.
      const bool failed = ended.index() == 0 && !std::get<0>(ended);
      if (!failed) {
        spdlog::info("device-room: host session ended; reconnecting");
        backoff = kBackoffStart;
      } else {
        spdlog::warn("device-room: host session failed error={}",
                     to_string(std::get<0>(ended).error()));
        const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0);
        // Doubled before the pause, so the first quick failure waits 500 ms plus jitter, not 250
        // ms.
        backoff = lasted >= kStableSession ? kBackoffStart
                                           : doubled_backoff(backoff, settings.max_backoff);
      }
    }
    // Discards network signals left over from before the pause, so that just a newer one can cut
    // it short.
    network.drain();
    const nanoseconds pause = backoff + backoff_jitter(wall_ns());
    auto sleeping = sleep_backoff(pause);
    auto woken = receive_one(&resume);
    auto path = receive_one(&network);
    auto auth = changes();
    auto racing = std::move(sleeping) || std::move(woken) || std::move(path) || std::move(auth);
    auto first = co_await std::move(racing);
    // Index 0 is the timer. Another index means a signal came, so the back-off starts over for the
    // next attempt.
    if (first.index() != 0) backoff = kBackoffStart;
  }
}

}  // namespace rovedizi::device_room
