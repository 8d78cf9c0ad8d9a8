#pragma once

// A broadcast channel of empty messages: every receiver sees each message sent after it
// subscribed, in order. At most `capacity` unread messages are kept per channel; a receiver
// further behind is told on its next receive that it lagged (and by how many), then continues
// with the oldest message still kept.
//
// send() is thread-safe (the path monitor's thread sends). Each receiver waits on the executor
// it was made for; one receiver is used by one coroutine at a time. Receivers may outlive the
// channel's sender side: the channel state is shared.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace rovedizi::wake {

// What one receive gives: a message, or a lag notice with the number of messages skipped.
struct Received {
  std::uint64_t lagged = 0;  // 0 for a plain message
};

namespace detail {
struct BroadcastState;
struct ReceiverSlot;
}  // namespace detail

class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Waits for the next message or lag notice. Cancelling the awaiting coroutine throws
  // boost::system::system_error (operation_aborted). A default-built receiver waits forever.
  boost::asio::awaitable<Received> receive();
  // The next message or lag notice if one is ready, without waiting.
  std::optional<Received> try_receive();
  // Takes every ready message without waiting; returns how many receives that was.
  std::size_t drain();

  explicit operator bool() const { return slot_ != nullptr; }

 private:
  friend class Broadcast;
  Receiver(std::shared_ptr<detail::BroadcastState> state,
           std::shared_ptr<detail::ReceiverSlot> slot);
  std::shared_ptr<detail::BroadcastState> state_;
  std::shared_ptr<detail::ReceiverSlot> slot_;
};

class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity = 4);
  // A receiver of the messages sent from now on, waiting on `executor`.
  Receiver subscribe(boost::asio::any_io_executor executor);
  // Sends one message; false when no receiver is alive (callers ignore it).
  bool send();

 private:
  std::shared_ptr<detail::BroadcastState> state_;
};

}  // namespace rovedizi::wake
