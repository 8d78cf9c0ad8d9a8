/*
 * Reports pass from a producer to a consumer through a queue under one mutex, with the overflow
 * marks kept in atomics outside it. Closing the senders lets the consumer drain what is left,
 * whereas closing the receiver discards it.
 */
#include "engine/checkouts/fs_watch/intake.h"

#include <utility>

namespace rovedizi::fs_watch {

EventIntake::EventIntake(std::size_t capacity, std::function<void()> wake)
    : capacity_(capacity), wake_(std::move(wake)) {}

void EventIntake::queue_event(const fs_events::Report& report) {
  // Watcher errors are not Events, so they pass this test and are queued.
  if (const auto* event = std::get_if<fs_events::Event>(&report);
      event && event->kind == fs_events::EventKind::Access)
    return;
  bool overflowed = false;
  {
    std::lock_guard lock(mutex_);
    if (senders_closed_ || receiver_closed_) return;
    // The newest report is the one dropped; those already queued keep their places. The wake below
    // still happens, so the consumer learns of the overflow.
    if (items_.size() >= capacity_) {
      overflowed = true;
    } else {
      items_.push_back({report, std::chrono::steady_clock::now()});
    }
  }
  if (overflowed) {
    overflow_.store(true, std::memory_order_release);
    notice_.store(true, std::memory_order_release);
  }
  if (wake_) wake_();
}

void EventIntake::close_senders() {
  {
    std::lock_guard lock(mutex_);
    // A repeated close returns here without a second wake.
    if (senders_closed_) return;
    senders_closed_ = true;
  }
  if (wake_) wake_();
}

std::optional<IntakeItem> EventIntake::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  IntakeItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool EventIntake::ended() const {
  std::lock_guard lock(mutex_);
  return senders_closed_ && items_.empty();
}

void EventIntake::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  items_.clear();
}

namespace {
// Closes the intake's senders when the handler that owns it is destroyed.
struct SenderGuard {
  std::shared_ptr<EventIntake> intake;
  ~SenderGuard() {
    if (intake) intake->close_senders();
  }
};
}  // namespace

fs_events::Handler intake_handler(std::shared_ptr<EventIntake> intake) {
  // Copies of the handler share one guard, so the senders close when the last copy goes. A guard
  // held by value would close them with the first copy destroyed.
  auto guard = std::make_shared<SenderGuard>();
  guard->intake = std::move(intake);
  return [guard](const fs_events::Report& report) { guard->intake->queue_event(report); };
}

}  // namespace rovedizi::fs_watch
