#pragma once

// Threads with a name (as `ps`, `top` and debuggers show it) and a chosen stack size.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace rovedizi::util {

// A started thread. Movable, not copyable. Joined by join() or, if still joinable, by the
// destructor, so a thread is never left running unowned. Not thread-safe itself: one owner
// joins it.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  // Waits for the body to return. Does nothing if not joinable.
  void join();
  bool joinable() const { return joinable_; }
  const std::string& name() const { return name_; }

 private:
  friend NamedThread start_named_thread(std::string name, std::size_t stack_size,
                                        std::function<void()> body);
  std::string name_;
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread called `name` (the kernel keeps the first 15 bytes) with a
// stack of at least `stack_size` bytes (0 for the system default; raised to the system minimum
// and rounded up to whole pages). An exception escaping `body` ends the process through
// std::terminate, as with std::thread. Throws std::system_error if the thread cannot be
// created, as std::thread does.
NamedThread start_named_thread(std::string name, std::size_t stack_size,
                               std::function<void()> body);

}  // namespace rovedizi::util
