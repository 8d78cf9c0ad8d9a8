// The global operator new and delete of the CRDT test binary, counting the bytes held (as
// malloc_usable_size reports them, or an arena's block size) for testing::MemoryWatch, and the
// watch's own check. Blocks come from the current arena as the process's own operators take them,
// so the document code under test runs on its arenas.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "crdt/testing/memory_watch.h"
#include "util/heap_arena.h"

namespace {

// These counters are constant-initialized, so allocations made while other globals are still being
// constructed are counted correctly.
std::atomic<long long> g_held{0};
std::atomic<long long> g_peak{0};
// An absolute total, not the budget itself: with 1000 bytes held at the start and a budget of 500,
// it is 1500.
std::atomic<long long> g_limit{-1};  // -1: no budget
std::atomic<long long> g_refused{0};
std::atomic<bool> g_watching{false};

long long held_by(void* p) {
  return static_cast<long long>(rovedizi::util::heap_block_size(p));
}

void* counted(void* p) {
  const long long n = held_by(p);
  // fetch_add returns the total before the addition, so n is added again to get the total with
  // this block. The block is already allocated here, as its real size is known only then; a
  // refusal has to undo both the count and the allocation.
  const long long now = g_held.fetch_add(n) + n;
  const long long limit = g_limit.load();
  if (limit >= 0 && now > limit) {
    g_held.fetch_sub(n);
    rovedizi::util::free_heap_block(p);
    g_refused.fetch_add(1);
    return nullptr;
  }
  long long peak = g_peak.load();
  // A failed exchange loads the current peak into `peak`, so the loop ends once this thread has
  // stored its total or another has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void* allocate(std::size_t size, std::size_t align) {
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = rovedizi::util::allocate_in_current_arena(size);
    // Zero bytes are asked for as one, since malloc(0) may return null, which would pass for a
    // failure.
    if (p == nullptr) p = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0) {
    p = nullptr;
  }
  return p ? counted(p) : nullptr;
}

void release(void* p) noexcept {
  if (!p) return;
  // The size has to be read while the block still exists, so this comes before the free.
  g_held.fetch_sub(held_by(p));
  rovedizi::util::free_heap_block(p);
}

// A refusal by the budget and a real lack of memory look the same to the caller: both throw
// bad_alloc.
void* allocate_or_throw(std::size_t size, std::size_t align) {
  void* p = allocate(size, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// The replaced forms of new and delete all end in allocate() and release(), so what is added for a
// block is taken off again whichever form frees it.
void* operator new(std::size_t size) {
  return allocate_or_throw(size, 0);
}
void* operator new[](std::size_t size) {
  return allocate_or_throw(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}

namespace rovedizi::crdt::testing {

MemoryWatch::MemoryWatch(std::optional<std::size_t> budget) : base_(g_held.load()) {
  // exchange returns the earlier value, so a second watch aborts before it can overwrite the
  // shared peak and limit.
  if (g_watching.exchange(true)) std::abort();  // one watch at a time
  g_peak.store(base_);
  g_refused.store(0);
  if (budget) g_limit.store(base_ + static_cast<long long>(*budget));
}

MemoryWatch::~MemoryWatch() {
  // The limit is lifted before the flag is cleared; in the other order, a watch started on another
  // thread could have its new limit wiped.
  g_limit.store(-1);
  g_watching.store(false);
}

std::size_t MemoryWatch::peak() const {
  return static_cast<std::size_t>(std::max(0LL, g_peak.load() - base_));
}

std::size_t MemoryWatch::refused() const {
  return static_cast<std::size_t>(g_refused.load());
}

namespace {

TEST(CrdtMemoryWatch, MeasuresThePeakAndRefusesPastTheBudget) {
  {
    MemoryWatch watch;
    { std::string big(1 << 20, 'x'); }
    std::string small(100, 'y');
    EXPECT_GE(watch.peak(), std::size_t{1} << 20);
    // The slack covers the terminator and the allocator's rounding. The small string comes after
    // the big one is freed, so it does not raise the peak.
    EXPECT_LT(watch.peak(), (std::size_t{1} << 20) + 4096);
  }
  // The block above ended the first watch; two alive at once would abort.
  MemoryWatch watch(std::size_t{1} << 16);
  EXPECT_THROW(std::string(1 << 20, 'x'), std::bad_alloc);
  EXPECT_EQ(watch.refused(), 1u);
  // The refused megabyte was taken off the count again, so 1000 bytes still fit the budget of
  // 65536.
  std::string fits(1000, 'z');
  EXPECT_EQ(fits.size(), 1000u);
}

}  // namespace
}  // namespace rovedizi::crdt::testing
