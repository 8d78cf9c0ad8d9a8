#include "util/freed_memory.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/testing/eventually.h"

namespace rovedizi::util {
namespace {

using Clock = std::chrono::steady_clock;
using detail::QuietRelease;

// A burst of notes and one more while the first wait runs, on times the test gives: one wait,
// which ends at the quiet after the first note and waits on to the quiet after the last; the
// release then, and nothing pending after it until the next note.
TEST(FreedMemory, ABurstOfNotesWaitsForTheQuietAfterTheLastNote) {
  QuietRelease schedule;
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(schedule.note(start));
  for (int i = 1; i < 400; ++i) EXPECT_FALSE(schedule.note(start + std::chrono::microseconds(i)));
  const auto last_note = start + kFreedMemoryQuiet / 2;
  EXPECT_FALSE(schedule.note(last_note));
  const auto first_due = start + kFreedMemoryQuiet;
  EXPECT_EQ(schedule.woken(first_due), last_note + kFreedMemoryQuiet);
  EXPECT_TRUE(schedule.pending());
  EXPECT_EQ(schedule.woken(last_note + kFreedMemoryQuiet - std::chrono::milliseconds(1)),
            last_note + kFreedMemoryQuiet);
  EXPECT_EQ(schedule.woken(last_note + kFreedMemoryQuiet), std::nullopt);
  EXPECT_FALSE(schedule.pending());
  // The next note begins a wait of its own.
  EXPECT_TRUE(schedule.note(last_note + 3 * kFreedMemoryQuiet));
  EXPECT_EQ(schedule.due(), last_note + 4 * kFreedMemoryQuiet);
}

// Notes from several threads in a burst: one release, once the quiet after the last note has
// passed, and nothing pending after it.
TEST(FreedMemory, ABurstOfNotesFromManyThreadsReleasesOnceAfterTheLastNote) {
  const auto before = freed_memory_releases();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) note_freed_memory();
    });
  }
  for (auto& t : threads) t.join();
  const auto last_note = Clock::now();
  EXPECT_TRUE(freed_memory_release_pending());

  ASSERT_TRUE(testing::eventually([&] { return freed_memory_releases() != before; }));
  const auto released_at = Clock::now();
  // Less a little: the note took its time before `last_note` was read.
  const auto slack = std::chrono::milliseconds(50);
  EXPECT_GE(released_at - last_note, kFreedMemoryQuiet - slack);
  // With nothing pending, nothing more is released until the next note.
  EXPECT_FALSE(freed_memory_release_pending());
  EXPECT_EQ(freed_memory_releases(), before + 1);
}

}  // namespace
}  // namespace rovedizi::util
