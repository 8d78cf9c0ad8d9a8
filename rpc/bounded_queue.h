// A bounded first-in first-out queue between coroutines of one executor, with counted
// sending and receiving ends.
//
// The queue closes for the receiver once every sender is gone, after the receiver has taken
// what was still queued; it closes for the senders as soon as the receiver is gone. Waiting
// operations honour Asio cancellation (they throw operation_aborted when their coroutine is
// cancelled). Not thread-safe: every end is used on the executor the queue was made for.
//
// Its backlog is what senders have handed it and the receiver has not taken yet: the values
// queued plus those waiting for room, counted in items and in bytes (the size() of a value
// that has one). A sender can wait for the backlog to fall below a bound before it produces
// more, which is how a connection stops reading while its peer does not drain its answers.
// A queue made with a memory account charges its backlog's bytes to that account as well, as
// bytes on their way in or out (memory_budget.h's Flow).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rpc/memory_budget.h"
#include "rpc/wire_text.h"
#include "util/notifier.h"

namespace rovedizi::rpc {

namespace detail {

template <class T>
std::size_t backlog_cost(const T& value) {
  if constexpr (requires { value.size(); }) {
    return value.size();
  } else {
    return 0;
  }
}

// What an operation on an end without a queue completes with.
template <class V>
boost::asio::awaitable<V> closed_end(V value) {
  co_return value;
}
inline boost::asio::awaitable<void> closed_end() {
  co_return;
}

template <class T>
class QueueState {
 public:
  QueueState(boost::asio::any_io_executor executor, std::size_t capacity,
             std::shared_ptr<MemoryAccount> account, Flow flow)
      : capacity_(capacity),
        account_(std::move(account)),
        flow_(flow),
        not_empty_(executor),
        not_full_(executor) {}
  ~QueueState() {
    if (account_ && bytes_ > 0) account_->release(bytes_, flow_);
  }
  QueueState(const QueueState&) = delete;
  QueueState& operator=(const QueueState&) = delete;

  // The waiting operations are static coroutines that hold the state themselves: the end that
  // started one may be dropped while it waits, and the end's own call adds no frame of its own.
  static boost::asio::awaitable<bool> push(std::shared_ptr<QueueState> self, T value) {
    const std::size_t cost = backlog_cost(value);
    if (!self->count_if_room(cost)) co_await self->wait_for_room(cost);
    if (self->drop_if_gone(cost)) co_return false;
    self->put(std::move(value));
    co_return true;
  }

  // Pushes, then waits until the receiver has taken the value; false when it is gone first.
  static boost::asio::awaitable<bool> push_and_wait_taken(std::shared_ptr<QueueState> self,
                                                          T value) {
    const std::size_t cost = backlog_cost(value);
    if (!self->count_if_room(cost)) co_await self->wait_for_room(cost);
    if (self->drop_if_gone(cost)) co_return false;
    const std::uint64_t ticket = self->put(std::move(value));
    while (self->taken_ < ticket && !self->receiver_gone_) co_await self->not_full_.wait();
    co_return self->taken_ >= ticket;
  }

  // Queues without waiting; false (value untouched) when full or the receiver is gone.
  template <class U>
  bool try_push(U& value) {
    if (receiver_gone_ || items_.size() >= capacity_) return false;
    T queued(std::move(value));
    add_bytes(backlog_cost(queued));
    put(std::move(queued));
    return true;
  }

  static boost::asio::awaitable<std::optional<T>> pop(std::shared_ptr<QueueState> self) {
    while (self->items_.empty() && self->senders_ > 0) co_await self->not_empty_.wait();
    co_return self->try_pop();
  }

  // The first value queued, without waiting; nothing when none is.
  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    drop_bytes(backlog_cost(value));
    ++taken_;
    not_full_.notify_all();
    return value;
  }

  // Returns once the backlog is under `items` values and `bytes` bytes, or the receiver is
  // gone.
  static boost::asio::awaitable<void> wait_backlog_below(std::shared_ptr<QueueState> self,
                                                         std::size_t items, std::size_t bytes) {
    while (!self->backlog_below(items, bytes)) co_await self->not_full_.wait();
  }
  // Whether wait_backlog_below would return at once.
  bool backlog_below(std::size_t items, std::size_t bytes) const {
    return receiver_gone_ || (items_.size() + waiting_ < items && bytes_ < bytes);
  }

  // Returns once every sender is gone (values may still be queued).
  static boost::asio::awaitable<void> wait_senders_gone(std::shared_ptr<QueueState> self) {
    while (self->senders_ > 0) co_await self->not_empty_.wait();
  }

  std::size_t size() const { return items_.size(); }
  std::size_t backlog_bytes() const { return bytes_; }
  bool receiver_gone() const { return receiver_gone_; }

  void add_sender() { ++senders_; }
  void drop_sender() {
    if (--senders_ == 0) not_empty_.notify_all();
  }
  void drop_receiver() {
    receiver_gone_ = true;
    for (const T& value : items_) drop_bytes(backlog_cost(value));
    items_.clear();
    not_full_.notify_all();
  }

 private:
  // Waits until the queue has room, the value counted in the backlog meanwhile (also when
  // the wait is cancelled, it leaves the backlog again).
  bool has_room() const { return items_.size() < capacity_ || receiver_gone_; }
  // Counts a value of `cost` in the backlog when there is room for it now.
  bool count_if_room(std::size_t cost) {
    if (!has_room()) return false;
    add_bytes(cost);
    return true;
  }
  // Once its room is counted: takes a value of `cost` out of the backlog again when the receiver
  // is gone, which refuses it.
  bool drop_if_gone(std::size_t cost) {
    if (receiver_gone_) drop_bytes(cost);
    return receiver_gone_;
  }
  boost::asio::awaitable<void> wait_for_room(std::size_t cost) {
    if (count_if_room(cost)) co_return;
    struct Waiting {
      QueueState& state;
      std::size_t cost;
      Waiting(QueueState& s, std::size_t c) : state(s), cost(c) {
        ++state.waiting_;
        state.add_bytes(cost);
      }
      ~Waiting() {
        --state.waiting_;
        state.drop_bytes(cost);
        state.not_full_.notify_all();
      }
    };
    {
      const Waiting waiting(*this, cost);
      while (items_.size() >= capacity_ && !receiver_gone_) co_await not_full_.wait();
    }
    add_bytes(cost);
  }

  void add_bytes(std::size_t n) {
    bytes_ += n;
    if (account_) account_->charge(n, flow_);
  }
  void drop_bytes(std::size_t n) {
    bytes_ -= n;
    if (account_) account_->release(n, flow_);
  }

  // Queues the value and wakes the receiver; returns the value's number in queue order.
  std::uint64_t put(T value) {
    items_.push_back(std::move(value));
    not_empty_.notify_all();
    return ++pushed_;
  }

  std::size_t capacity_;
  std::shared_ptr<MemoryAccount> account_;  // charged with bytes_, when given
  Flow flow_;
  std::deque<T> items_;
  std::size_t waiting_ = 0;   // senders waiting for room
  std::size_t bytes_ = 0;     // the backlog's bytes: queued values and those waiting
  std::uint64_t pushed_ = 0;  // values ever queued, and ever taken by the receiver
  std::uint64_t taken_ = 0;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  util::Notifier not_empty_;
  util::Notifier not_full_;
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // Waits for room; false when the receiver is gone (the value is dropped).
  boost::asio::awaitable<bool> send(T value) {
    if (!state_) return detail::closed_end(false);
    return detail::QueueState<T>::push(state_, std::move(value));
  }
  // Waits for room, queues the value and then waits until the receiver has taken it out of
  // the queue; false when the receiver is gone before.
  boost::asio::awaitable<bool> send_and_wait_taken(T value) {
    if (!state_) return detail::closed_end(false);
    return detail::QueueState<T>::push_and_wait_taken(state_, std::move(value));
  }
  // Queues `value` (anything a T is made from) without waiting; false, and `value` untouched,
  // when the queue is full or the receiver is gone.
  template <class U>
  bool try_send(U& value) {
    return state_ && state_->try_push(value);
  }
  // Returns once the queue's backlog is under `items` values and `bytes` bytes, or the
  // receiver is gone.
  boost::asio::awaitable<void> wait_backlog_below(std::size_t items, std::size_t bytes) {
    if (!state_) return detail::closed_end();
    return detail::QueueState<T>::wait_backlog_below(state_, items, bytes);
  }
  // Whether wait_backlog_below would return at once: a caller that finds room goes on without
  // a wait of its own.
  bool backlog_below(std::size_t items, std::size_t bytes) const {
    return !state_ || state_->backlog_below(items, bytes);
  }
  bool closed() const { return !state_ || state_->receiver_gone(); }
  std::size_t queued() const { return state_ ? state_->size() : 0; }
  std::size_t backlog_bytes() const { return state_ ? state_->backlog_bytes() : 0; }
  void reset() {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  QueueReceiver(QueueReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { reset(); }

  // The next value, or nothing once every sender is gone and the queue is drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!state_) return detail::closed_end(std::optional<T>());
    return detail::QueueState<T>::pop(state_);
  }
  // The next value when one is queued, without waiting; nothing otherwise (receive() tells an
  // empty queue from a closed one).
  std::optional<T> try_receive() { return state_ ? state_->try_pop() : std::nullopt; }
  // Returns once every sender is gone, whatever is still queued: the transport has ended.
  boost::asio::awaitable<void> wait_senders_gone() {
    if (!state_) return detail::closed_end();
    return detail::QueueState<T>::wait_senders_gone(state_);
  }
  std::size_t queued() const { return state_ ? state_->size() : 0; }
  void reset() {
    if (state_) {
      state_->drop_receiver();
      state_.reset();
    }
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue whose backlog, with `account`, is charged to that account too, as `flow`.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(
    boost::asio::any_io_executor executor, std::size_t capacity,
    std::shared_ptr<MemoryAccount> account = nullptr, Flow flow = Flow::In) {
  auto state = std::make_shared<detail::QueueState<T>>(std::move(executor), capacity,
                                                       std::move(account), flow);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

// Every engine RPC transport over a WebSocket moves texts through a pair of these: what the
// socket received as owned texts, what goes to the socket as wire texts (wire_text.h), whose
// shared items are not copied per connection.
inline constexpr std::size_t kTextQueueCapacity = 256;
using TextSender = QueueSender<std::string>;
using TextReceiver = QueueReceiver<std::string>;
using WireSender = QueueSender<WireText>;
using WireReceiver = QueueReceiver<WireText>;

}  // namespace rovedizi::rpc
