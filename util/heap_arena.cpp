#include "util/heap_arena.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define ROVEDIZI_ARENA_UNDER_ASAN 1
// The allocator's own reads and writes of freed blocks (the free list runs through them).
#define ROVEDIZI_ARENA_UNCHECKED __attribute__((no_sanitize_address))
#else
#define ROVEDIZI_ARENA_UNDER_ASAN 0
#define ROVEDIZI_ARENA_UNCHECKED
#endif

namespace rovedizi::util {
namespace {

// Arenas cut their memory in chunks of this size, aligned to it, so a block's chunk is its
// address rounded down. Each chunk serves one block size.
constexpr std::size_t kChunk = std::size_t{64} << 10;
// The chunk's header, before its first block (a multiple of 16, so every block is 16-aligned).
constexpr std::size_t kHeader = 64;
// Address space reserved for arenas (reserved only: pages are committed chunk by chunk).
constexpr std::size_t kRegion = std::size_t{64} << 30;
constexpr std::size_t kRegionChunks = kRegion / kChunk;

#if ROVEDIZI_ARENA_UNDER_ASAN
// Poisoned bytes after each block, and how many freed blocks wait before they are used again.
constexpr std::size_t kRedzone = 16;
constexpr std::size_t kQuarantine = 256;
#else
constexpr std::size_t kRedzone = 0;
#endif

// Block sizes: every 16 bytes up to 128, then four steps per doubling.
constexpr std::array<std::uint32_t, 28> kClassSizes = {
    16,  32,  48,  64,  80,  96,   112,  128,  160,  192,  224,  256,  320,  384,
    448, 512, 640, 768, 896, 1024, 1280, 1536, 1792, 2048, 2560, 3072, 3584, 4096};
constexpr std::size_t kClasses = kClassSizes.size();
static_assert(kClassSizes.back() == kArenaLargestBlock + kRedzone);

// The class of the smallest block that holds `size` bytes (1 .. kArenaLargestBlock; 0 counts
// as 1).
constexpr std::size_t class_of(std::size_t size) {
  if (size <= 128) return size == 0 ? 0 : (size - 1) / 16;
  const std::size_t log = std::bit_width(size - 1) - 1;  // 7 .. 11
  const std::size_t base = std::size_t{1} << log;
  return 8 + (log - 7) * 4 + (size - 1 - base) / (base / 4);
}
static_assert(class_of(1) == 0 && class_of(16) == 0 && class_of(17) == 1 && class_of(128) == 7);
static_assert(class_of(129) == 8 && class_of(160) == 8 && class_of(161) == 9);
static_assert(class_of(256) == 11 && class_of(257) == 12 &&
              class_of(kClassSizes.back()) == kClasses - 1);

// A chunk's header. Set when its arena takes it; the rest guarded by that arena's mutex.
struct Chunk {
  HeapArena* arena = nullptr;
  // Neighbours in the arena's list of its class's chunks with room.
  Chunk* prev = nullptr;
  Chunk* next = nullptr;
  void* freed = nullptr;  // blocks given back, linked through their first word
  std::uint32_t block = 0;
  std::uint32_t live = 0;
  std::uint32_t bump = 0;  // offset of the first block never handed out
  std::uint32_t size_class = 0;
  bool listed = false;  // in the list of chunks with room
};
static_assert(sizeof(Chunk) <= kHeader);

// The reserved range; both 0 until it is reserved. The size is stored last and read first,
// so a delete that sees a size also sees the base.
std::atomic<std::uintptr_t> region_base{0};
std::atomic<std::size_t> region_size{0};

thread_local HeapArena* current_arena __attribute__((tls_model("initial-exec"))) = nullptr;

std::atomic<std::uint64_t> arenas_open{0};
std::atomic<std::uint64_t> chunks_held{0};

// Where chunks come from and go back to. Nothing here allocates: the allocator must not call
// itself.
struct ChunkSupply {
  std::mutex mutex;
  std::size_t cut = 0;  // chunks cut from the range so far
  // Indexes of chunks given back, used again first. Only the used part of it is ever touched.
  std::uint32_t spare[kRegionChunks];
  std::size_t spares = 0;
};

ChunkSupply& supply() {
  // Never destroyed: blocks may be freed while the process exits.
  static auto* supply = [] {
    void* memory = std::malloc(sizeof(ChunkSupply));
    if (memory == nullptr) std::abort();  // at the first arena's opening, nothing to fall back on
    return new (memory) ChunkSupply;
  }();
  return *supply;
}

bool reserve_region() {
  static const bool reserved = [] {
    void* range = ::mmap(nullptr, kRegion + kChunk, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return false;
    const std::uintptr_t base =
        (reinterpret_cast<std::uintptr_t>(range) + kChunk - 1) & ~(std::uintptr_t{kChunk} - 1);
    region_base.store(base, std::memory_order_relaxed);
    region_size.store(kRegion, std::memory_order_release);
    return true;
  }();
  return reserved;
}

void poison(const void* block, std::size_t size) {
#if ROVEDIZI_ARENA_UNDER_ASAN
  ASAN_POISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
}

void unpoison(const void* block, std::size_t size) {
#if ROVEDIZI_ARENA_UNDER_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
}

Chunk* chunk_at(std::size_t index) {
  return reinterpret_cast<Chunk*>(region_base.load(std::memory_order_relaxed) + index * kChunk);
}

// A chunk for an arena; null when the range is used up or the system refuses.
ROVEDIZI_ARENA_UNCHECKED Chunk* take_chunk() {
  ChunkSupply& s = supply();
  std::lock_guard lock(s.mutex);
  Chunk* chunk = nullptr;
  if (s.spares > 0) {
    chunk = chunk_at(s.spare[--s.spares]);
  } else {
    if (s.cut == kRegionChunks) return nullptr;
    chunk = chunk_at(s.cut);
    if (::mprotect(chunk, kChunk, PROT_READ | PROT_WRITE) != 0) return nullptr;
#if ROVEDIZI_ARENA_UNDER_ASAN
    // The leak checker reads the pointers arena blocks hold to other blocks.
    __lsan_register_root_region(chunk, kChunk);
#endif
    ++s.cut;
  }
  chunks_held.fetch_add(1, std::memory_order_relaxed);
  // Until a block is handed out, its bytes are off limits.
  poison(reinterpret_cast<char*>(chunk) + kHeader, kChunk - kHeader);
  return new (chunk) Chunk;
}

// Hands a chunk's pages back to the system; its addresses are kept for the next arena.
ROVEDIZI_ARENA_UNCHECKED void give_back(Chunk* chunk) {
  const std::size_t index =
      (reinterpret_cast<std::uintptr_t>(chunk) - region_base.load(std::memory_order_relaxed)) /
      kChunk;
  ::madvise(chunk, kChunk, MADV_DONTNEED);
  chunks_held.fetch_sub(1, std::memory_order_relaxed);
  ChunkSupply& s = supply();
  std::lock_guard lock(s.mutex);
  s.spare[s.spares++] = static_cast<std::uint32_t>(index);
}

}  // namespace

class HeapArena {
 public:
  // Null when no chunk can be had.
  ROVEDIZI_ARENA_UNCHECKED void* allocate(std::size_t size) {
    const std::size_t size_class = class_of(size + kRedzone);
    std::lock_guard lock(mutex_);
    Chunk* chunk = room_[size_class];
    if (chunk == nullptr) {
      chunk = take_chunk();
      if (chunk == nullptr) return nullptr;
      chunk->arena = this;
      chunk->block = kClassSizes[size_class];
      chunk->bump = kHeader;
      chunk->size_class = static_cast<std::uint32_t>(size_class);
      link(chunk);
      ++chunks_;
    }
    void* block = nullptr;
    if (chunk->freed != nullptr) {
      block = chunk->freed;
      chunk->freed = *static_cast<void**>(block);
    } else {
      block = reinterpret_cast<char*>(chunk) + chunk->bump;
      chunk->bump += chunk->block;
    }
    ++chunk->live;
    if (chunk->freed == nullptr && chunk->bump + chunk->block > kChunk) unlink(chunk);
    // At least a byte under the sanitizer, so that a block of none reads as live to the check
    // for a second free.
    unpoison(block, std::max<std::size_t>(size, ROVEDIZI_ARENA_UNDER_ASAN));
    return block;
  }

  // `block` is an arena block.
  ROVEDIZI_ARENA_UNCHECKED static void free_block(void* block) {
    HeapArena* arena = chunk_of(block)->arena;
    bool gone = false;
    {
      std::lock_guard lock(arena->mutex_);
#if ROVEDIZI_ARENA_UNDER_ASAN
      if (__asan_address_is_poisoned(block)) {
        std::fputs("ERROR: an arena block freed twice\n", stderr);
        __asan_describe_address(block);
        __sanitizer_print_stack_trace();
        std::abort();
      }
      poison(block, chunk_of(block)->block);
      if (!arena->closed_) {
        // The block waits, poisoned, behind the arena's later frees; the oldest waiting one is
        // freed in its stead.
        std::swap(block, arena->quarantine_[arena->next_quarantined_]);
        arena->next_quarantined_ = (arena->next_quarantined_ + 1) % kQuarantine;
        if (block == nullptr) return;
      }
#endif
      arena->release(block);
      gone = arena->closed_ && arena->chunks_ == 0;
    }
    if (gone) destroy(arena);
  }

  ROVEDIZI_ARENA_UNCHECKED void close() {
    bool gone = false;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
#if ROVEDIZI_ARENA_UNDER_ASAN
      for (void*& waiting : quarantine_) {
        if (waiting != nullptr) release(std::exchange(waiting, nullptr));
      }
#endif
      for (Chunk* head : room_) {
        for (Chunk* chunk = head; chunk != nullptr;) {
          Chunk* next = chunk->next;
          if (chunk->live == 0) drop(chunk);
          chunk = next;
        }
      }
      gone = chunks_ == 0;
    }
    if (gone) destroy(this);
  }

  // The bytes `block` may use.
  static std::size_t block_size(const void* block) {
    return chunk_of(block)->block - kRedzone;
  }

  static HeapArena* create() {
    // From the C library, not from an arena: an arena may be opened while another is current.
    void* memory = std::malloc(sizeof(HeapArena));
    if (memory == nullptr) return nullptr;
    arenas_open.fetch_add(1, std::memory_order_relaxed);
    return new (memory) HeapArena;
  }

 private:
  static void destroy(HeapArena* arena) {
    arena->~HeapArena();
    std::free(arena);
    arenas_open.fetch_sub(1, std::memory_order_relaxed);
  }

  ROVEDIZI_ARENA_UNCHECKED void link(Chunk* chunk) {
    Chunk*& head = room_[chunk->size_class];
    chunk->prev = nullptr;
    chunk->next = head;
    if (head != nullptr) head->prev = chunk;
    head = chunk;
    chunk->listed = true;
  }

  ROVEDIZI_ARENA_UNCHECKED void unlink(Chunk* chunk) {
    if (chunk->prev != nullptr) {
      chunk->prev->next = chunk->next;
    } else {
      room_[chunk->size_class] = chunk->next;
    }
    if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
    chunk->prev = chunk->next = nullptr;
    chunk->listed = false;
  }

  static Chunk* chunk_of(const void* block) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) &
                                    ~(std::uintptr_t{kChunk} - 1));
  }

  // With mutex_ held: `block` goes back on its chunk's free list.
  ROVEDIZI_ARENA_UNCHECKED void release(void* block) {
    Chunk* chunk = chunk_of(block);
    if (chunk->live == 0) std::abort();  // a chunk with no live block cannot hold this one
    *static_cast<void**>(block) = chunk->freed;
    chunk->freed = block;
    --chunk->live;
    if (!chunk->listed) link(chunk);
    // An open arena keeps one empty chunk per class, so a block made and freed again and
    // again does not cost a chunk each time.
    if (chunk->live == 0 &&
        (closed_ || room_[chunk->size_class] != chunk || chunk->next != nullptr)) {
      drop(chunk);
    }
  }

  // Gives an empty chunk back.
  ROVEDIZI_ARENA_UNCHECKED void drop(Chunk* chunk) {
    if (chunk->listed) unlink(chunk);
    --chunks_;
    give_back(chunk);
  }

  std::mutex mutex_;
  // Guarded by mutex_: per class, the chunks with a free block or room never used; how many
  // chunks the arena holds; whether its owner is done with it.
  std::array<Chunk*, kClasses> room_{};
  std::size_t chunks_ = 0;
  bool closed_ = false;
#if ROVEDIZI_ARENA_UNDER_ASAN
  // The last frees, held back from reuse (a ring; null where no block waits).
  std::array<void*, kQuarantine> quarantine_{};
  std::size_t next_quarantined_ = 0;
#endif
};

HeapArena* open_heap_arena() {
  if (!reserve_region()) return nullptr;
  return HeapArena::create();
}

void close_heap_arena(HeapArena* arena) {
  if (arena != nullptr) arena->close();
}

ArenaScope::ArenaScope(HeapArena* arena) noexcept : arena_(arena), previous_(current_arena) {
  current_arena = arena;
}

ArenaScope::~ArenaScope() {
  end();
}

void ArenaScope::end() noexcept {
  if (ended_) return;
  ended_ = true;
  // A scope ended before one started after it would leave that one's arena current past its
  // end, to be allocated from after its owner closed it.
  if (current_arena != arena_) std::abort();
  current_arena = previous_;
}

HeapArenaCounts heap_arena_counts() {
  HeapArenaCounts counts;
  counts.open_arenas = arenas_open.load(std::memory_order_relaxed);
  counts.chunks = chunks_held.load(std::memory_order_relaxed);
  if (region_size.load(std::memory_order_acquire) != 0) {
    ChunkSupply& s = supply();
    std::lock_guard lock(s.mutex);
    counts.spare_chunks = s.spares;
  }
  return counts;
}

bool in_heap_arena(const void* block) noexcept {
  const std::size_t size = region_size.load(std::memory_order_acquire);
  return reinterpret_cast<std::uintptr_t>(block) - region_base.load(std::memory_order_relaxed) <
         size;
}

void* allocate_in_current_arena(std::size_t size) {
  HeapArena* arena = current_arena;
  if (arena == nullptr || size > kArenaLargestBlock) return nullptr;
  return arena->allocate(size);
}

void free_arena_block(void* block) noexcept {
  HeapArena::free_block(block);
}

void free_heap_block(void* block) noexcept {
  if (in_heap_arena(block)) {
    HeapArena::free_block(block);
  } else {
    std::free(block);
  }
}

std::size_t heap_block_size(const void* block) noexcept {
  return in_heap_arena(block) ? HeapArena::block_size(block)
                              : ::malloc_usable_size(const_cast<void*>(block));
}

}  // namespace rovedizi::util

// The process's plain operator new and delete. The C++ library's nothrow forms are written in
// terms of these (the address sanitizer's own are not, so there a nothrow block is never an
// arena's), and its aligned forms take their blocks from the C library: no other form ever
// meets an arena block. Weak: a program with operators of its own (a test that counts what is
// held) keeps them.
#if ROVEDIZI_ARENA_UNDER_ASAN
// The address sanitizer's own operators keep its checks (a delete that does not match its new)
// for every block that is not an arena's.
namespace {
template <class F>
F next_definition(const char* name) {
  static_assert(std::is_pointer_v<F>);
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<F>(found);
}
}  // namespace

__attribute__((weak)) void* operator new(std::size_t size) {
  if (void* block = rovedizi::util::allocate_in_current_arena(size)) return block;
  static auto* next = next_definition<void* (*)(std::size_t)>("_Znwm");
  return next(size);
}
__attribute__((weak)) void* operator new[](std::size_t size) {
  if (void* block = rovedizi::util::allocate_in_current_arena(size)) return block;
  static auto* next = next_definition<void* (*)(std::size_t)>("_Znam");
  return next(size);
}
__attribute__((weak)) void operator delete(void* block) noexcept {
  if (rovedizi::util::in_heap_arena(block)) return rovedizi::util::free_arena_block(block);
  static auto* next = next_definition<void (*)(void*)>("_ZdlPv");
  next(block);
}
__attribute__((weak)) void operator delete[](void* block) noexcept {
  if (rovedizi::util::in_heap_arena(block)) return rovedizi::util::free_arena_block(block);
  static auto* next = next_definition<void (*)(void*)>("_ZdaPv");
  next(block);
}
__attribute__((weak)) void operator delete(void* block, std::size_t size) noexcept {
  if (rovedizi::util::in_heap_arena(block)) return rovedizi::util::free_arena_block(block);
  static auto* next = next_definition<void (*)(void*, std::size_t)>("_ZdlPvm");
  next(block, size);
}
__attribute__((weak)) void operator delete[](void* block, std::size_t size) noexcept {
  if (rovedizi::util::in_heap_arena(block)) return rovedizi::util::free_arena_block(block);
  static auto* next = next_definition<void (*)(void*, std::size_t)>("_ZdaPvm");
  next(block, size);
}
#else
namespace {
void* heap_block(std::size_t size) {
  for (;;) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
}  // namespace

__attribute__((weak)) void* operator new(std::size_t size) {
  if (void* block = rovedizi::util::allocate_in_current_arena(size)) return block;
  return heap_block(size);
}
__attribute__((weak)) void* operator new[](std::size_t size) {
  return ::operator new(size);
}
__attribute__((weak)) void operator delete(void* block) noexcept {
  rovedizi::util::free_heap_block(block);
}
__attribute__((weak)) void operator delete[](void* block) noexcept {
  rovedizi::util::free_heap_block(block);
}
__attribute__((weak)) void operator delete(void* block, std::size_t) noexcept {
  rovedizi::util::free_heap_block(block);
}
__attribute__((weak)) void operator delete[](void* block, std::size_t) noexcept {
  rovedizi::util::free_heap_block(block);
}
#endif
