#include "util/freed_memory.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

using Clock = std::chrono::steady_clock;

// Notes from several threads in a burst, and one more while the first wait runs: one release,
// once the quiet after the last note has passed, and none after it.
TEST(FreedMemory, ABurstOfNotesFromManyThreadsReleasesOnceAfterTheLastNote) {
  const auto before = freed_memory_releases();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) note_freed_memory();
    });
  }
  for (auto& t : threads) t.join();
  const auto burst_end = Clock::now();
  std::this_thread::sleep_for(kFreedMemoryQuiet / 2);
  note_freed_memory();
  const auto last_note = Clock::now();
  EXPECT_EQ(freed_memory_releases(), before) << "released before the quiet after the burst";

  const auto limit = Clock::now() + std::chrono::seconds(20);
  while (freed_memory_releases() == before && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto released_at = Clock::now();
  EXPECT_EQ(freed_memory_releases(), before + 1);
  // Less a little: the note took its time before `last_note` was read.
  const auto slack = std::chrono::milliseconds(50);
  EXPECT_GE(released_at - last_note, kFreedMemoryQuiet - slack);
  EXPECT_GE(released_at - burst_end, kFreedMemoryQuiet + kFreedMemoryQuiet / 2 - slack);

  std::this_thread::sleep_for(kFreedMemoryQuiet + std::chrono::milliseconds(500));
  EXPECT_EQ(freed_memory_releases(), before + 1) << "released again with nothing noted";
}

}  // namespace
}  // namespace rovedizi::util
