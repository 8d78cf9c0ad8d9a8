#pragma once

// A watch channel: one sender publishes the latest value, any number of receivers read it and
// wait for it to change. Receivers see only the newest value, never a queue of old ones.
//
// Engine-thread use only: sender, receivers and waiting coroutines all live on the executor
// given to make_watch. Sender and receivers share the state, so either side may go first.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/notifier.h"

namespace rovedizi::util {

template <class T>
struct Watch;
template <class T>
Watch<T> make_watch(boost::asio::any_io_executor executor, T initial);

namespace detail {
template <class T>
struct WatchState {
  WatchState(boost::asio::any_io_executor executor, T initial)
      : value(std::move(initial)), notifier(std::move(executor)) {}
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  Notifier notifier;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // The latest value. Valid until the next send(); does not mark the value as seen.
  const T& borrow() const { return state_->value; }

  // The version of the latest value: 0 for the initial one, one more per send().
  std::uint64_t version() const { return state_->version; }

  // Whether the sender has closed the channel.
  bool closed() const { return state_->closed; }

  // Waits until a value newer than the last one this receiver has seen is available, marks
  // it seen and returns true. Returns false once the sender has closed and this receiver has
  // seen the last value sent (a value sent just before close() is still reported). Cancelling
  // the awaiting coroutine throws boost::system::system_error (operation_aborted). The
  // receiver must outlive the wait.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      if (auto ready = poll()) co_return *ready;
      co_await state_->notifier.wait();
    }
  }

  // What changed() would return now without waiting: true (marking the value seen) when a value
  // newer than the last one seen is available, false when closed with the last value seen,
  // nothing when changed() would wait.
  std::optional<bool> poll() {
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (state_->closed) return false;
    return std::nullopt;
  }

  // Marks the latest value as seen, so changed() waits for the next one.
  void mark_seen() { seen_ = state_->version; }

  // Notified on every send() and close(): for waiting on several channels at once (WakeSet).
  Notifier& notifier() const { return state_->notifier; }

 private:
  template <class U>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), seen_(state_->version) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

// Copies share the channel. It closes only through close(), never by destruction, so a
// component that goes away without closing leaves its receivers waiting.
template <class T>
class WatchSender {
 public:
  // Replaces the value and wakes every waiting receiver. Ignored after close().
  void send(T value) {
    if (state_->closed) return;
    state_->value = std::move(value);
    ++state_->version;
    state_->notifier.notify_all();
  }

  // Ends the channel: waiting receivers wake, and changed() returns false once the last value
  // is seen. The latest value stays readable. Calling it again does nothing.
  void close() {
    if (state_->closed) return;
    state_->closed = true;
    state_->notifier.notify_all();
  }

  const T& borrow() const { return state_->value; }
  std::uint64_t version() const { return state_->version; }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  template <class U>
  friend Watch<U> make_watch(boost::asio::any_io_executor executor, U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
struct Watch {
  WatchSender<T> sender;
  WatchReceiver<T> receiver;
};

// A new channel holding `initial` at version 0. Copy the receiver (or call
// sender.subscribe()) for more receivers; each tracks what it has seen on its own.
template <class T>
Watch<T> make_watch(boost::asio::any_io_executor executor, T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(executor), std::move(initial));
  WatchSender<T> sender(state);
  WatchReceiver<T> receiver = sender.subscribe();
  return Watch<T>{std::move(sender), std::move(receiver)};
}

}  // namespace rovedizi::util
