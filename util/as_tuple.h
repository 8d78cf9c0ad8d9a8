#pragma once

// The completion token of awaited Asio operations whose errors are expected: the operation
// yields a tuple of its error code and results instead of throwing.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rovedizi::util {

// `auto [ec, n] = co_await socket.async_read_some(buffer, kTuple);`
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace rovedizi::util
