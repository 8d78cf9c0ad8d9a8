#include "util/heap_arena.h"

#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

struct Block {
  void* at = nullptr;
  std::size_t size = 0;
  unsigned char fill = 0;
};

Block make_block(std::size_t size, unsigned char fill) {
  Block block{::operator new(size), size, fill};
  std::memset(block.at, fill, size);
  return block;
}

bool intact(const Block& block) {
  const auto* bytes = static_cast<const unsigned char*>(block.at);
  for (std::size_t i = 0; i < block.size; ++i)
    if (bytes[i] != block.fill) return false;
  return true;
}

// Every size an arena serves comes from it while it is current, and no other allocation does:
// not one past the largest size, not one with no arena current, not one after the scope.
TEST(HeapArena, ServesTheSizesItHoldsOnlyWhileCurrent) {
  HeapArena* arena = open_heap_arena();
  ASSERT_NE(arena, nullptr);
  std::vector<void*> inside;
  void* too_large = nullptr;
  {
    ArenaScope scope(arena);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                             std::size_t{17}, std::size_t{128}, std::size_t{129}, std::size_t{1000},
                             kArenaLargestBlock - 1, kArenaLargestBlock})
      inside.push_back(::operator new(size));
    too_large = ::operator new(kArenaLargestBlock + 1);
  }
  void* after = ::operator new(64);
  for (void* block : inside) EXPECT_TRUE(in_heap_arena(block));
  EXPECT_FALSE(in_heap_arena(too_large));
  EXPECT_FALSE(in_heap_arena(after));
  for (void* block : inside) ::operator delete(block);
  ::operator delete(too_large);
  ::operator delete(after);
  close_heap_arena(arena);
}

TEST(HeapArena, ScopesNestAndRestoreTheArenaBefore) {
  HeapArena* outer = open_heap_arena();
  HeapArena* inner = open_heap_arena();
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(inner, nullptr);
  const auto before = heap_arena_counts().chunks;
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  void* d = nullptr;
  {
    ArenaScope first(outer);
    a = ::operator new(32);
    {
      ArenaScope second(inner);
      b = ::operator new(32);
      {
        ArenaScope none(nullptr);
        c = ::operator new(32);
      }
    }
    d = ::operator new(32);
  }
  EXPECT_TRUE(in_heap_arena(a));
  EXPECT_TRUE(in_heap_arena(b));
  EXPECT_FALSE(in_heap_arena(c));
  EXPECT_TRUE(in_heap_arena(d));
  // One chunk each: a and d share the outer arena's, b has the inner's.
  EXPECT_EQ(heap_arena_counts().chunks, before + 2);
  for (void* block : {a, b, c, d}) ::operator delete(block);
  close_heap_arena(outer);
  close_heap_arena(inner);
  EXPECT_EQ(heap_arena_counts().chunks, before);
}

// Blocks of many sizes made and freed in a random order keep their contents: no block given
// out twice, none overlapping another.
TEST(HeapArena, BlocksKeepTheirBytesThroughRandomAllocationAndFrees) {
  HeapArena* arena = open_heap_arena();
  ASSERT_NE(arena, nullptr);
  std::mt19937 random(7);
  std::vector<Block> live;
  {
    ArenaScope scope(arena);
    for (int step = 0; step < 40000; ++step) {
      if (!live.empty() && random() % 3 == 0) {
        const std::size_t pick = random() % live.size();
        ASSERT_TRUE(intact(live[pick])) << "block of " << live[pick].size << " bytes";
        ::operator delete(live[pick].at);
        live[pick] = live.back();
        live.pop_back();
      } else {
        const std::size_t size = 1 + random() % (random() % 8 == 0 ? kArenaLargestBlock : 200);
        live.push_back(make_block(size, static_cast<unsigned char>(step)));
      }
    }
  }
  for (const Block& block : live) {
    EXPECT_TRUE(intact(block));
    ::operator delete(block.at);
  }
  close_heap_arena(arena);
}

// The owner's close gives back every chunk with no live block at once. A block kept past the
// close (a result a change handed back) keeps its chunk, and the arena, until it is freed.
TEST(HeapArena, AClosedArenaGoesWithItsLastBlock) {
  const HeapArenaCounts before = heap_arena_counts();
  HeapArena* arena = open_heap_arena();
  ASSERT_NE(arena, nullptr);
  std::vector<void*> blocks;
  void* kept = nullptr;
  {
    ArenaScope scope(arena);
    for (int i = 0; i < 5000; ++i) blocks.push_back(::operator new(48));
    kept = ::operator new(300);
    std::memset(kept, 0x5a, 300);
  }
  EXPECT_GT(heap_arena_counts().chunks, before.chunks + 1);
  EXPECT_EQ(heap_arena_counts().open_arenas, before.open_arenas + 1);
  for (void* block : blocks) ::operator delete(block);
  close_heap_arena(arena);

  const HeapArenaCounts closed = heap_arena_counts();
  EXPECT_EQ(closed.chunks, before.chunks + 1) << "only the kept block's chunk stays";
  EXPECT_EQ(closed.open_arenas, before.open_arenas + 1);
  EXPECT_EQ(static_cast<unsigned char*>(kept)[299], 0x5a);

  ::operator delete(kept);
  const HeapArenaCounts gone = heap_arena_counts();
  EXPECT_EQ(gone.chunks, before.chunks);
  EXPECT_EQ(gone.open_arenas, before.open_arenas);
  ASSERT_GT(gone.spare_chunks, 0u) << "its chunks wait for the next arena";

  // The next arena takes a chunk given back.
  HeapArena* next = open_heap_arena();
  ASSERT_NE(next, nullptr);
  void* fresh = nullptr;
  {
    ArenaScope scope(next);
    fresh = ::operator new(48);
  }
  EXPECT_EQ(heap_arena_counts().spare_chunks, gone.spare_chunks - 1);
  ::operator delete(fresh);
  close_heap_arena(next);
}

// A block made and freed over and over in an open arena reuses one chunk instead of taking and
// giving back a chunk each time.
TEST(HeapArena, AnOpenArenaKeepsOneEmptyChunkPerSize) {
  HeapArena* arena = open_heap_arena();
  ASSERT_NE(arena, nullptr);
  const auto before = heap_arena_counts();
  {
    ArenaScope scope(arena);
    for (int i = 0; i < 1000; ++i) ::operator delete(::operator new(100));
  }
  const auto after = heap_arena_counts();
  EXPECT_EQ(after.chunks, before.chunks + 1);
  EXPECT_LE(after.spare_chunks, before.spare_chunks) << "a chunk was given back on the way";
  close_heap_arena(arena);
  EXPECT_EQ(heap_arena_counts().chunks, before.chunks);
}

// Blocks made on one thread are freed on others while the maker goes on allocating, and the
// arena's owner closes it before the last of them are freed.
TEST(HeapArena, BlocksFreedOnOtherThreadsWhileTheArenaGrows) {
  const auto before = heap_arena_counts();
  HeapArena* arena = open_heap_arena();
  ASSERT_NE(arena, nullptr);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<Block>> handed(kThreads);
  {
    ArenaScope scope(arena);
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kPerThread; ++i)
        handed[t].push_back(make_block(16 + (i % 20) * 24, static_cast<unsigned char>(t + 1)));
  }
  std::vector<std::thread> freers;
  std::vector<int> damaged(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    freers.emplace_back([&, t] {
      for (const Block& block : handed[t]) {
        if (!intact(block)) ++damaged[t];
        ::operator delete(block.at);
      }
    });
  }
  std::vector<Block> more;
  {
    ArenaScope scope(arena);
    for (int i = 0; i < kPerThread; ++i) more.push_back(make_block(40, 0x77));
  }
  close_heap_arena(arena);
  for (auto& freer : freers) freer.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(damaged[t], 0) << "thread " << t;
  for (const Block& block : more) {
    EXPECT_TRUE(intact(block));
    ::operator delete(block.at);
  }
  EXPECT_EQ(heap_arena_counts().chunks, before.chunks);
  EXPECT_EQ(heap_arena_counts().open_arenas, before.open_arenas);
}

// Library containers built under a scope and destroyed after it, as a document's members are.
TEST(HeapArena, ContainersBuiltInAnArenaAreFreedAfterItsScope) {
  const auto before = heap_arena_counts();
  HeapArena* arena = open_heap_arena();
  ASSERT_NE(arena, nullptr);
  auto words = std::make_unique<std::vector<std::string>>();
  {
    ArenaScope scope(arena);
    for (int i = 0; i < 3000; ++i)
      words->push_back("a word long enough for a block " + std::to_string(i));
  }
  EXPECT_TRUE(in_heap_arena(words->back().data()));
  EXPECT_EQ(words->at(1234), "a word long enough for a block 1234");
  words.reset();
  close_heap_arena(arena);
  EXPECT_EQ(heap_arena_counts().chunks, before.chunks);
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer an arena block is checked as a heap block would be: a read after
// its free and a write past the size asked for are reported.
TEST(HeapArenaDeathTest, AccessesOutsideALiveBlockAreReported) {
  HeapArena* arena = open_heap_arena();
  ASSERT_NE(arena, nullptr);
  const auto block_of_40 = [arena] {
    ArenaScope scope(arena);
    return static_cast<char*>(::operator new(40));
  };
  EXPECT_DEATH(
      {
        char* volatile block = block_of_40();
        ::operator delete(block);
        volatile char read = block[0];
        (void)read;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        char* block = block_of_40();
        block[39] = 1;
        static_cast<volatile char*>(block)[40] = 1;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        char* volatile block = block_of_40();
        ::operator delete(block);
        ::operator delete(block);
      },
      "an arena block freed twice");
  close_heap_arena(arena);
}
#endif

// Scopes end in the reverse order of their start: one ended under a later one would leave the
// later one's arena current after its scope, to be allocated from once its owner closed it.
TEST(HeapArenaDeathTest, AScopeEndedBeforeALaterOneStops) {
  HeapArena* first = open_heap_arena();
  HeapArena* second = open_heap_arena();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_DEATH(
      {
        ArenaScope outer(first);
        ArenaScope inner(second);
        outer.end();
      },
      "");
  close_heap_arena(first);
  close_heap_arena(second);
}

}  // namespace
}  // namespace rovedizi::util
