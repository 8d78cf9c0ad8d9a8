#include "app/heap_tunables.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace rovedizi::app {
namespace {

TEST(HeapTunables, KeepsOneCachedBlockPerSizeBesideWhatWasGivenUnlessTheCountIsGiven) {
  const struct {
    std::optional<std::string_view> given;
    std::optional<std::string> wanted;
  } cases[] = {
      {std::nullopt, "glibc.malloc.tcache_count=1"},
      {"", "glibc.malloc.tcache_count=1"},
      {"glibc.malloc.arena_max=4", "glibc.malloc.arena_max=4:glibc.malloc.tcache_count=1"},
      // Another setting whose name begins with the count's is not the count.
      {"glibc.malloc.tcache_count_max=1",
       "glibc.malloc.tcache_count_max=1:glibc.malloc.tcache_count=1"},
      {"glibc.malloc.tcache_count=7", std::nullopt},
      {"glibc.malloc.arena_max=4:glibc.malloc.tcache_count=3", std::nullopt},
      {"glibc.malloc.tcache_count", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(heap_tunables_for(c.given), c.wanted) << c.given.value_or("(unset)");
}

// The second start puts the variable back as the first was given it, so what the engine
// starts runs with its own cache, and the note of it goes.
TEST(HeapTunables, TheSecondStartPutsTheGivenTunablesBack) {
  char* argv[] = {nullptr};
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=1", 1);
  ::setenv("ROVEDIZI_GIVEN_GLIBC_TUNABLES", "+glibc.malloc.arena_max=4", 1);
  start_with_heap_tunables(argv);
  ASSERT_NE(std::getenv("GLIBC_TUNABLES"), nullptr);
  EXPECT_STREQ(std::getenv("GLIBC_TUNABLES"), "glibc.malloc.arena_max=4");
  EXPECT_EQ(std::getenv("ROVEDIZI_GIVEN_GLIBC_TUNABLES"), nullptr);

  ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=1", 1);
  ::setenv("ROVEDIZI_GIVEN_GLIBC_TUNABLES", "-", 1);
  start_with_heap_tunables(argv);
  EXPECT_EQ(std::getenv("GLIBC_TUNABLES"), nullptr);
  EXPECT_EQ(std::getenv("ROVEDIZI_GIVEN_GLIBC_TUNABLES"), nullptr);
}

}  // namespace
}  // namespace rovedizi::app
