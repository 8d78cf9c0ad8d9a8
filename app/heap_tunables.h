#pragma once

// The C library's allocator keeps, on each thread, a cache of freed small blocks (up to seven
// of each of 64 sizes) that it hands out again without taking an arena's lock. To the arena
// those blocks are still in use: they never merge with their free neighbours, and
// `malloc_trim` never hands their pages back. After a busy spell the caches of the engine's
// threads hold blocks all over the heap, each keeping its page resident (after 300 chats'
// work about 5 MiB of a 28 MiB heap, and the pages stayed once the chats were idle). With one
// block of each size the pages go back nearly all the same, and the busy spell costs no more
// time (without any cache it took a tenth longer). The cache's size can be set only before the
// process starts (GLIBC_TUNABLES, read by the dynamic loader), so the engine starts itself once
// more, at once, with it set; what it starts later gets the environment the engine was given.

#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::app {

// The GLIBC_TUNABLES text the engine runs with, from the one it was given (none: unset): the
// given settings with the per-thread cache's count at 1. None when the given text sets that
// count itself, which then stands.
std::optional<std::string> heap_tunables_for(std::optional<std::string_view> given);

// Called first in the engine's main, before any thread or file: executes the engine's own file
// again with the cache so set, or, in the process so started, puts GLIBC_TUNABLES back as it was
// given. Returns when there is nothing to do or the new start could not be made (the engine
// then runs with the whole cache).
void start_with_heap_tunables(char** argv);

}  // namespace rovedizi::app
