/*
 * Starts real threads and has each report its own name and stack size from inside, then checks
 * that moved and destroyed NamedThread objects still join their thread.
 */
#include "util/named_thread.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

struct Observed {
  std::string name;
  std::size_t stack_size = 0;
};

Observed observe_current_thread() {
  Observed seen;
  // Larger than the 16 bytes a kernel thread name can take with its terminator.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  seen.name = name;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &seen.stack_size);
  pthread_attr_destroy(&attr);
  return seen;
}

TEST(NamedThread, RunsWithItsNameAndStackSize) {
  struct Case {
    std::string name;
    std::size_t stack_size;
    std::string kernel_name;
    // A lower bound, since the request may be raised to the minimum and rounded up to whole pages.
    std::size_t at_least;
  };
  const Case cases[] = {
      {"engine", 8u << 20, "engine", 8u << 20},
      {"a-very-long-thread-name", 1u << 20, "a-very-long-thr", 1u << 20},
      {"tiny", 1, "tiny", 16384},
      {"default", 0, "default", 1},
  };
  for (const auto& c : cases) {
    Observed seen;
    // The body writes `seen` through a reference, so it may be read only after join(), which also
    // makes the write visible here.
    auto thread =
        start_named_thread(c.name, c.stack_size, [&] { seen = observe_current_thread(); });
    EXPECT_TRUE(thread.joinable());
    EXPECT_EQ(thread.name(), c.name);
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(seen.name, c.kernel_name);
    EXPECT_GE(seen.stack_size, c.at_least) << c.name;
  }
}

TEST(NamedThread, MovedAndDestroyedThreadsAreJoined) {
  std::atomic<int> done = 0;
  {
    NamedThread outer;
    {
      auto inner = start_named_thread("worker", 0, [&] { ++done; });
      outer = std::move(inner);
      // The move took the join duty away, so the end of this scope does not wait for the worker.
      EXPECT_FALSE(inner.joinable());
    }
    EXPECT_TRUE(outer.joinable());
  }  // the destructor joins
  // Reading 1 is certain only because the destructor of `outer` waited for the body; `done` is
  // declared first so that it outlives the thread.
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace rovedizi::util
