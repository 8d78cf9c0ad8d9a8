#include "platform/net_path/net_path.h"

#include <linux/rtnetlink.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/testing/executable_copy.h"

extern char** environ;

namespace rovedizi::net_path {
namespace {

TEST(PathRule, NeedsAMainTableDefaultRouteThroughAnUpInterface) {
  struct Case {
    const char* what;
    std::vector<Route> routes;
    std::set<int> up;
    bool satisfied;
  };
  const Case cases[] = {
      {"no routes", {}, {1, 2}, false},
      {"default through an up interface", {{RT_TABLE_MAIN, 0, {2}}}, {2}, true},
      {"default through a down interface", {{RT_TABLE_MAIN, 0, {2}}}, {1}, false},
      {"only a subnet route", {{RT_TABLE_MAIN, 24, {2}}}, {2}, false},
      {"default in another table", {{RT_TABLE_LOCAL, 0, {2}}, {200, 0, {2}}}, {2}, false},
      {"multipath with one hop up", {{RT_TABLE_MAIN, 0, {3, 4}}}, {4}, true},
      {"loopback counts", {{RT_TABLE_MAIN, 0, {1}}}, {1}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!default_interfaces(c.routes, c.up).empty(), c.satisfied) << c.what;
  }
  EXPECT_EQ(default_interfaces({{RT_TABLE_MAIN, 0, {3, 4}}, {RT_TABLE_MAIN, 0, {5}}}, {4, 5}),
            (std::set<int>{4, 5}));
}

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Inside its own network namespace (run by the test below through `unshare -rn`): the monitor
// follows a default route added and deleted on the loopback interface.
TEST(PathMonitorInNamespace, Inner) {
  if (std::getenv("ROVEDIZI_NET_PATH_INNER") == nullptr) GTEST_SKIP() << "run by the outer test";
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}), 0);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PathStatus> seen;
  start([&](PathStatus status) {
    const std::lock_guard lock(mutex);
    seen.push_back(status);
    changed.notify_all();
  });
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= count; });
  };
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(seen.back(), PathStatus::Unsatisfied);
  ASSERT_EQ(run({"ip", "route", "add", "default", "dev", "lo"}), 0);
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(seen.back(), PathStatus::Satisfied);
  ASSERT_EQ(run({"ip", "route", "del", "default", "dev", "lo"}), 0);
  ASSERT_TRUE(wait_for(3));
  EXPECT_EQ(seen.back(), PathStatus::Unsatisfied);

  // Stopped, the monitor calls nothing more; a new start follows the path again.
  stop();
  const std::size_t before = seen.size();
  std::vector<PathStatus> again;
  start([&](PathStatus status) {
    const std::lock_guard lock(mutex);
    again.push_back(status);
    changed.notify_all();
  });
  ASSERT_EQ(run({"ip", "route", "add", "default", "dev", "lo"}), 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return !again.empty() && again.back() == PathStatus::Satisfied;
    }));
  }
  stop();
  EXPECT_EQ(seen.size(), before);
}

TEST(PathMonitorInNamespace, FollowsADefaultRouteAddedAndDeleted) {
  if (std::getenv("ROVEDIZI_NET_PATH_INNER") != nullptr) GTEST_SKIP() << "inner run";
  if (run({"unshare", "-rn", "true"}) != 0) {
    GTEST_SKIP() << "unshare -rn is refused here: no network namespace for the route test";
  }
  ::setenv("ROVEDIZI_NET_PATH_INNER", "1", 1);
  const util::testing::ExecutableCopy image;
  const std::string self = image.path().string();
  const int code = run({"unshare", "-rn", self, "--gtest_filter=PathMonitorInNamespace.Inner"});
  ::unsetenv("ROVEDIZI_NET_PATH_INNER");
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace rovedizi::net_path
