#include "app/run_loop.h"

#include <thread>

namespace rovedizi::app {
namespace {

constexpr std::chrono::milliseconds kSlice{1000};

std::atomic<std::thread::id> g_main_thread{};

}  // namespace

void RunLoop::run_until(const std::atomic<bool>& done) {
  while (!done.load(std::memory_order_acquire)) run_slice(kSlice);
}

void RunLoop::run_slice(std::chrono::milliseconds limit) {
  std::deque<std::function<void()>> ready;
  {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [this] { return woken_ || !tasks_.empty(); });
    woken_ = false;
    ready.swap(tasks_);
  }
  for (auto& task : ready) task();
}

void RunLoop::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

void RunLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

RunLoop& main_run_loop() {
  static RunLoop loop;
  return loop;
}

void mark_main_thread() {
  g_main_thread.store(std::this_thread::get_id());
}
bool on_main_thread() {
  return g_main_thread.load() == std::this_thread::get_id();
}

}  // namespace rovedizi::app
