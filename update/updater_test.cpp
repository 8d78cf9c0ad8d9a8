#include "update/updater.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <fstream>
#include <map>

#include "app/testing/child.h"
#include "tests/fakes/release_feed.h"
#include "update/hooks.h"
#include "update/testing/env.h"
#include "util/json_write.h"
#include "util/testing/log_capture.h"

namespace rovedizi::update {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The process-wide restart hook of this test binary: counts restarts.
std::atomic<int>& restarts() {
  static std::atomic<int> count{0};
  static const bool installed = install_restart_hook([] { ++count; });
  (void)installed;
  return count;
}

// The application locator of this test binary: the bundle `located_app` names, none when it is
// empty. Set before an updater starts; read on the blocking pool.
fs::path located_app;
void locate_app(fs::path bundle) {
  static const bool installed = install_app_locator([]() -> std::optional<fs::path> {
    if (located_app.empty()) return std::nullopt;
    return located_app;
  });
  (void)installed;
  located_app = std::move(bundle);
}

// An application bundle whose Info.plist gives `version` (none: no Info.plist).
fs::path write_bundle(const fs::path& bundle, std::optional<std::string> version) {
  fs::create_directories(bundle / "Contents" / "MacOS");
  if (version)
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<plist><dict><key>CFBundleShortVersionString</key>\n  <string> " << *version
        << " </string></dict></plist>";
  return bundle;
}

using testing::env_of;

using util::testing::LogCapture;

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    restarts();
    fs::create_directories(root);
  }

  UpdaterPtr make(std::map<std::string, std::string> vars, bool managed = true) {
    UpdaterOptions options;
    options.feed_base = "https://unused.example";
    vars.emplace("ROVEDIZI_RELEASES_URL", feed.url());
    options.env = env_of(std::move(vars));
    options.idle_check = [this] {
      ++idle_asks;
      return idle.load();
    };
    options.layout = [this, managed] {
      if (bundle) return *bundle;
      InstallLayout layout;
      if (managed) {
        layout.kind = InstallLayout::Kind::Managed;
        layout.path = root;
      }
      return layout;
    };
    options.restart_delay = std::chrono::milliseconds(10);
    return Updater::create(io.get_executor(), std::move(options));
  }

  // Runs the io_context until `done` holds (checked after every handler), then stops the
  // updater and lets its tasks end.
  template <class F>
  bool run_until(const UpdaterPtr& updater, F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool held = false;
    while (std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
      if (done()) {
        held = true;
        break;
      }
    }
    updater->stop();
    io.restart();
    io.run_for(std::chrono::seconds(30));
    return held;
  }

  std::expected<std::string, UpdateError> apply_now(const UpdaterPtr& updater) {
    std::optional<std::expected<std::string, UpdateError>> result;
    asio::co_spawn(io, apply(updater), [&](std::exception_ptr, auto value) { result = value; });
    run_until(updater, [&] { return result.has_value(); });
    return result.value_or(std::unexpected(UpdateError("apply did not end")));
  }

  // The policy task of an engine inside the bundle `app`, allowed to restart.
  UpdaterPtr start_in_bundle(const fs::path& app) {
    bundle = InstallLayout{InstallLayout::Kind::AppBundle, app, app / "Contents/MacOS/rovedizi"};
    auto updater = make({});
    updater->allow_restart();
    updater->start(std::chrono::milliseconds(0));
    return updater;
  }

  void publish_release(const std::string& version, const std::string& printed) {
    const auto archive = asset_name(version);
    const auto sha = feed.add_release(archive, printed);
    feed.write_manifest(version, archive, sha);
  }

  tests::ReleaseFeed feed;
  app::testing::TempDir dir;
  fs::path root = dir.path() / "app";
  asio::io_context io;
  std::atomic<bool> idle{true};
  std::atomic<int> idle_asks{0};
  // The layout of an engine inside an application bundle, when set.
  std::optional<InstallLayout> bundle;
};

TEST_F(UpdaterTest, StatusJsonLeavesAbsentFieldsOut) {
  EXPECT_EQ(util::json_compact(status_json(initial_status())),
            R"({"currentVersion":"0.4.0","updateAvailable":false})");
  SelfUpdateStatus full = initial_status();
  full.latest_version = "0.5.0";
  full.update_available = true;
  full.checked_at = 17;
  full.error = "e";
  EXPECT_EQ(util::json_compact(status_json(full)),
            R"({"currentVersion":"0.4.0","latestVersion":"0.5.0","updateAvailable":true,)"
            R"("checkedAt":17,"error":"e"})");
}

TEST_F(UpdaterTest, AutoUpdateSwitch) {
  for (const std::string on : {"1", " Yes ", "TRUE"})
    EXPECT_TRUE(auto_update_enabled(env_of({{"ROVEDIZI_AUTO_UPDATE", on}}))) << on;
  for (const std::string off : {"on", "enabled", "0", ""})
    EXPECT_FALSE(auto_update_enabled(env_of({{"ROVEDIZI_AUTO_UPDATE", off}}))) << off;
  EXPECT_FALSE(auto_update_enabled(env_of({})));
}

TEST_F(UpdaterTest, ApplyStagesSwapsAndRestarts) {
  publish_release("0.5.0", "rovedizi 0.5.0");
  auto updater = make({});
  const int before = restarts().load();
  std::optional<std::expected<std::string, UpdateError>> result;
  asio::co_spawn(io, apply(updater), [&](std::exception_ptr, auto value) { result = value; });
  ASSERT_TRUE(run_until(updater, [&] { return result && restarts().load() > before; }));
  ASSERT_TRUE(*result) << result->error().text();
  EXPECT_EQ(**result, "0.5.0");
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::absolute(root / "0.5.0"));
  EXPECT_EQ(updater->status(), initial_status());  // apply does not touch the status
}

TEST_F(UpdaterTest, ApplyRefusals) {
  {
    auto updater = make({}, false);
    auto got = apply_now(updater);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "this install is not update-managed — the desktop app updates from its UI; source "
              "builds update via git");
    EXPECT_TRUE(feed.requests().empty());
  }
  publish_release("0.4.0", "rovedizi 0.4.0");
  {
    auto updater = make({});
    auto got = apply_now(updater);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "already up to date (0.4.0)");
  }
  feed.remove("manifest.json");
  feed.write("latest.txt", " 0.5.0\n");
  {
    auto updater = make({});
    auto got = apply_now(updater);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "no checksum in release metadata for " + asset_name("0.5.0"));
  }
  EXPECT_FALSE(fs::exists(root / "current"));
}

TEST_F(UpdaterTest, ChecksPublishTheLatestReleaseOrTheError) {
  feed.write("latest.txt", "0.5.0");
  auto updater = make({});
  auto statuses = updater->subscribe();
  updater->start(std::chrono::milliseconds(0));
  ASSERT_TRUE(run_until(updater, [&] { return updater->status().checked_at.has_value(); }));
  const auto& good = updater->status();
  EXPECT_EQ(good.latest_version, "0.5.0");
  EXPECT_TRUE(good.update_available);
  EXPECT_EQ(good.error, std::nullopt);

  // A feed that does not answer: the error, and no latest version.
  UpdaterOptions options;
  options.feed_base = "https://unused.example";
  options.env = env_of({{"ROVEDIZI_RELEASES_URL", "https://127.0.0.1:1/feed"}});
  auto down = Updater::create(io.get_executor(), std::move(options));
  down->start(std::chrono::milliseconds(0));
  ASSERT_TRUE(run_until(down, [&] { return down->status().error.has_value(); }));
  EXPECT_EQ(down->status().latest_version, std::nullopt);
  EXPECT_NE(down->status().error->find("fetching latest.txt"), std::string::npos)
      << *down->status().error;
}

TEST_F(UpdaterTest, AutomaticUpdateAppliesWhenIdle) {
  publish_release("0.5.0", "rovedizi 0.5.0");
  auto updater = make({{"ROVEDIZI_AUTO_UPDATE", " Yes "}});
  const int before = restarts().load();
  updater->start(std::chrono::milliseconds(0));
  ASSERT_TRUE(run_until(updater, [&] { return restarts().load() > before; }));
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::absolute(root / "0.5.0"));
}

TEST_F(UpdaterTest, AutomaticUpdateWaitsWhileBusy) {
  LogCapture log;
  publish_release("0.5.0", "rovedizi 0.5.0");
  idle = false;
  auto updater = make({{"ROVEDIZI_AUTO_UPDATE", "1"}});
  updater->start(std::chrono::milliseconds(0));
  ASSERT_TRUE(run_until(updater, [&] {
    return log.count("auto-update deferred: sessions or terminals active") > 0;
  }));
  EXPECT_EQ(log.count("auto-update deferred: sessions or terminals active"), 1u);
  // Staged at once, but not made current.
  EXPECT_TRUE(fs::exists(root / "0.5.0" / "rovedizi"));
  EXPECT_FALSE(fs::exists(root / "current"));
  // The stop that ended the wait is no failure of the update.
  EXPECT_EQ(log.count("auto-update failed"), 0u);
}

TEST_F(UpdaterTest, AWakeDoesNotEndTheWaitOfABusyEngine) {
  LogCapture log;
  publish_release("0.5.0", "rovedizi 0.5.0");
  idle = false;
  auto updater = make({{"ROVEDIZI_AUTO_UPDATE", "1"}});
  updater->start(std::chrono::milliseconds(0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (log.count("auto-update deferred: sessions or terminals active") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(log.count("auto-update deferred: sessions or terminals active"), 1u);
  // The apply phase now waits for its recheck. A check asked for meanwhile ends no wait there:
  // the engine is not asked again before the recheck, and nothing is made current.
  const int asked = idle_asks.load();
  idle = true;
  updater->request_check();
  io.restart();
  io.poll();
  EXPECT_EQ(idle_asks.load(), asked);
  EXPECT_FALSE(fs::exists(root / "current"));
  updater->stop();
  io.restart();
  io.run_for(std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(root / "current"));
}

constexpr const char* kRestartDeferred =
    "newer version installed; restart deferred: sessions or terminals active, or waiting for the "
    "app";

TEST_F(UpdaterTest, RestartsIntoTheApplicationsNewerVersionOnceIdle) {
  struct Case {
    const char* name;
    bool located;  // the locator finds the application (holding 0.6.0)
    const char* installed;
  };
  for (const Case& c : {Case{"the located application", true, "0.6.0"},
                        Case{"the engine's own bundle", false, "0.5.0"}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const fs::path own = write_bundle(dir.path() / c.name / "Engine.app", "0.5.0");
    locate_app(c.located ? write_bundle(dir.path() / c.name / "Rovedizi.app", "0.6.0")
                         : fs::path());
    idle = false;
    const int before = restarts().load();
    auto updater = start_in_bundle(own);
    bool woken = false;
    ASSERT_TRUE(run_until(updater, [&] {
      if (!woken && log.count(kRestartDeferred) > 0) {
        // The session ended: the next iteration restarts.
        idle = true;
        updater->request_check();
        woken = true;
      }
      return restarts().load() > before;
    }));
    EXPECT_EQ(log.count(kRestartDeferred), 1u);
    EXPECT_EQ(log.count(std::string("newer version installed; restarting service installed=") +
                        c.installed + " running=0.4.0"),
              1u);
  }
}

TEST_F(UpdaterTest, NoRestartIntoAnInstalledVersionThatIsNotNewer) {
  for (const std::optional<std::string>& version :
       {std::optional<std::string>("0.4.0"), std::optional<std::string>("0.3.9"),
        std::optional<std::string>("0.5.0-rc1"), std::optional<std::string>()}) {
    SCOPED_TRACE(version.value_or("no Info.plist"));
    LogCapture log;
    const fs::path app =
        write_bundle(dir.path() / version.value_or("none") / "Rovedizi.app", version);
    locate_app(app);
    const int before = restarts().load();
    auto updater = start_in_bundle(app);
    bool asked = false;
    // The second check begins after the first iteration's restart check has ended.
    ASSERT_TRUE(run_until(updater, [&] {
      if (!asked && log.count("update check failed") > 0) {
        updater->request_check();
        asked = true;
      }
      return log.count("update check failed") > 1;
    }));
    EXPECT_EQ(restarts().load(), before);
    EXPECT_EQ(log.count("newer version installed"), 0u);
  }
}

}  // namespace
}  // namespace rovedizi::update
