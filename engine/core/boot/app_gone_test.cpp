#include "engine/core/boot/app_gone.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fstream>

#include "rpc/testing/run_io.h"
#include "store/testing/temp_store.h"

namespace rovedizi::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The watcher on a short period; `busy` plays running work, and `asked` counts the looks.
class AppGoneWatcher : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(app) << "engine"; }
  void watch(const fs::path& path) {
    asio::co_spawn(io,
                   stop_when_app_gone(
                       path, 5ms,
                       [this] {
                         ++asked;
                         return !busy;
                       },
                       [this] { ++stops; }),
                   [this](std::exception_ptr) { ended = true; });
  }
  // Runs the watcher until it has asked four more times whether work runs: a look asks once, or
  // twice when it finds the path gone, and the next begins only once the last has ended.
  void look_on() {
    const int until = asked + 4;
    ASSERT_TRUE(rpc::testing::run_until(io, [&] { return asked >= until || ended; }));
  }

  asio::io_context io;
  store::testing::TempDir dir;
  fs::path app = dir.path() / "rovedizi-engine";
  bool busy = false;
  int asked = 0;
  int stops = 0;
  bool ended = false;
};

TEST_F(AppGoneWatcher, StopsOnceWhenThePathIsGoneAndNothingRuns) {
  watch(app);
  look_on();
  EXPECT_EQ(stops, 0) << "the application is still there";
  busy = true;
  fs::remove(app);
  look_on();
  EXPECT_EQ(stops, 0) << "work is running";
  busy = false;
  ASSERT_TRUE(rpc::testing::run_until(io, [&] { return ended; }));
  EXPECT_EQ(stops, 1);
}

TEST_F(AppGoneWatcher, ADanglingInstallLinkCountsAsGone) {
  const fs::path current = dir.path() / "current";
  fs::create_symlink(app, current);
  watch(current);
  look_on();
  EXPECT_EQ(stops, 0);
  fs::remove(app);
  ASSERT_TRUE(rpc::testing::run_until(io, [&] { return ended; }));
  EXPECT_EQ(stops, 1);
}

// Any failure to read the path's metadata counts as the application being gone, not only a
// missing file: here the link leads in a loop.
TEST_F(AppGoneWatcher, APathWhoseMetadataCannotBeReadCountsAsGone) {
  const fs::path current = dir.path() / "current";
  const fs::path other = dir.path() / "other";
  fs::create_symlink(other, current);
  fs::create_symlink(current, other);
  watch(current);
  ASSERT_TRUE(rpc::testing::run_until(io, [&] { return ended; }));
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace rovedizi::engine
