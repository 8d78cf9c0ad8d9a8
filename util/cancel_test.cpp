#include "util/cancel.h"

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rovedizi::util {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(CancelSource, StopsTheCallItIsBoundTo) {
  // Calls keyed by request id, as an RPC server keeps them; only the cancelled one stops.
  boost::asio::io_context io;
  std::map<int, CancelSource> calls;
  std::map<int, std::string> outcome;
  auto call = [&](int id) -> awaitable<void> {
    boost::asio::steady_timer timer(io, id == 1 ? 24h : 1ms);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    outcome[id] = ec == boost::asio::error::operation_aborted ? "cancelled" : "finished";
  };
  for (int id : {1, 2}) {
    calls.emplace(id, CancelSource{});
    boost::asio::co_spawn(
        io, call(id),
        boost::asio::bind_cancellation_slot(calls.at(id).slot(), [](std::exception_ptr) {}));
  }
  io.poll();
  EXPECT_FALSE(calls.at(1).cancelled());
  calls.at(1).cancel();
  EXPECT_TRUE(calls.at(1).cancelled());
  io.run();
  EXPECT_EQ(outcome, (std::map<int, std::string>{{1, "cancelled"}, {2, "finished"}}));
}

}  // namespace
}  // namespace rovedizi::util
