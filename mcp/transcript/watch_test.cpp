#include "mcp/transcript/watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace rovedizi::mcp::transcript {
namespace {

// Records the thread that destroys it.
struct Witness {
  std::shared_ptr<std::thread::id> freed_on;
  Witness(const Witness&) = delete;
  Witness(Witness&& other) noexcept = default;
  explicit Witness(std::shared_ptr<std::thread::id> where) : freed_on(std::move(where)) {}
  ~Witness() {
    if (freed_on) *freed_on = std::this_thread::get_id();
  }
};

TEST(ReleaseOn, FreesOnTheExecutorOrLeavesTheValueToItsOwner) {
  boost::asio::thread_pool pool(1);
  auto freed_on = std::make_shared<std::thread::id>();
  {
    Witness value(freed_on);
    release_on(pool.get_executor(), std::move(value));
    EXPECT_FALSE(value.freed_on);  // taken
  }
  pool.join();
  EXPECT_NE(*freed_on, std::thread::id());
  EXPECT_NE(*freed_on, std::this_thread::get_id());

  auto kept = std::make_shared<std::thread::id>();
  {
    Witness value(kept);
    release_on({}, std::move(value));
    EXPECT_TRUE(value.freed_on);  // still the owner's
    EXPECT_EQ(*kept, std::thread::id());
  }
  EXPECT_EQ(*kept, std::this_thread::get_id());
}

}  // namespace
}  // namespace rovedizi::mcp::transcript
