#pragma once

// Sending into and taking from an asio channel of signature void(error_code, T...) without a
// round through the executor's queue when that is not needed (an awaited send completes through
// the queue even while the channel has room, and an awaited receive even when a value is
// waiting, a round trip that every message of a busy stream would otherwise pay), and taking
// the next value before a deadline without ever dropping one.
//
// Works with asio::experimental::channel and concurrent_channel (and types derived from them)
// of one signature void(error_code, T...). The awaiting coroutine runs on one thread (or
// strand); a concurrent channel's senders may be on any thread. When a timed receive's
// deadline passes, other receives waiting on the same channel then end with channel_cancelled
// too: a channel with several receivers has them wait again.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace rovedizi::util {

// Puts `value` into `channel`: at once while it has room, else once room comes. False when the
// channel was closed or the send cancelled.
template <class Channel, class T>
boost::asio::awaitable<bool> send_or_wait(Channel& channel, T value) {
  // A failed try leaves `value` as it was.
  if (channel.try_send(boost::system::error_code{}, std::move(value))) co_return true;
  auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(value),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

// The value waiting in `channel`, if one is there now.
template <class T, class Channel>
std::optional<T> take_waiting(Channel& channel) {
  std::optional<T> taken;
  channel.try_receive([&](boost::system::error_code ec, T value) {
    if (!ec) taken.emplace(std::move(value));
  });
  return taken;
}

// Why a timed receive answered no value: its deadline passed first, or the receive failed.
class ReceiveMiss {
 public:
  static ReceiveMiss deadline_passed() { return ReceiveMiss(boost::system::error_code{}); }
  static ReceiveMiss failed(boost::system::error_code error) { return ReceiveMiss(error); }

  bool timed_out() const { return !error_; }
  // Why the receive failed; none when it timed out. channel_closed once the channel is closed
  // and empty, channel_cancelled when the channel's waits were cancelled or the awaiting
  // coroutine was, or the error a sender sent in place of a value.
  const boost::system::error_code& error() const { return error_; }

 private:
  explicit ReceiveMiss(boost::system::error_code error) : error_(error) {}
  boost::system::error_code error_;
};

namespace channel_ops_detail {

// What one awaited receive of `Channel` yields: std::tuple<error_code, T...>.
template <class Channel>
using Received = typename decltype(std::declval<Channel&>().async_receive(
    boost::asio::as_tuple(boost::asio::use_awaitable)))::value_type;

// The value a receive answers: nothing for void(error_code), T for void(error_code, T), a
// tuple of them for more.
template <class Tuple>
struct ItemOf;
template <>
struct ItemOf<std::tuple<boost::system::error_code>> {
  using type = void;
};
template <class T>
struct ItemOf<std::tuple<boost::system::error_code, T>> {
  using type = T;
};
template <class T, class U, class... More>
struct ItemOf<std::tuple<boost::system::error_code, T, U, More...>> {
  using type = std::tuple<T, U, More...>;
};

// The answer for the values of one receive, `received` being (error, values...).
template <class Result, class Tuple>
Result answer_of(Tuple&& received) {
  constexpr std::size_t kSize = std::tuple_size_v<std::remove_cvref_t<Tuple>>;
  auto& error = std::get<0>(received);
  if (error) return std::unexpected(ReceiveMiss::failed(error));
  if constexpr (kSize == 1) {
    return Result{};
  } else if constexpr (kSize == 2) {
    return Result(std::in_place, std::move(std::get<1>(received)));
  } else {
    auto values = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return typename Result::value_type(std::move(std::get<I + 1>(received))...);
    };
    return Result(std::in_place, values(std::make_index_sequence<kSize - 1>{}));
  }
}

// The answer for a value waiting in `channel` now, if one is.
template <class Result, class Channel>
std::optional<Result> try_take(Channel& channel) {
  std::optional<Result> taken;
  channel.try_receive([&](boost::system::error_code error, auto&&... values) {
    taken.emplace(answer_of<Result>(std::forward_as_tuple(error, values...)));
  });
  return taken;
}

// Asio 1.81's channels refuse try_send once their last waiting receive is cancelled, though
// the buffer has room: the send side stays blocked until a receive waits again and is handed a
// value. The receiver puts the room back just after it cancels its own receive: when nothing is
// buffered, no sender waits and the channel is open, reset() changes nothing but that state
// (and cancels any other receive waiting then).
template <class Channel>
void restore_room(Channel& channel) {
  if (channel.capacity() > 0 && channel.is_open() && !channel.ready()) channel.reset();
}

// What the receive's deadline and the awaiting coroutine share with the one receive: the
// signal bound to the receive's cancellation slot. Held by the timer's handler and the
// coroutine's forwarded cancellation too, so that neither reaches into a frame that has ended.
// Touched only on the awaiting coroutine's executor; `channel` only while the receive waits.
template <class Channel>
struct ReceiveRace {
  explicit ReceiveRace(Channel& receiving) : channel(&receiving) {}

  Channel* channel;
  boost::asio::cancellation_signal signal;
  bool expired = false;    // the deadline cancelled the receive
  bool cancelled = false;  // the awaiting coroutine's cancellation reached the receive
  bool finished = false;   // the receive has completed; later signals are ignored

  // Cancels the receive while it still waits; a value already handed to it stays its value.
  void expire() {
    if (finished) return;
    expired = true;
    stop(boost::asio::cancellation_type::terminal);
  }
  void cancel(boost::asio::cancellation_type type) {
    if (finished) return;
    cancelled = true;
    stop(type);
  }
  void finish() {
    finished = true;
    signal.slot().clear();
  }

 private:
  void stop(boost::asio::cancellation_type type) {
    signal.emit(type);
    constexpr auto kStops = boost::asio::cancellation_type::terminal |
                            boost::asio::cancellation_type::partial |
                            boost::asio::cancellation_type::total;
    if ((type & kStops) != boost::asio::cancellation_type::none) restore_room(*channel);
  }
};

// Sends the awaiting coroutine's cancellation on to the race for the life of this object.
class ForwardedCancellation {
 public:
  template <class Race>
  ForwardedCancellation(boost::asio::cancellation_slot slot, std::shared_ptr<Race> race)
      : slot_(slot) {
    if (!slot_.is_connected()) return;
    slot_.assign(
        [race = std::move(race)](boost::asio::cancellation_type type) { race->cancel(type); });
  }
  ~ForwardedCancellation() {
    if (slot_.is_connected()) slot_.clear();
  }
  ForwardedCancellation(const ForwardedCancellation&) = delete;
  ForwardedCancellation& operator=(const ForwardedCancellation&) = delete;

 private:
  boost::asio::cancellation_slot slot_;
};

}  // namespace channel_ops_detail

// The value one receive of `Channel` answers (void for a channel of void(error_code)).
template <class Channel>
using ChannelItem =
    typename channel_ops_detail::ItemOf<channel_ops_detail::Received<Channel>>::type;

// The next value of `Channel`, or why none came before the deadline.
template <class Channel>
using TimedReceive = std::expected<ChannelItem<Channel>, ReceiveMiss>;

// The next value of `channel`, or ReceiveMiss: timed out once `deadline` (on its own clock)
// passes first, failed once the channel closes, its waits are cancelled or a sender sends an
// error. A value waiting now is taken even when the deadline has passed. A value the channel
// hands to the receive is always answered, also when the deadline passes in the same moment:
// the deadline cancels the one receive only while it still waits, so on a timeout a value sent
// afterwards stays in the channel (the channel keeps its room after the cancelled receive,
// though a value another thread sends in that very instant may still be refused). Cancelling
// the awaiting coroutine cancels the waiting receive (failed, channel_cancelled; the
// coroutine's next co_await throws as usual).
template <class Channel, class Clock, class Duration>
boost::asio::awaitable<TimedReceive<Channel>> receive_until(
    Channel& channel, std::chrono::time_point<Clock, Duration> deadline) {
  using Result = TimedReceive<Channel>;
  if (auto waiting = channel_ops_detail::try_take<Result>(channel)) co_return std::move(*waiting);
  if (Clock::now() >= deadline) co_return std::unexpected(ReceiveMiss::deadline_passed());

  auto race = std::make_shared<channel_ops_detail::ReceiveRace<Channel>>(channel);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::basic_waitable_timer<Clock> timer(
      executor, std::chrono::ceil<typename Clock::duration>(deadline));
  timer.async_wait([race](boost::system::error_code error) {
    if (!error) race->expire();
  });
  boost::asio::cancellation_state own = co_await boost::asio::this_coro::cancellation_state;
  channel_ops_detail::ForwardedCancellation forwarded(own.slot(), race);

  auto token = boost::asio::as_tuple(
      boost::asio::bind_cancellation_slot(race->signal.slot(), boost::asio::use_awaitable));
  auto received = co_await channel.async_receive(std::move(token));
  race->finish();
  const bool timed_out =
      race->expired && !race->cancelled &&
      std::get<0>(received) == boost::asio::experimental::error::channel_cancelled;
  if (timed_out) co_return std::unexpected(ReceiveMiss::deadline_passed());
  co_return channel_ops_detail::answer_of<Result>(std::move(received));
}

// `receive_until` a deadline `limit` from now on the steady clock.
template <class Channel, class Rep, class Period>
boost::asio::awaitable<TimedReceive<Channel>> receive_for(
    Channel& channel, std::chrono::duration<Rep, Period> limit) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::ceil<std::chrono::steady_clock::duration>(limit);
  auto receiving = receive_until(channel, deadline);
  co_return co_await std::move(receiving);
}

}  // namespace rovedizi::util
