#include "util/task_tracker.h"

#include <exception>
#include <list>
#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/task_failure.h"

namespace rovedizi::util {

struct TaskTracker::State {
  struct Task {
    std::string name;
    std::unique_ptr<boost::asio::cancellation_signal> signal;
  };

  explicit State(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}

  void finished(TaskId id, std::exception_ptr error) {
    auto it = tasks.find(id);
    if (it == tasks.end()) return;
    log_task_failure(it->second.name, error);
    // The signal is still referenced by the task's frame until the frame is destroyed, which
    // happens after this handler returns, so it is released later.
    boost::asio::post(executor, [signal = std::move(it->second.signal)] {});
    tasks.erase(it);
    if (tasks.empty()) {
      for (auto* waiter : waiters) waiter->cancel();
    }
  }

  // Waits until no task runs or `deadline` passes; true if none runs.
  boost::asio::awaitable<bool> wait_until(boost::asio::steady_timer::time_point deadline) {
    if (tasks.empty()) co_return true;
    boost::asio::steady_timer timer(executor, deadline);
    // Leaves the list however the frame ends, even if it is destroyed without resuming.
    struct Registration {
      std::list<boost::asio::steady_timer*>& list;
      std::list<boost::asio::steady_timer*>::iterator place;
      ~Registration() { list.erase(place); }
    } registration{waiters, waiters.insert(waiters.end(), &timer)};
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return tasks.empty();
  }

  boost::asio::any_io_executor executor;
  bool closed = false;
  TaskId next_id = 1;
  std::map<TaskId, Task> tasks;
  // Timers of the coroutines in wait(); cancelled when the last task ends.
  std::list<boost::asio::steady_timer*> waiters;
};

TaskTracker::TaskTracker(boost::asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

TaskTracker::~TaskTracker() {
  cancel();
}

TaskTracker::TaskId TaskTracker::spawn(boost::asio::awaitable<void> task, std::string name) {
  if (state_->closed) return 0;
  const TaskId id = state_->next_id++;
  auto signal = std::make_unique<boost::asio::cancellation_signal>();
  auto slot = signal->slot();
  state_->tasks.emplace(id, State::Task{std::move(name), std::move(signal)});
  boost::asio::co_spawn(
      state_->executor, std::move(task),
      boost::asio::bind_cancellation_slot(
          slot, [state = state_, id](std::exception_ptr error) { state->finished(id, error); }));
  return id;
}

TaskTracker::TaskId TaskTracker::next_id() const {
  return state_->next_id;
}

void TaskTracker::close() {
  state_->closed = true;
}

bool TaskTracker::closed() const {
  return state_->closed;
}

void TaskTracker::cancel() {
  // Copy the signals first: a task may end, and leave the map, while a signal is emitted.
  std::vector<boost::asio::cancellation_signal*> signals;
  signals.reserve(state_->tasks.size());
  for (auto& [id, task] : state_->tasks) signals.push_back(task.signal.get());
  for (auto* signal : signals) signal->emit(boost::asio::cancellation_type::terminal);
}

bool TaskTracker::cancel_task(TaskId id) {
  auto it = state_->tasks.find(id);
  if (it == state_->tasks.end()) return false;
  it->second.signal->emit(boost::asio::cancellation_type::terminal);
  return true;
}

boost::asio::awaitable<void> TaskTracker::wait() {
  auto state = state_;
  while (!state->tasks.empty()) {
    co_await state->wait_until(boost::asio::steady_timer::time_point::max());
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return;
  }
}

boost::asio::awaitable<bool> TaskTracker::wait_for(std::chrono::steady_clock::duration timeout) {
  auto state = state_;
  co_return co_await state->wait_until(boost::asio::steady_timer::clock_type::now() + timeout);
}

std::size_t TaskTracker::size() const {
  return state_->tasks.size();
}

}  // namespace rovedizi::util
