/*
 * Admits sockets, dials and HTTP requests against shared permit pools. The three public admit
 * calls go through admit, which takes a wait queue permit, then a bulk permit if asked, then the
 * pool's permit, and last sits out a descriptor pause; admit_dial then also waits for its spacing
 * slot. pause_on_fd_exhaustion sets the time that wait_resources sleeps towards. Both mutexes are
 * released before a coroutine suspends, so neither is held across a wait.
 */
#include "sync/budget/sync_budget.h"

#include <cerrno>

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rovedizi::sync::budget {

namespace asio = boost::asio;

namespace {

// Counts one admission in socketWaiting for as long as it runs, however it ends.
class CountedWait {
 public:
  explicit CountedWait(std::atomic<std::uint64_t>& counter) : counter_(counter) { ++counter_; }
  CountedWait(const CountedWait&) = delete;
  CountedWait& operator=(const CountedWait&) = delete;
  ~CountedWait() { --counter_; }

 private:
  std::atomic<std::uint64_t>& counter_;
};

// A cancelled wait throws out of the co_await, which unwinds the awaiting coroutines and so drops
// the permits they hold.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, at);
  auto sleeping = timer.async_wait(asio::use_awaitable);
  co_await std::move(sleeping);
}

}  // namespace

SyncBudget& SyncBudget::global() {
  static SyncBudget* const budget = new SyncBudget();
  return *budget;
}

SyncBudget::SyncBudget() = default;

asio::awaitable<Admitted> SyncBudget::admit(FairSemaphore& pool, bool bulk) {
  // The wait queue's permit is held only while this admission waits, and dropped before the
  // admission is handed back.
  auto queued = wait_queue_.try_acquire();
  // One queue serves every pool: with 128 admissions waiting for sockets, an HTTP request is
  // refused here even when HTTP permits are free. Nothing else has been taken yet.
  if (!queued) {
    co_return std::unexpected(AdmissionRefused{AdmissionRefused::Case::QueueFull});
  }
  FairSemaphore::Permit bulk_permit;
  // Bulk comes first so that a transfer waiting for it holds no HTTP permit. At most 6 of the 8
  // HTTP permits can then go to bulk transfers, leaving 2 for other requests.
  if (bulk) {
    auto taking = bulk_.acquire();
    auto taken = co_await std::move(taking);
    bulk_permit = std::move(taken);
  }
  auto taking = pool.acquire();
  auto permit = co_await std::move(taking);
  auto waiting = wait_resources();
  co_await std::move(waiting);
  queued.reset();
  co_return Admission(std::move(permit), std::move(bulk_permit));
}

asio::awaitable<Admitted> SyncBudget::admit_socket() {
  CountedWait counted(socket_waiting_);
  auto admitting = admit(sockets_, false);
  auto admitted = co_await std::move(admitting);
  co_return std::move(admitted);
}

asio::awaitable<Admitted> SyncBudget::admit_dial() {
  auto admitting = admit(dials_, false);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted);
  // Each dial reserves the next slot; an abandoned dial leaves its slot used, so the spacing
  // holds however callers come and go.
  Clock::time_point slot;
  {
    std::lock_guard lock(dial_mutex_);
    const auto now = Clock::now();
    // Idle time earns no burst: with the next slot at 100 ms and now at 120 ms, this dial gets
    // 120, and two more arriving at once get 170 and 220.
    slot = std::max(next_dial_at_.value_or(now), now);
    next_dial_at_ = slot + kDialSpacing;
  }
  if (slot > Clock::now()) {
    auto sleeping = sleep_until(slot);
    co_await std::move(sleeping);
  }
  // A pause may have begun during the sleep for the slot, after admit had already checked for one.
  auto waiting = wait_resources();
  co_await std::move(waiting);
  co_return std::move(admitted);
}

asio::awaitable<Admitted> SyncBudget::admit_http(bool bulk) {
  auto admitting = admit(http_, bulk);
  auto admitted = co_await std::move(admitting);
  co_return std::move(admitted);
}

void SyncBudget::pause_on_fd_exhaustion(int os_errno) {
  if (os_errno != ENFILE && os_errno != EMFILE) return;
  {
    std::lock_guard lock(pause_mutex_);
    paused_until_ = Clock::now() + kDescriptorPause;
  }
  spdlog::warn("sync admission paused: process file descriptors exhausted");
}

void SyncBudget::pause_on_fd_exhaustion(const std::error_code& error) {
  // The number is an errno only in these categories; another category may use the same value for
  // something else.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    pause_on_fd_exhaustion(error.value());
  }
}

asio::awaitable<void> SyncBudget::wait_resources() {
  for (;;) {
    std::optional<Clock::time_point> until;
    {
      std::lock_guard lock(pause_mutex_);
      until = paused_until_;
    }
    // An expired time is left in place and simply counts as no pause. A pause ending at 2 s but
    // renewed at 1.5 s is read again on waking and sleeps on to 3.5 s.
    if (!until || *until <= Clock::now()) co_return;
    auto sleeping = sleep_until(*until);
    co_await std::move(sleeping);
  }
}

BudgetSnapshot SyncBudget::snapshot() const {
  BudgetSnapshot s;
  // The counters are read one after another, not under a common lock, so under load they may not
  // describe a single instant.
  s.sockets = sockets_.capacity() - sockets_.available();
  s.dials = dials_.capacity() - dials_.available();
  s.http = http_.capacity() - http_.available();
  s.waiting = wait_queue_.capacity() - wait_queue_.available();
  s.socket_waiting = socket_waiting_.load();
  {
    std::lock_guard lock(pause_mutex_);
    s.resource_paused = paused_until_ && *paused_until_ > Clock::now();
  }
  return s;
}

}  // namespace rovedizi::sync::budget
