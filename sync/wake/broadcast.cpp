/*
 * Implements the channel without storing messages: as they are empty, a shared count of sends and
 * one position per receiver are enough. Sending raises the count under the mutex, then rings the
 * bell of each live receiver. Receiving compares position with count and sleeps on the bell only
 * when nothing is due. The channel holds receivers weakly while they hold its state strongly, so
 * either side may be destroyed first.
 */
#include "sync/wake/broadcast.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace rovedizi::wake {

namespace asio = boost::asio;

namespace detail {

// One receiver's position and its doorbell, rung (without blocking) by every send.
struct ReceiverSlot {
  explicit ReceiverSlot(asio::any_io_executor executor, std::uint64_t position)
      : bell(std::move(executor), 1), next(position) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
  std::uint64_t next;  // the number of the next message to receive; guarded by the state's mutex
};

struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::uint64_t sent = 0;  // messages ever sent
  std::vector<std::weak_ptr<ReceiverSlot>> slots;

  std::optional<Received> take(ReceiverSlot& slot) {
    const std::lock_guard lock(mutex);
    // With capacity 4, 6 sent and next at 0, the gap of 6 exceeds 4: the notice reports 2 skipped
    // and next becomes 2, leaving 4 plain receives.
    if (sent - slot.next > capacity) {
      const std::uint64_t skipped = sent - slot.next - capacity;
      slot.next = sent - capacity;
      return Received{skipped};
    }
    if (slot.next < sent) {
      ++slot.next;
      return Received{};
    }
    return std::nullopt;
  }
};

}  // namespace detail

Receiver::Receiver(std::shared_ptr<detail::BroadcastState> state,
                   std::shared_ptr<detail::ReceiverSlot> slot)
    : state_(std::move(state)), slot_(std::move(slot)) {}
Receiver::Receiver(Receiver&&) noexcept = default;
Receiver& Receiver::operator=(Receiver&&) noexcept = default;
Receiver::~Receiver() = default;

std::optional<Received> Receiver::try_receive() {
  if (!slot_) return std::nullopt;
  return state_->take(*slot_);
}

std::size_t Receiver::drain() {
  std::size_t taken = 0;
  while (try_receive()) ++taken;
  // A bell rung for what was just drained must not end the next wait early.
  if (slot_) slot_->bell.reset();
  return taken;
}

asio::awaitable<Received> Receiver::receive() {
  if (!slot_) {
    // Nothing will ever arrive: wait on a bell nobody rings.
    auto executor = co_await asio::this_coro::executor;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> never(executor, 0);
    co_await never.async_receive(asio::use_awaitable);
    co_return Received{};
  }
  // Local copies keep both objects alive while suspended, even if the Receiver is moved from.
  auto slot = slot_;
  auto state = state_;
  for (;;) {
    // A send landing between this check and the wait leaves its ring buffered in the bell, so it
    // is not missed; a leftover ring merely causes another pass.
    if (auto got = state->take(*slot)) co_return *got;
    co_await slot->bell.async_receive(asio::use_awaitable);
  }
}

Broadcast::Broadcast(std::size_t capacity)
    : state_(std::make_shared<detail::BroadcastState>(capacity)) {}

Receiver Broadcast::subscribe(asio::any_io_executor executor) {
  const std::lock_guard lock(state_->mutex);
  auto slot = std::make_shared<detail::ReceiverSlot>(std::move(executor), state_->sent);
  std::erase_if(state_->slots, [](const auto& weak) { return weak.expired(); });
  state_->slots.push_back(slot);
  return Receiver(state_, std::move(slot));
}

bool Broadcast::send() {
  std::vector<std::shared_ptr<detail::ReceiverSlot>> live;
  {
    const std::lock_guard lock(state_->mutex);
    for (const auto& weak : state_->slots) {
      if (auto slot = weak.lock()) live.push_back(std::move(slot));
    }
    if (live.empty()) return false;
    ++state_->sent;
  }
  // Rung after unlocking. A full bell refuses the ring, which is harmless: one pending ring
  // already makes the receiver recheck the count.
  for (const auto& slot : live) slot->bell.try_send(boost::system::error_code{});
  return true;
}

}  // namespace rovedizi::wake
