#include "engine/checkouts/repos/worker.h"

#include <pthread.h>

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/blocking.h"
#include "util/channel_ops.h"

namespace rovedizi::repos::detail {
namespace asio = boost::asio;

namespace {

using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the body's side shares with the waiter. The answer channel lives in the waiter's frame
// and belongs to the waiter's io_context, which may be gone before an abandoned body ends; so
// the body's side reaches it only through `channel`, under `mutex`, and the waiter clears it
// before its frame goes. The body's side never owns an Asio object.
struct Slot {
  std::mutex mutex;
  AnswerChannel* channel = nullptr;  // guarded by mutex; null once the waiter has left
};

// Attaches a waiter's channel to the slot for the life of this object.
class Attached {
 public:
  Attached(std::shared_ptr<Slot> slot, AnswerChannel& channel) : slot_(std::move(slot)) {
    std::lock_guard lock(slot_->mutex);
    slot_->channel = &channel;
  }
  ~Attached() {
    std::lock_guard lock(slot_->mutex);
    slot_->channel = nullptr;
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  std::shared_ptr<Slot> slot_;
};

// Sends the body's outcome to the waiter when it is still there; a waiter that has left
// hears nothing.
void deliver(Slot& slot, bool answered) {
  std::lock_guard lock(slot.mutex);
  if (!slot.channel) return;
  if (answered) {
    slot.channel->try_send(boost::system::error_code{});
  } else {
    slot.channel->close();
  }
}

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

asio::awaitable<std::optional<RepoWorkerError>> run_worker(
    WorkerPlace place, std::function<void()> body, std::optional<std::chrono::milliseconds> limit) {
  auto executor = co_await asio::this_coro::executor;
  AnswerChannel channel(executor, 1);
  auto slot = std::make_shared<Slot>();
  Attached attached(slot, channel);
  std::function<void()> run = [slot, body = std::move(body)] {
    bool answered = false;
    try {
      body();
      answered = true;
    } catch (...) {
    }
    deliver(*slot, answered);
  };
  if (place.thread_name) {
    if (auto error = start_detached(*place.thread_name, std::move(run))) {
      co_return RepoWorkerError{RepoWorkerFailure::StartFailed, error};
    }
  } else {
    asio::post(util::blocking_pool(), std::move(run));
  }

  // The caller's context counts the wait as outstanding work, as it does for pool jobs, so its
  // run loop does not end while the answer is on its way.
  auto busy = asio::make_work_guard(executor);
  if (!limit) {
    auto [error] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return RepoWorkerError{RepoWorkerFailure::Exited, {}};
    co_return std::nullopt;
  }
  // An answer that comes as the limit passes is still the answer.
  auto answer = co_await util::receive_for(channel, *limit);
  if (!answer && answer.error().timed_out())
    co_return RepoWorkerError{RepoWorkerFailure::TimedOut, {}};
  if (!answer) co_return RepoWorkerError{RepoWorkerFailure::Exited, {}};
  co_return std::nullopt;
}

}  // namespace rovedizi::repos::detail
