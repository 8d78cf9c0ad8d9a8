#pragma once

// A counting semaphore for coroutines: `acquire` waits for a free permit and answers a permit
// that gives it back when dropped, or none once the semaphore is closed (closing wakes every
// waiter). The update service bounds its concurrent checks with one.
//
// Engine-thread object: acquire, release and close happen on one executor's thread. A permit
// keeps the semaphore's state alive, so it may outlive the semaphore.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace rovedizi::harness::install {

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<void> state) : state_(std::move(state)) {}
    std::shared_ptr<void> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  boost::asio::awaitable<std::optional<Permit>> acquire();
  void close();
  bool closed() const;
  std::size_t available() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rovedizi::harness::install
