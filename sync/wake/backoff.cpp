/*
 * Races a timer against two wake receivers, so a reconnect wait ends at whichever comes first.
 * Draining has to precede the race, since a message left from earlier would end the wait at once.
 */
#include "sync/wake/backoff.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync/wake/wake.h"

namespace rovedizi::wake {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::chrono::nanoseconds parked(std::chrono::nanoseconds backoff, bool path_lost) {
  if (path_lost && backoff <= kParkedBackoff) return kParkedBackoff;
  return backoff;
}

asio::awaitable<WaitEnd> backoff_wait(std::chrono::nanoseconds backoff, Receiver* resume,
                                      Receiver* network) {
  resume->drain();
  network->drain();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(parked(backoff, network_path_lost.load()));
  // The first to finish cancels the others; index 0 is the timer, so another index means a signal.
  auto race = timer.async_wait(asio::use_awaitable) || resume->receive() || network->receive();
  auto ended = co_await std::move(race);
  co_return ended.index() == 0 ? WaitEnd::Elapsed : WaitEnd::Woken;
}

}  // namespace rovedizi::wake
