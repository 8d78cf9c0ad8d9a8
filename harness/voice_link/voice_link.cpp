/*
 * Carries commands one way and events the other between two sides that share a `VoiceLink`.
 * Commands wait in a bounded FIFO, so a full queue slows or refuses the sender. Events go into a
 * sliding window that never blocks the publisher, so a slow reader loses the oldest ones instead.
 * Queue and broadcast carry no lock and must stay on one executor, with waiters rechecking their
 * condition after each wake. Only the media-session slot may be touched from other threads.
 */
#include "harness/voice_link/voice_link.h"

#include <boost/asio/this_coro.hpp>

namespace rovedizi::harness::voice_link {

namespace {
// Capacities the voice service and the adapter agree on: commands are few and taken at once, and
// the broadcast keeps enough events for a client that reads a little late.
constexpr std::size_t kCommandCapacity = 16;
constexpr std::size_t kEventCapacity = 256;
}  // namespace

// Never waits. On refusal the command is destroyed here, which closes its reply, so whoever waits
// on that reply is released rather than left hanging.
bool CommandQueue::try_send(RealtimeCommand command) {
  if (closed_ || queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(command));
  notifier_.notify_all();
  return true;
}

boost::asio::awaitable<bool> CommandQueue::send(RealtimeCommand command) {
  while (!closed_ && queue_.size() >= capacity_) co_await notifier_.wait();
  // Nothing suspends between the loop's last check and this push, so the room just seen cannot be
  // taken by another sender. If the loop ended because of a close, `try_send` gives the false.
  co_return try_send(std::move(command));
}

std::optional<RealtimeCommand> CommandQueue::try_next() {
  if (queue_.empty()) return std::nullopt;
  RealtimeCommand command = std::move(queue_.front());
  queue_.pop_front();
  // A sender may be waiting for this room.
  notifier_.notify_all();
  return command;
}

// Closing does not discard what is queued: the remaining commands are still handed out in order,
// and none comes only after the last of them.
boost::asio::awaitable<std::optional<RealtimeCommand>> CommandQueue::next() {
  while (queue_.empty() && !closed_) co_await notifier_.wait();
  co_return try_next();
}

void CommandQueue::close() {
  closed_ = true;
  // Wakes both sides, as senders and the reader wait on the same notifier: senders get false and a
  // reader on an empty queue gets none.
  notifier_.notify_all();
}

void EventBroadcast::send(RealtimeEvent event) {
  if (closed_ || subscribers_ == 0) return;
  events_.push_back(std::move(event));
  while (events_.size() > capacity_) {
    events_.pop_front();
    // `base_` moves with each dropped event so that absolute positions held by receivers stay
    // valid.
    ++base_;
  }
  notifier_.notify_all();
}

void EventBroadcast::close() {
  closed_ = true;
  notifier_.notify_all();
}

EventBroadcast::Receiver::Receiver(std::shared_ptr<EventBroadcast> broadcast)
    : broadcast_(std::move(broadcast)) {
  // A new receiver starts past the newest event, so it never sees what was sent before it
  // subscribed.
  position_ = broadcast_->base_ + broadcast_->events_.size();
  ++broadcast_->subscribers_;
}
// The subscriber count stays as it is: the moved-from receiver is left with a null pointer, and
// its destructor then skips the decrement.
EventBroadcast::Receiver::Receiver(Receiver&& other) noexcept
    : broadcast_(std::move(other.broadcast_)), position_(other.position_) {}
EventBroadcast::Receiver& EventBroadcast::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    // Gives up this receiver's own subscription first; the one taken over from `other` is already
    // counted.
    if (broadcast_) --broadcast_->subscribers_;
    broadcast_ = std::move(other.broadcast_);
    position_ = other.position_;
  }
  return *this;
}
EventBroadcast::Receiver::~Receiver() {
  if (broadcast_) --broadcast_->subscribers_;
}

std::optional<EventBroadcast::Receiver::Next> EventBroadcast::Receiver::try_next() {
  EventBroadcast& b = *broadcast_;
  // With a capacity of 256, a receiver at position 0 after 300 events finds `base_` at 44. It
  // reports the lag once, jumps to 44 and then reads the 256 events still kept.
  if (position_ < b.base_) {
    position_ = b.base_;
    return Next{Status::Lagged, std::nullopt};
  }
  const std::uint64_t end = b.base_ + b.events_.size();
  if (position_ < end) {
    // Copied rather than moved, since other receivers may still have to read the same event.
    return Next{Status::Event, b.events_[static_cast<std::size_t>(position_++ - b.base_)]};
  }
  // Checked last, so events kept at the time of the close are delivered before the end is
  // reported.
  if (b.closed_) return Next{Status::Closed, std::nullopt};
  return std::nullopt;
}

boost::asio::awaitable<EventBroadcast::Receiver::Next> EventBroadcast::Receiver::next() {
  // Keeps the notifier alive through the wait. The receiver itself must also outlive this
  // coroutine, because `try_next` reads its members.
  auto keep = broadcast_;
  while (true) {
    if (auto ready = try_next()) co_return std::move(*ready);
    co_await keep->notifier_.wait();
  }
}

// The broadcast has to be owned by a `shared_ptr`, as `subscribe` calls `shared_from_this`.
VoiceLink::VoiceLink(boost::asio::any_io_executor executor)
    : commands(std::make_shared<CommandQueue>(executor, kCommandCapacity)),
      events(std::make_shared<EventBroadcast>(executor, kEventCapacity)),
      slot(std::make_shared<MediaSessionSlot>()) {}

void cancel_media_session(MediaSessionSlot& slot, std::uint64_t generation) {
  std::lock_guard lock(slot.mutex);
  // The generation check makes a late cancel harmless: one meant for session 4 leaves session 5
  // running.
  if (slot.token && slot.generation == generation) slot.token->cancel();
}

void wake_driver(MediaSessionSlot& slot) {
  slot.closed.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(slot.mutex);
  if (slot.token) slot.token->cancel();
}

}  // namespace rovedizi::harness::voice_link
