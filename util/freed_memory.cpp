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
  // Guarded by mutex: the timer (Asio timers are not safe to touch from two threads at once),
  // whether a wait is pending, and when the release is due.
  boost::asio::steady_timer timer{blocking_pool().get_executor()};
  bool armed = false;
  Clock::time_point due;
};

Release& pending_release() {
  // Never destroyed, like the pool its timer runs on.
  static auto* release = new Release;
  return *release;
}

std::atomic<std::uint64_t> releases_run{0};

void arm(Release& release);

void on_due(Release& release) {
  {
    std::lock_guard lock(release.mutex);
    // A note came after this wait began: wait on to the later due time.
    if (Clock::now() < release.due) {
      arm(release);
      return;
    }
    release.armed = false;
  }
  release_freed_memory();
}

// With the mutex held.
void arm(Release& release) {
  release.armed = true;
  release.timer.expires_at(release.due);
  release.timer.async_wait([&release](const boost::system::error_code&) { on_due(release); });
}

}  // namespace

void note_freed_memory() {
  auto& release = pending_release();
  std::lock_guard lock(release.mutex);
  release.due = Clock::now() + kFreedMemoryQuiet;
  if (!release.armed) arm(release);
}

void release_freed_memory() {
  ::malloc_trim(0);
  releases_run.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t freed_memory_releases() { return releases_run.load(std::memory_order_relaxed); }

}  // namespace rovedizi::util
