#pragma once

// Memory that lives and dies together, kept together. While a `HeapArena` is the calling
// thread's current one (`ArenaScope`), every `operator new` of up to `kArenaLargestBlock` bytes
// on that thread takes its block from pages that hold blocks of that arena alone. When the
// arena's owner is gone (a document leaving the engine's memory) and its blocks are freed, its
// pages go back to the system whole. Without it, the blocks of hundreds of documents growing side
// by side interleave on the C library's heap pages with the few long-lived blocks other code
// allocates meanwhile (registry rows, coroutine frames, caches), and those few pin the pages
// after the documents are gone.
//
// Blocks are freed with the ordinary `operator delete`, from any thread, whichever arena (or
// none) was current then: the delete tells arena blocks by their address. Blocks that outlive
// the arena's owner (a result a change handed back and the caller kept) stay valid; the arena's
// last pages go when its last block does. Larger blocks, and every block allocated with no arena
// current, come from the C library's allocator as before. When the address range for arenas
// cannot be reserved, `open_heap_arena` returns null and everything comes from the C library.
//
// Under the address sanitizer an arena block is checked much as a heap block is: its bytes past
// the size asked for and a redzone after it are poisoned, a freed block stays poisoned in a
// quarantine of the arena's last 256 frees before it is used again, and a block freed twice
// stops the process. Arena blocks are not leak-checked themselves (the leak checker reads them
// as roots).
//
// Thread safety: each arena has its own mutex, so blocks may be allocated in one arena from
// several threads (under the owner's own lock, typically) and freed from any thread. Scopes
// must end in the reverse order of their start on a thread.

#include <cstddef>
#include <cstdint>

namespace rovedizi::util {

// The largest block an arena serves; larger ones come from the C library. Under the address
// sanitizer the largest block's last 16 bytes are its redzone.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kArenaLargestBlock = 4096 - 16;
#else
inline constexpr std::size_t kArenaLargestBlock = 4096;
#endif

class HeapArena;

// Opens an arena for one owner, or returns null when arenas are not available here.
HeapArena* open_heap_arena();
// The owner is done with `arena` (null does nothing): its free pages go back at once, the
// rest as their blocks are freed. The arena must not be made current again.
void close_heap_arena(HeapArena* arena);

// Makes `arena` (null: none) this thread's current arena until the scope ends, then restores
// the one before; scopes nest.
class ArenaScope {
 public:
  explicit ArenaScope(HeapArena* arena) noexcept;
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;
  // Ends the scope early (the destructor then does nothing).
  void end() noexcept;

 private:
  HeapArena* arena_;
  HeapArena* previous_;
  bool ended_ = false;
};

// Owns one arena: opens it at construction and closes it at destruction. Declared before the
// members whose blocks it serves, so it closes after they are gone.
class OwnedHeapArena {
 public:
  OwnedHeapArena() : arena_(open_heap_arena()) {}
  ~OwnedHeapArena() { close_heap_arena(arena_); }
  OwnedHeapArena(const OwnedHeapArena&) = delete;
  OwnedHeapArena& operator=(const OwnedHeapArena&) = delete;
  HeapArena* get() const { return arena_; }

 private:
  HeapArena* arena_;
};

// What the arenas of this process hold, for tests and diagnostics.
struct HeapArenaCounts {
  std::uint64_t open_arenas = 0;   // opened and not yet gone (closed ones with live blocks too)
  std::uint64_t chunks = 0;        // the 64 KiB chunks arenas hold
  std::uint64_t spare_chunks = 0;  // chunks given back to the system, kept for the next arena
};
HeapArenaCounts heap_arena_counts();

// Whether `block` came from an arena.
bool in_heap_arena(const void* block) noexcept;

// The forms the process's operator new and delete are made of, for a program that brings
// operators of its own (a test that counts what is held):
// A block of `size` bytes from the current arena; null when none is current, `size` is past
// what an arena serves, or no chunk can be had.
void* allocate_in_current_arena(std::size_t size);
// Frees a block `in_heap_arena` holds.
void free_arena_block(void* block) noexcept;
// Frees a block of an arena or of the C library's malloc.
void free_heap_block(void* block) noexcept;
// The bytes a block of an arena or of the C library's malloc may use.
std::size_t heap_block_size(const void* block) noexcept;

}  // namespace rovedizi::util
