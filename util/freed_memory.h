#pragma once

// Handing freed memory back to the system. The C library's allocator keeps the pages of freed
// blocks in its arenas (one per thread that allocated, up to eight per core) for the next
// allocation, and gives back only the free top of each heap, and only past its threshold. So
// what a closed document or an ended session freed stays resident until something the same
// size is allocated again in the same arena, which may be never. `note_freed_memory` is called
// where the engine has just let go of much memory (a document leaving the host, a run's
// session ending): the release runs on the blocking pool once no note has come for
// `kFreedMemoryQuiet`, so a burst of closes costs one release, and a process with nothing
// freed is never woken for it. Thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace rovedizi::util {

// How long after the last note the release runs.
inline constexpr std::chrono::milliseconds kFreedMemoryQuiet{2000};

// Asks for one release of the allocator's free pages `kFreedMemoryQuiet` after the last
// note. Never blocks; may be called from any thread.
void note_freed_memory();

// Releases now, on the calling thread: every arena's free pages are handed back to the kernel,
// and their addresses stay reserved. Takes each arena's lock in turn; costs about a millisecond per
// hundred megabytes of heap.
void release_freed_memory();

// How many releases have run in this process.
std::uint64_t freed_memory_releases();

// Whether a release waits for its quiet (a note came since the last release).
bool freed_memory_release_pending();

namespace detail {

// When the release runs, on the times it is given: the one pending wait and its due time.
class QuietRelease {
 public:
  using Clock = std::chrono::steady_clock;

  // A note at `now`: true when a wait is to begin (none is pending).
  bool note(Clock::time_point now) {
    due_ = now + kFreedMemoryQuiet;
    return !std::exchange(pending_, true);
  }
  // The pending wait ended at `now`: the time to wait on to when a note came after it began,
  // else nothing, and the release runs.
  std::optional<Clock::time_point> woken(Clock::time_point now) {
    if (now < due_) return due_;
    pending_ = false;
    return std::nullopt;
  }
  bool pending() const { return pending_; }
  Clock::time_point due() const { return due_; }

 private:
  bool pending_ = false;
  Clock::time_point due_{};
};

}  // namespace detail

}  // namespace rovedizi::util
