#include "sync/socket/driver.h"

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "sync/socket/stream_impl.h"
#include "util/as_tuple.h"
#include "util/async_mutex.h"
#include "util/task_failure.h"

namespace rovedizi::sync::socket {

namespace {

using namespace asio::experimental::awaitable_operators;
using util::kTuple;
using Clock = std::chrono::steady_clock;

constexpr const char* kWriteWarning = "socket write failed or stopped progressing; reconnecting";
constexpr const char* kReadWarning = "socket read failed or silent past lease; reconnecting";
constexpr const char* kConsumerWarning = "socket consumer closed or stalled; reconnecting";

// The shared state of one driver: what it was given, the send lock that the item writer and
// the keepalive take in turn, and the end: the first branch to end closes the connection and
// cancels the others.
struct Driver {
  Driver(asio::any_io_executor executor, DialedSocket d, Outgoing out, Incoming in, Encode e,
         Decode de, std::chrono::nanoseconds ping, std::chrono::nanoseconds l)
      : dialed(std::move(d)),
        outgoing(std::move(out)),
        incoming(std::move(in)),
        encode(std::move(e)),
        decode(std::move(de)),
        ping_interval(ping),
        lease(l),
        send_lock(executor),
        all_done(executor, Clock::time_point::max()) {}

  DialedSocket dialed;
  Outgoing outgoing;
  Incoming incoming;
  Encode encode;
  Decode decode;
  std::chrono::nanoseconds ping_interval;
  std::chrono::nanoseconds lease;
  util::AsyncMutex send_lock;
  asio::steady_timer all_done;
  std::array<asio::cancellation_signal, 4> signals;
  int running = 0;
  bool ended = false;

  void end(const char* warning) {
    if (ended) return;
    ended = true;
    if (warning != nullptr) spdlog::warn("{}", warning);
    dialed.stream->close();
    for (auto& signal : signals) signal.emit(asio::cancellation_type::terminal);
  }
};
using DriverPtr = std::shared_ptr<Driver>;

// Runs a step under the progress deadline: given up (the driver ended with the side's warning)
// only when the lease has passed since the later of the step's start and the last counted
// activity of that side. The watchdog re-arms itself when it fires early.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  Watchdog(const DriverPtr& driver, bool write_side)
      : timer_(driver->all_done.get_executor()),
        driver_(driver),
        progress_(driver->dialed.progress),
        write_side_(write_side),
        start_(Clock::now()),
        lease_(driver->lease) {}
  void arm() {
    timer_.expires_at(deadline());
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (self->deadline() > Clock::now()) {
        self->arm();
      } else if (auto driver = self->driver_.lock()) {
        driver->end(self->write_side_ ? kWriteWarning : kReadWarning);
      }
    });
  }
  void disarm() { timer_.cancel(); }

 private:
  Clock::time_point deadline() const {
    return std::max(progress_->last_activity(write_side_), start_) +
           std::chrono::duration_cast<Clock::duration>(lease_);
  }
  asio::steady_timer timer_;
  std::weak_ptr<Driver> driver_;
  ProgressPtr progress_;
  bool write_side_;
  Clock::time_point start_;
  std::chrono::nanoseconds lease_;
};

template <class Ws>
asio::awaitable<boost::system::error_code> send_message(Ws& ws, const WsMessage& message) {
  switch (message.kind) {
    case WsMessage::Kind::Text:
    case WsMessage::Kind::Binary: {
      ws.text(message.kind == WsMessage::Kind::Text);
      const std::string& payload = message.payload;
      if (payload.size() <= kFragmentThreshold) {
        auto [ec, n] = co_await ws.async_write(asio::buffer(payload), kTuple);
        co_return ec;
      }
      for (std::size_t at = 0; at < payload.size(); at += kFragmentSize) {
        const std::size_t size = std::min(kFragmentSize, payload.size() - at);
        const bool last = at + size == payload.size();
        auto [ec, n] =
            co_await ws.async_write_some(last, asio::buffer(payload.data() + at, size), kTuple);
        if (ec) co_return ec;
      }
      co_return boost::system::error_code{};
    }
    case WsMessage::Kind::Ping: {
      auto [ec] = co_await ws.async_ping(websocket::ping_data(message.payload), kTuple);
      co_return ec;
    }
    case WsMessage::Kind::Pong: {
      auto [ec] = co_await ws.async_pong(websocket::ping_data(message.payload), kTuple);
      co_return ec;
    }
    case WsMessage::Kind::Close: {
      auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
      co_return ec;
    }
  }
  co_return boost::system::error_code{};
}

// One send under the write-side deadline, with the write guard held across it.
template <class Ws>
asio::awaitable<bool> guarded_send(DriverPtr d, Ws* ws, WsMessage message) {
  const auto guard = begin_write(d->dialed.progress);
  auto watchdog = std::make_shared<Watchdog>(d, true);
  watchdog->arm();
  const auto ec = co_await send_message(*ws, message);
  watchdog->disarm();
  co_return !ec && !d->ended;
}

template <class Ws>
asio::awaitable<void> writer(DriverPtr d, Ws* ws) {
  for (;;) {
    auto item = co_await d->outgoing.receive();
    if (!item) {
      d->end(nullptr);
      co_return;
    }
    // A ping that fell due during the last send (the keepalive waits in line for the send lock)
    // goes out before the next item: the lock, free again, would otherwise go back to this
    // writer at once while items keep coming.
    while (d->send_lock.has_waiters()) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    auto lock = co_await d->send_lock.lock();
    WsMessage message = d->encode(std::move(*item));
    const bool sent = co_await guarded_send(d, ws, std::move(message));
    if (!sent) {
      d->end(kWriteWarning);
      co_return;
    }
  }
}

// The keepalive: "ping" one interval after the driver started, then one interval after each
// ping went out (a tick that found a send in progress waits for it, with no catch-up burst).
template <class Ws>
asio::awaitable<void> pinger(DriverPtr d, Ws* ws) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = Clock::now();
  for (;;) {
    timer.expires_at(due + std::chrono::duration_cast<Clock::duration>(d->ping_interval));
    co_await timer.async_wait(asio::use_awaitable);
    auto lock = co_await d->send_lock.lock();
    due = Clock::now();
    WsMessage ping{WsMessage::Kind::Text, "ping"};
    const bool sent = co_await guarded_send(d, ws, std::move(ping));
    if (!sent) {
      d->end(kWriteWarning);
      co_return;
    }
  }
}

// Reads one whole message a frame at a time. Before each read the WebSocket layer's message
// limit is moved to what the message has delivered so far plus the frame bound, never past the
// message bound: a frame header that announces more than the frame bound then exceeds it and
// the read fails as too big, as does a message past the message bound. A read delivers bytes
// of one frame only, so the bytes so far are the message's size when the next header is read.
template <class Ws>
asio::awaitable<boost::system::error_code> read_message(Ws* ws, beast::flat_buffer& buffer) {
  do {
    ws->read_message_max(std::min(kMaxIncomingMessage, buffer.size() + kMaxIncomingFrame));
    auto [ec, n] =
        co_await ws->async_read_some(buffer, std::numeric_limits<std::size_t>::max(), kTuple);
    if (ec) co_return ec;
  } while (!ws->is_message_done());
  co_return boost::system::error_code{};
}

template <class Ws>
asio::awaitable<void> reader(DriverPtr d, Ws* ws) {
  beast::flat_buffer buffer;
  asio::steady_timer handover(co_await asio::this_coro::executor);
  for (;;) {
    buffer.clear();
    auto watchdog = std::make_shared<Watchdog>(d, false);
    watchdog->arm();
    const auto ec = co_await read_message(ws, buffer);
    watchdog->disarm();
    if (d->ended) co_return;
    if (ec == websocket::error::closed) {
      d->end(nullptr);
      co_return;
    }
    if (ec) {
      d->end(kReadWarning);
      co_return;
    }
    WsMessage message{ws->got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                      beast::buffers_to_string(buffer.data())};
    auto value = d->decode(std::move(message));
    if (!value) continue;
    // Room in the queue: handed over at once, without arming the hand-over timer.
    if (d->incoming.try_send(*value)) continue;
    handover.expires_after(std::chrono::duration_cast<Clock::duration>(d->lease));
    // A hand-over in time cancels the timer, whose wait then completes with the error code
    // rather than an exception (one per message otherwise); a cancelled reader still throws.
    auto race = d->incoming.send(std::move(*value)) || handover.async_wait(kTuple);
    auto handed = co_await std::move(race);
    if (handed.index() == 1 && std::get<0>(std::get<1>(handed)) == asio::error::operation_aborted) {
      throw boost::system::system_error(asio::error::operation_aborted, "hand-over");
    }
    if (handed.index() != 0 || !std::get<0>(handed)) {
      d->end(kConsumerWarning);
      co_return;
    }
  }
}

asio::awaitable<void> consumer_watch(DriverPtr d) {
  // Waits until every receiver of the incoming queue is gone (no backlog is ever below 0).
  co_await d->incoming.wait_backlog_below(0, 0);
  d->end(nullptr);
}

// Starts a branch only after drive() has spawned them all: co_spawn would otherwise run it
// inline, and a branch that ends at once would cancel the others while they are being set up.
asio::awaitable<void> after_setup(asio::awaitable<void> branch) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_await std::move(branch);
}

template <class Ws>
asio::awaitable<void> drive(DriverPtr d, Ws* ws) {
  auto executor = co_await asio::this_coro::executor;
  auto spawn = [&](asio::awaitable<void> branch, std::size_t index) {
    ++d->running;
    asio::co_spawn(executor, after_setup(std::move(branch)),
                   asio::bind_cancellation_slot(
                       d->signals[index].slot(), [d](const std::exception_ptr& error) {
                         // A branch cancelled or failed: the end.
                         util::log_task_failure("sync socket branch", error,
                                                util::CancelLog::Silent);
                         d->end(nullptr);
                         if (--d->running == 0) d->all_done.cancel();
                       }));
  };
  spawn(writer(d, ws), 0);
  spawn(pinger(d, ws), 1);
  spawn(reader(d, ws), 2);
  spawn(consumer_watch(d), 3);
  while (d->running > 0) {
    co_await d->all_done.async_wait(kTuple);
    if (d->running > 0) {
      // This task itself was cancelled: end the socket and wait for the branches.
      d->end(nullptr);
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
}

}  // namespace

WsMessage encode_binary(std::string bytes) {
  return {WsMessage::Kind::Binary, std::move(bytes)};
}
std::optional<std::string> decode_binary(WsMessage message) {
  if (message.kind != WsMessage::Kind::Binary) return std::nullopt;
  return std::move(message.payload);
}
WsMessage encode_text(std::string text) {
  return {WsMessage::Kind::Text, std::move(text)};
}
std::optional<std::string> decode_text(WsMessage message) {
  if (message.kind != WsMessage::Kind::Text || message.payload == "pong") return std::nullopt;
  return std::move(message.payload);
}

asio::awaitable<void> run(DialedSocket dialed, Outgoing outgoing, Incoming incoming, Encode encode,
                          Decode decode, std::chrono::nanoseconds ping_interval,
                          std::chrono::nanoseconds lease) {
  auto executor = co_await asio::this_coro::executor;
  auto d = std::make_shared<Driver>(executor, std::move(dialed), std::move(outgoing),
                                    std::move(incoming), std::move(encode), std::move(decode),
                                    ping_interval, lease);
  WsStream& stream = *d->dialed.stream;
  co_await stream.visit([&](auto& ws) { return drive(d, &ws); });
  // Everything given goes now: the session sees its queues close.
  d->outgoing.reset();
  d->incoming.reset();
  d->dialed = DialedSocket();
}

LinkEnds make_link(asio::any_io_executor executor) {
  auto [out_send, out_recv] = rpc::make_queue<std::string>(executor, kRoomQueueCapacity);
  auto [in_send, in_recv] = rpc::make_queue<std::string>(executor, kRoomQueueCapacity);
  return {Link{std::move(out_send), std::move(in_recv)}, std::move(out_recv), std::move(in_send)};
}

asio::awaitable<void> run_task(DialedSocket dialed, Outgoing outgoing, Incoming incoming,
                               Encode encode, Decode decode) {
  co_await run(std::move(dialed), std::move(outgoing), std::move(incoming), std::move(encode),
               std::move(decode), kRoomPingInterval, kRoomLease);
}

}  // namespace rovedizi::sync::socket
