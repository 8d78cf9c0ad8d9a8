#pragma once

// Owns the coroutines a component spawns, so none is orphaned: it can refuse new ones, cancel
// the running ones, and wait until all have ended.
//
// Engine-thread use only: every member is called on the tracker's executor, where its tasks
// run. A task that ends with an exception is logged with its name ("util: task <name> failed:
// ..."); the exception goes no further.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace rovedizi::util {

class TaskTracker {
 public:
  using TaskId = std::uint64_t;

  explicit TaskTracker(boost::asio::any_io_executor executor);
  // Cancels the tasks still running; they end on their own afterwards.
  ~TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;

  // Starts `task` on the executor. Called on the executor's thread, the task runs within this
  // call up to its first wait, and may end there: whatever it looks up as it ends must be in
  // place before the call. Returns its id, or 0 if the tracker is closed, in which case the
  // task is destroyed without running.
  TaskId spawn(boost::asio::awaitable<void> task, std::string name);
  // The id the next spawn gives its task unless it is refused: a caller records it first, so
  // that a task ending within its spawn finds its record.
  TaskId next_id() const;

  // Refuses new tasks from now on. Running tasks go on.
  void close();
  bool closed() const;

  // Emits terminal cancellation to every running task: the operation each awaits ends with
  // operation_aborted and its later co_awaits throw. Tasks spawned afterwards are not affected.
  void cancel();

  // Cancels one task. Returns false if no task with that id is running.
  bool cancel_task(TaskId id);

  // Returns once no task is running (at once if none is). Returns early, without an exception,
  // if the awaiting coroutine is cancelled. Tasks may still be spawned meanwhile unless the
  // tracker is closed; wait returns at the first moment none runs.
  boost::asio::awaitable<void> wait();

  // Like wait(), bounded: returns true if all tasks ended within `timeout`, false otherwise.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

  // The number of tasks running.
  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rovedizi::util
