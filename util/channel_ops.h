#pragma once

// Sending into and taking from an asio channel of signature void(error_code, T) without a round
// through the executor's queue when that is not needed: an awaited send completes through the
// queue even while the channel has room, and an awaited receive even when a value is waiting,
// a round trip that every message of a busy stream would otherwise pay.

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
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

}  // namespace rovedizi::util
