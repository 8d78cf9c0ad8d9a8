#pragma once

// The process-wide sync admission budget: every chat room socket, every dial of one and every
// chat sync HTTP request first takes a permit here, so a burst of rooms cannot exhaust the
// process's sockets or flood the edge.
//
// Pools (fair FIFO semaphores, never closed): 32 sockets, 4 dials, 8 HTTP requests, 6 bulk
// transfers (taken in addition to an HTTP permit) and a wait queue of 128, held only while an
// admission waits: the 129th concurrent waiter fails at once. Dials start at least 50 ms apart.
// When the process runs out of file descriptors, every admission holds back for 2 s.
//
// Thread-safe: every member may be called from any thread; an admission's waits resume on the
// awaiting coroutine's executor. Cancelling an awaiting coroutine (a deadline raced with `||`)
// returns everything that admission had taken, except a reserved dial slot, which stays used.
// The uncontended path takes its permits without sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "sync/budget/admission_refused.h"
#include "sync/budget/fair_semaphore.h"

namespace rovedizi::sync::budget {

inline constexpr std::size_t kSocketLimit = 32;
inline constexpr std::size_t kDialLimit = 4;
inline constexpr std::size_t kHttpLimit = 8;
inline constexpr std::size_t kBulkLimit = 6;
inline constexpr std::size_t kWaitQueueLimit = 128;
inline constexpr std::chrono::milliseconds kDialSpacing{50};
inline constexpr std::chrono::seconds kDescriptorPause{2};

// The budget's counters as the sync status reports them.
struct BudgetSnapshot {
  std::uint64_t sockets = 0;  // socket permits in use
  std::uint64_t socket_limit = kSocketLimit;
  std::uint64_t dials = 0;
  std::uint64_t dial_limit = kDialLimit;
  std::uint64_t http = 0;
  std::uint64_t http_limit = kHttpLimit;
  std::uint64_t waiting = 0;  // admissions waiting (wait queue permits in use)
  std::uint64_t socket_waiting = 0;
  bool resource_paused = false;

  // {"sockets","socketLimit","dials","dialLimit","http","httpLimit","waiting","socketWaiting",
  //  "resourcePaused"} in that order.
  boost::json::value to_json() const;
};

// One admitted use: a permit of its pool and, for a bulk transfer, a bulk permit. Dropping it
// gives them back at once. Must not outlive its budget (the global one lives forever).
class Admission {
 public:
  Admission() = default;
  Admission(FairSemaphore::Permit pool, FairSemaphore::Permit bulk)
      : pool_(std::move(pool)), bulk_(std::move(bulk)) {}
  Admission(Admission&&) noexcept = default;
  Admission& operator=(Admission&&) noexcept = default;

  bool held() const { return pool_.held(); }
  // Gives the permits back now.
  void reset() {
    pool_.release();
    bulk_.release();
  }

 private:
  FairSemaphore::Permit pool_;
  FairSemaphore::Permit bulk_;
};

using Admitted = std::expected<Admission, AdmissionRefused>;

class SyncBudget {
 public:
  // The process's budget: created on first use, never destroyed.
  static SyncBudget& global();

  SyncBudget();
  SyncBudget(const SyncBudget&) = delete;
  SyncBudget& operator=(const SyncBudget&) = delete;

  // A socket permit; counted in socketWaiting while it waits. Refused at once (QueueFull)
  // when 128 admissions wait.
  boost::asio::awaitable<Admitted> admit_socket();
  // A dial permit and the next dial slot (50 ms after the one before): returns at the slot,
  // once no descriptor pause holds.
  boost::asio::awaitable<Admitted> admit_dial();
  // An HTTP permit; a bulk transfer also takes a bulk permit, before it.
  boost::asio::awaitable<Admitted> admit_http(bool bulk);

  // Pauses every admission for 2 s (replacing an earlier pause) when the failure's OS error
  // is ENFILE or EMFILE; any other error, or none (0), changes nothing. Never waits.
  void pause_on_fd_exhaustion(int os_errno);
  void pause_on_fd_exhaustion(const std::error_code& error);

  // Returns once no descriptor pause holds (at once when none does); a pause renewed while it
  // sleeps makes it sleep again.
  boost::asio::awaitable<void> wait_resources();

  BudgetSnapshot snapshot() const;

 private:
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<Admitted> admit(FairSemaphore& pool, bool bulk);

  FairSemaphore sockets_{kSocketLimit};
  FairSemaphore dials_{kDialLimit};
  FairSemaphore http_{kHttpLimit};
  FairSemaphore bulk_{kBulkLimit};
  FairSemaphore wait_queue_{kWaitQueueLimit};

  mutable std::mutex pause_mutex_;
  std::optional<Clock::time_point> paused_until_;  // guarded by pause_mutex_
  std::mutex dial_mutex_;
  std::optional<Clock::time_point> next_dial_at_;  // guarded by dial_mutex_
  std::atomic<std::uint64_t> socket_waiting_{0};
};

}  // namespace rovedizi::sync::budget
