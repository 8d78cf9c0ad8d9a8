#include "util/freed_memory.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/blocking.h"

namespace rovedizi::util {
namespace {

using Clock = std::chrono::steady_clock;

// The one pending release. The timer runs on the blocking pool, so the release runs there.
struct Release {
  std::mutex mutex;
  // Guarded by mutex: the timer (Asio timers are not safe to touch from two threads at once)
  // and when the release is due.
  boost::asio::steady_timer timer{blocking_pool().get_executor()};
  detail::QuietRelease schedule;
};

Release& pending_release() {
  // Never destroyed, like the pool its timer runs on.
  static auto* release = new Release;
  return *release;
}

std::atomic<std::uint64_t> releases_run{0};

void arm(Release& release, Clock::time_point at);

void on_due(Release& release) {
  {
    std::lock_guard lock(release.mutex);
    // A note came after this wait began: wait on to the later due time.
    if (auto later = release.schedule.woken(Clock::now())) {
      arm(release, *later);
      return;
    }
  }
  release_freed_memory();
}

// With the mutex held.
void arm(Release& release, Clock::time_point at) {
  release.timer.expires_at(at);
  release.timer.async_wait([&release](const boost::system::error_code&) { on_due(release); });
}

}  // namespace

void note_freed_memory() {
  auto& release = pending_release();
  std::lock_guard lock(release.mutex);
  if (release.schedule.note(Clock::now())) arm(release, release.schedule.due());
}

void release_freed_memory() {
  ::malloc_trim(0);
  releases_run.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t freed_memory_releases() {
  return releases_run.load(std::memory_order_relaxed);
}

bool freed_memory_release_pending() {
  auto& release = pending_release();
  std::lock_guard lock(release.mutex);
  return release.schedule.pending();
}

}  // namespace rovedizi::util
