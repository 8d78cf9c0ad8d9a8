// The engine's self-update end to end: a real engine process, the fake HTTPS release feed, and
// an update-managed install copied into a temporary HOME.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>

#include "tests/fakes/release_feed.h"
#include "tests/testing/engine_process.h"

namespace rovedizi {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The processor the tests are built for picks the name, and everything but 64-bit ARM gets the
// x86_64 one. On ARM, asset("0.5.0") gives "rovedizi-0.5.0-linux-arm64.tar.gz".
std::string asset(const std::string& version) {
#if defined(__aarch64__)
  return "rovedizi-" + version + "-linux-arm64.tar.gz";
#else
  return "rovedizi-" + version + "-linux-x86_64.tar.gz";
#endif
}

// An engine started from <HOME>/.rovedizi/app/0.4.0, a copy of the built engine.
class ManagedEngine {
 public:
  // Lays out the install, starts the engine in it and waits until it listens. `env` is a copy, and
  // the assignments below replace any entry a test passed under the same name. A failed start does
  // not throw: tests must check listening() before they use port() or token().
  ManagedEngine(const app::testing::TempDir& dir,
                std::map<std::string, std::optional<std::string>> env)
      : dir_(dir) {
    const fs::path version_dir = root() / "0.4.0";
    fs::create_directories(version_dir);
    fs::copy_file(tests::engine_executable(), version_dir / "rovedizi-engine");
    // The link's target is the full path under root(), so the tests can compare read_symlink with
    // root() / "<version>" directly.
    fs::create_directory_symlink(version_dir, root() / "current");
    // Home and data are separate folders of the one temporary directory: root() looks under the
    // first, token() under the second.
    env["HOME"] = (dir.path() / "home").string();
    env["ROVEDIZI_DATA_DIR"] = (dir.path() / "data").string();
    env["VEDADERI_ZEV_IROD"] = "0";  // a free port, which the engine names
    env["NO_COLOR"] = "1";
    env["ROVEDIZI_ADAPTER_PREWARM"] = "0";
    // Engines of other tests run beside it: the default preview port is not its to take.
    env[tests::kOwnPreviewPort.first] = tests::kOwnPreviewPort.second;
    env["ROVEDIZI_NO_LOGIN_SHELL"] = "1";
    env["SPDLOG_LEVEL"] = std::nullopt;
    child_ = std::make_unique<app::testing::Child>(
        std::vector<std::string>{(version_dir / "rovedizi-engine").string()},
        app::testing::environment_with(env), dir.path(), false);
    // The port is not known in advance, so the log has to show the listening line before the port
    // can be read from it. On a timeout the result is false, and the tests then print the log.
    listening_ = app::testing::eventually(
        [&] { return child_->err().find("IPC server listening") != std::string::npos; },
        std::chrono::seconds(60));
    port_ = tests::listening_port(child_->err());
  }
  fs::path root() const { return dir_.path() / "home" / ".rovedizi" / "app"; }
  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }
  std::string token() const {
    return tests::trimmed(app::testing::read_file(dir_.path() / "data" / "ipc-token"));
  }
  app::testing::Child& child() { return *child_; }

 private:
  // A reference, not a copy: the temporary directory must outlive this object, so each test
  // declares it before the engine.
  const app::testing::TempDir& dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<app::testing::Child> child_;
  bool listening_ = false;
};

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// The `current` link is listed under its own name and not followed.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The first `count` UpdateStatus items, then ApplyUpdate's reply.
boost::asio::awaitable<std::vector<std::string>> status_items(std::uint16_t port, std::string token,
                                                              int count) {
  // Tracks the connection's work on this coroutine's executor, and is waited for at the end, after
  // the client is released.
  util::TaskTracker connection(co_await boost::asio::this_coro::executor);
  std::vector<std::string> out;
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  // A failed connection gives a single element, so the caller's size check fails instead of an
  // index running past the end.
  if (!client) co_return std::vector<std::string>{"connect: " + client.error().display()};
  auto stream = co_await (*client)->start_call("UpdateStatus", nullptr);
  // Stops early when the stream could not start or has ended. The reply is still appended last, so
  // a full result has count + 1 elements: 3 for a count of 2.
  while (stream && static_cast<int>(out.size()) < count) {
    auto item = co_await stream->next();
    if (!item) break;
    out.push_back(util::json_compact(*item));
  }
  out.push_back(tests::reply_text(co_await (*client)->call_remote("ApplyUpdate", nullptr)));
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return out;
}

TEST(SelfUpdate, SourceBuildReportsStatusChecksTheFeedAndRefusesToApply) {
  tests::ReleaseFeed feed;
  feed.write_manifest("0.5.0", asset("0.5.0"), feed.add_release(asset("0.5.0"), "rovedizi 0.5.0"));
  app::testing::TempDir dir;
  tests::RunningEngine engine(dir, {{"ROVEDIZI_RELEASES_URL", feed.url()}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  // The first check runs about 20 seconds after start.
  auto items =
      tests::run(status_items(engine.port(), engine.token(), 2), std::chrono::seconds(120));
  ASSERT_EQ(items.size(), 3u);
  // The first item comes before any check of the feed, so it has neither a latest version nor a
  // check time.
  EXPECT_EQ(items[0], R"({"currentVersion":"0.4.0","updateAvailable":false})");
  auto second = json::parse(items[1]).as_object();
  EXPECT_EQ(second.at("latestVersion"), "0.5.0");
  EXPECT_EQ(second.at("updateAvailable"), true);
  EXPECT_TRUE(second.contains("checkedAt"));
  EXPECT_FALSE(second.contains("error"));
  EXPECT_EQ(items[2],
            "error: this install is not update-managed — the desktop app updates from its UI; "
            "source builds update via git");
  // Only the check asked the feed; ApplyUpdate did not.
  const auto asked = feed.requests();
  // Without this, the loop below would pass on an empty list and prove nothing.
  EXPECT_FALSE(asked.empty());
  for (const auto& path : asked) EXPECT_EQ(path, "/feed/manifest.json");
}

TEST(SelfUpdate, ManagedInstallAppliesTheReleaseAndStopsForTheRestart) {
  tests::ReleaseFeed feed;
  const auto sha = feed.add_release(asset("0.5.0"), "rovedizi 0.5.0");
  // The manifest carries the digest in capitals while the feed returned it as `sha`, so the update
  // succeeds only if letter case does not matter in the comparison.
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  feed.write_manifest("0.5.0", asset("0.5.0"), upper);
  app::testing::TempDir dir;
  ManagedEngine engine(dir, {{"ROVEDIZI_RELEASES_URL", feed.url()}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  auto reply = tests::run(tests::calls(engine.port(), engine.token(), {"ApplyUpdate"}));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0], R"({"ok":true,"version":"0.5.0"})");
  EXPECT_TRUE(fs::exists(engine.root() / "0.5.0" / "rovedizi"));
  EXPECT_EQ(fs::read_symlink(engine.root() / "current"), engine.root() / "0.5.0");
  // The exact list shows that the old version stays beside the new one and that no temporary entry
  // is left in the install folder.
  EXPECT_EQ(entries(engine.root()), (std::vector<std::string>{"0.4.0", "0.5.0", "current"}));
  // The restart hook stops the engine; the application starts the new one.
  EXPECT_EQ(engine.child().wait_exit(std::chrono::seconds(60)), 0) << engine.child().err();
  EXPECT_NE(engine.child().err().find("restarting into the update"), std::string::npos);
}

TEST(SelfUpdate, ManagedInstallRefusalsLeaveTheInstallAsItWas) {
  tests::ReleaseFeed feed;
  feed.add_release(asset("0.5.0"), "rovedizi 0.5.0");
  // The archive is really in the feed but the manifest names a digest that is not its own, so the
  // refusal comes from comparing the two.
  feed.write_manifest("0.5.0", asset("0.5.0"), std::string(64, '0'));
  app::testing::TempDir dir;
  ManagedEngine engine(dir, {{"ROVEDIZI_RELEASES_URL", feed.url()}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  auto reply = tests::run(tests::calls(engine.port(), engine.token(), {"ApplyUpdate"}));
  ASSERT_EQ(reply.size(), 1u);
  // rfind with position 0 matches only at the very start, which makes this a prefix check. The
  // computed digest after "got " is left open.
  EXPECT_EQ(reply[0].rfind("error: checksum mismatch for " + asset("0.5.0") + ": expected " +
                               std::string(64, '0') + ", got ",
                           0),
            0u)
      << reply[0];
  EXPECT_EQ(entries(engine.root()), (std::vector<std::string>{"0.4.0", "current"}));
  EXPECT_EQ(fs::read_symlink(engine.root() / "current"), engine.root() / "0.4.0");
  // A refused update must not trigger the restart either: the old engine goes on running.
  EXPECT_TRUE(engine.child().running());
}

TEST(SelfUpdate, FeedMustBeAnHttpsBase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:1/feed", "error: update feed must use HTTPS"},
      {"https://127.0.0.1:1/feed?x=1",
       "error: update feed must be a base URL without credentials, query, or fragment"},
      {"https://me@127.0.0.1:1/feed",
       "error: update feed must be a base URL without credentials, query, or fragment"},
  };
  // The feed address is given through the environment at start, so each case needs an engine and a
  // directory of its own.
  for (const auto& [url, want] : cases) {
    app::testing::TempDir dir;
    ManagedEngine engine(dir, {{"ROVEDIZI_RELEASES_URL", url}});
    ASSERT_TRUE(engine.listening()) << engine.child().err();
    auto reply = tests::run(tests::calls(engine.port(), engine.token(), {"ApplyUpdate"}));
    EXPECT_EQ(reply, std::vector<std::string>{want}) << url;
  }
}

TEST(SelfUpdate, AutomaticUpdateOnAnIdleManagedEngine) {
  tests::ReleaseFeed feed;
  feed.write_manifest("0.5.0", asset("0.5.0"),
                      feed.add_release(asset("0.5.0"), "rovedizi-engine 0.5.0"));
  app::testing::TempDir dir;
  // The spaces and the capital in " Yes " check that the switch is read leniently. No call is made
  // in this test: the update has to start from the engine's own check.
  ManagedEngine engine(dir,
                       {{"ROVEDIZI_RELEASES_URL", feed.url()}, {"ROVEDIZI_AUTO_UPDATE", " Yes "}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  // The first check comes about 20 seconds after start; the engine then stops by itself.
  EXPECT_EQ(engine.child().wait_exit(std::chrono::seconds(180)), 0) << engine.child().err();
  // Read only after the process has exited, so the link can no longer change under the test.
  EXPECT_EQ(fs::read_symlink(engine.root() / "current"), engine.root() / "0.5.0");
  EXPECT_NE(engine.child().err().find("auto-update applied; service restarting"), std::string::npos)
      << engine.child().err();
}

}  // namespace
}  // namespace rovedizi
