#pragma once

// The main thread's run loop: it sleeps in slices of at most one second, runs the tasks posted
// to the main queue, and checks between slices whether it should stop. Other threads wake it
// and post to it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace rovedizi::app {

class RunLoop {
 public:
  // Runs slices until `done` reads true (acquire).
  void run_until(const std::atomic<bool>& done);
  // One slice: runs posted tasks, or waits up to `limit` for a task or a wake-up.
  void run_slice(std::chrono::milliseconds limit);

  // Ends the current slice early. Any thread.
  void wake();
  // Runs `task` on the loop's thread inside a later slice. Any thread.
  void post(std::function<void()> task);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool woken_ = false;                       // guarded by mutex_
};

// The process's main run loop (the main queue's loop).
RunLoop& main_run_loop();

// Marks the calling thread as the process's main thread; `on_main_thread` answers for it.
void mark_main_thread();
bool on_main_thread();

}  // namespace rovedizi::app
