#include "engine/repos/worker.h"

#include <pthread.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/blocking.h"

namespace rovedizi::repos::detail {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// One answer channel per call: the body's side sends once or closes; capacity one, so a send
// after the waiter has gone is kept without waking anyone and freed with the slot.
struct Slot {
  explicit Slot(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

std::error_code start_detached(std::string name, std::function<void()> run) {
  try {
    std::thread([name = std::move(name), run = std::move(run)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      run();
    }).detach();
  } catch (const std::system_error& error) {
    return error.code();
  }
  return {};
}

}  // namespace

asio::awaitable<std::optional<WorkerError>> run_worker(
    WorkerPlace place, std::function<void()> body, std::optional<std::chrono::milliseconds> limit) {
  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>(executor);
  std::function<void()> run = [slot, body = std::move(body)] {
    bool answered = false;
    try {
      body();
      answered = true;
    } catch (...) {
    }
    if (answered) {
      slot->channel.try_send(boost::system::error_code{});
    } else {
      slot->channel.close();
    }
  };
  if (place.thread_name) {
    if (auto error = start_detached(*place.thread_name, std::move(run))) {
      co_return WorkerError{WorkerFailure::StartFailed, error};
    }
  } else {
    asio::post(util::blocking_pool(), std::move(run));
  }

  // The caller's context counts the wait as outstanding work, as it does for pool jobs, so its
  // run loop does not end while the answer is on its way.
  auto busy = asio::make_work_guard(executor);
  auto receive = slot->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!limit) {
    auto [error] = co_await std::move(receive);
    if (error) co_return WorkerError{WorkerFailure::Exited, {}};
    co_return std::nullopt;
  }
  asio::steady_timer timer(executor, *limit);
  auto first =
      co_await (std::move(receive) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return WorkerError{WorkerFailure::TimedOut, {}};
  auto [error] = std::get<0>(first);
  if (error) co_return WorkerError{WorkerFailure::Exited, {}};
  co_return std::nullopt;
}

}  // namespace rovedizi::repos::detail
