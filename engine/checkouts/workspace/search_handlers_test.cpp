// The search handlers' bridge from a cancelled call to the search's flag.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "engine/checkouts/workspace/search_handlers.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::workspace {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Regression: a search whose call was cancelled kept its pool thread until it finished on its
// own. The call's cancellation now raises the flag the search reads.
TEST(SearchHandlers, CancelledCallRaisesTheFlagTheRunningSearchReads) {
  asio::io_context io;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto saw_flag = std::make_shared<std::atomic<bool>>(false);
  // Spins until its flag is raised, at most 20 seconds.
  std::function<void()> job = [flag, saw_flag] {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!flag->load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    saw_flag->store(flag->load());
  };
  auto scenario = [](std::function<void()> job,
                     std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<bool> {
    using asio::experimental::awaitable_operators::operator||;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto searching = run_search_job(std::move(job), std::move(flag));
    // The timer wins and the search is cancelled, as a call's cancel frame would.
    auto first = co_await (std::move(searching) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(util::testing::run_until_done(io, scenario(job, flag)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(saw_flag->load());

  auto quick = std::make_shared<std::atomic<bool>>(false);
  auto finished = [](std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<bool> {
    auto running = run_search_job([] {}, std::move(flag));
    co_return co_await std::move(running);
  };
  EXPECT_TRUE(util::testing::run_until_done(io, finished(quick)));
}

}  // namespace
}  // namespace rovedizi::workspace
