#pragma once

// The bounded event intake between a native watcher's thread and one consumer task: the
// watcher's handler offers every report without waiting; a full queue drops the report, sets
// the overflow flag and raises the overflow notice, which the consumer answers with a full
// resynchronisation. Access events never enter the queue.
//
// Thread-safety: `queue_event` runs on the watcher's thread, everything else on the consumer's;
// both sides may run at once. The wake function is called without any lock held, from either
// side, after an item was queued, after an overflow and when the queue closes; it must not
// block (the consumer posts a wake-up to its executor).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/fs_events/fs_events.h"

namespace rovedizi::fs_watch {

struct IntakeItem {
  fs_events::Report report;
  std::chrono::steady_clock::time_point arrived;  // when the handler received it
};

class EventIntake {
 public:
  EventIntake(std::size_t capacity, std::function<void()> wake);

  // The handler side. Stamps the report with the current monotonic time and queues it, or drops
  // it (full: overflow; closed or consumer gone: silently).
  void queue_event(const fs_events::Report& report);
  // Every sender is gone: the consumer reads what is queued, then sees the end.
  void close_senders();

  // The consumer side.
  std::optional<IntakeItem> try_pop();
  // No item queued and no sender left.
  bool ended() const;
  // The consumer went away: later reports are dropped.
  void close_receiver();
  // The overflow flag, set by the handler, cleared by the consumer.
  std::atomic<bool>& overflow() { return overflow_; }
  // True once for each raised overflow notice since the last call.
  bool take_overflow_notice() { return notice_.exchange(false, std::memory_order_acq_rel); }

 private:
  const std::size_t capacity_;
  const std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<IntakeItem> items_;  // guarded by mutex_
  bool senders_closed_ = false;   // guarded by mutex_
  bool receiver_closed_ = false;  // guarded by mutex_
  std::atomic<bool> overflow_{false};
  std::atomic<bool> notice_{false};
};

// The handler of a native watcher that feeds `intake`. When the watcher (and so this handler)
// is destroyed, the intake's senders close.
fs_events::Handler intake_handler(std::shared_ptr<EventIntake> intake);

}  // namespace rovedizi::fs_watch
