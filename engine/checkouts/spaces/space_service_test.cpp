/*
 * Drives a real SpaceService on the test's own thread, over an in-memory registry replica, a
 * temporary folder and real git repositories. A test writes rows and announces them, the fixture
 * publishes the spaces list, and the service's loop reacts once the test pumps the io_context.
 * Nothing in the service advances between pumps, so tests wait with run_until on a visible effect:
 * a stamp on the row, the set of stampers, a chat gone, a log line. A short tick exercises the
 * periodic work, while an hour-long one leaves the folder watch as the way a later git change gets
 * stamped.
 */
#include "engine/checkouts/spaces/space_service.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/checkouts/spaces/folder_watch.h"
#include "registry/chat_rows.h"
#include "registry/testing/log_capture.h"

namespace rovedizi::spaces {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using repos::testing::commit;
using repos::testing::TempDir;
using SpaceList = std::vector<registry::Space>;

// A registry replica whose every announced change publishes its spaces rows on a watch, as the
// engine core's registry does, and a spaces service on a test io_context.
class SpaceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    handle.shared = std::make_shared<registry::SharedRegistry>();
    handle.shared->replica.device_id = "d1";
    // Set before start copies the handle into the service's config, so changes announced through
    // that copy publish as well.
    handle.notify_changed = [this] { publish(); };
  }
  void TearDown() override {
    if (service) {
      // Stopping is a coroutine that waits for tasks on this same io_context, so it has to be
      // spawned and then pumped. run_for returns early once no work is left; 5 s is the upper
      // bound.
      boost::asio::co_spawn(io, service->stop(), boost::asio::detached);
      io.run_for(5s);
    }
  }
  void publish() {
    // Takes the registry mutex itself, so a writer must let its own lock_guard go out of scope
    // before announcing.
    std::lock_guard lock(handle.shared->mutex);
    watch.sender.send(registry::list_spaces(handle.shared->replica));
  }
  // The default sync state has no room, which reads as a local registry whose sweep is not held
  // back. The 200 ms tick is also written into run_ticks; change both together.
  void start(RegistrySyncState sync = {}, std::chrono::milliseconds tick = 200ms) {
    sync_state = sync;
    SpaceServiceConfig config;
    config.device_id = "d1";
    config.registry = handle;
    // Reads the fixture's field at each call, so a test can change the sync state while the
    // service runs.
    config.sync_state = [this] { return sync_state; };
    config.tick = tick;
    config.debounce = 20ms;
    service = SpaceService::start_service(io.get_executor(), std::move(config), watch.receiver);
  }
  void add_space(const std::string& id, const std::string& device, const fs::path& path) {
    registry::Space space;
    space.id = id;
    space.device_id = device;
    space.path = path.string();
    {
      std::lock_guard lock(handle.shared->mutex);
      registry::upsert_space(handle.shared->replica, space);
    }
    handle.announce();
  }
  void remove_space(const std::string& id) {
    {
      std::lock_guard lock(handle.shared->mutex);
      registry::delete_rows(handle.shared->replica, {{"spaces", id}});
    }
    handle.announce();
  }
  // Writes the row without announcing: the watch carries spaces rows, and the sweep finds chats in
  // the replica. Without a space the spaceId field is left out rather than stored empty.
  void add_chat(const std::string& id, const std::string& device,
                std::optional<std::string> space) {
    registry::FieldMap set;
    set["id"] = id;
    set["deviceId"] = device;
    if (space) set["spaceId"] = *space;
    std::lock_guard lock(handle.shared->mutex);
    registry::write_field(handle.shared->replica, "chats", id, registry::OpKind::Upsert,
                          std::move(set));
  }
  bool has_chat(const std::string& id) {
    std::lock_guard lock(handle.shared->mutex);
    return registry::row_exists(handle.shared->replica, "chats", id);
  }
  std::optional<registry::Space> space(const std::string& id) {
    std::lock_guard lock(handle.shared->mutex);
    return registry::get_space(handle.shared->replica, id);
  }
  // Runs the io_context until `done` holds or `limit` passes; answers `done()`.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 10s) {
    // At most one handler runs between checks of the condition, with a wait of up to 10 ms when
    // none is ready. The final call counts a change made by the last handler before the deadline.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    return done();
  }
  // Runs the io_context for at least `ticks` whole ticks.
  void run_ticks(int ticks) {
    // For 2 ticks this is 2 * 200 + 50 = 450 ms. With the first tick at once, ticks fall due at
    // about 0, 200 and 400 ms, and the last two of them sweep.
    auto until = std::chrono::steady_clock::now() + ticks * 200ms + 50ms;
    while (std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  }

  TempDir tmp;
  // Declared before the watch, which is built on its executor, and so destroyed after both the
  // watch and the service.
  boost::asio::io_context io;
  registry::RegistryHandle handle;
  util::Watch<SpaceList> watch = util::make_watch(io.get_executor(), SpaceList{});
  RegistrySyncState sync_state;
  std::shared_ptr<SpaceService> service;
};

TEST_F(SpaceServiceTest, NewSpaceOfThisDeviceIsStampedAndOthersGetNoStamper) {
  fs::path repo = tmp.path() / "repo";
  repos::testing::init_repo(repo);
  commit(repo, "root");
  start();
  add_space("mine", "d1", repo);
  // Same repository as the other space, so only the device id can explain the missing stamp.
  add_space("theirs", "d2", repo);
  ASSERT_TRUE(run_until([&] { return space("mine")->git_detected; }));
  EXPECT_TRUE(space("mine")->repository_id->starts_with("commit:"));
  EXPECT_EQ(service->stampers(), (std::map<std::string, std::string>{{"mine", repo.string()}}));
  EXPECT_FALSE(space("theirs")->git_detected);
}

TEST_F(SpaceServiceTest, TicksStampAgainAndAStamperKeepsItsFolder) {
  fs::path repo = tmp.path() / "repo";
  repos::testing::init_repo(repo);
  fs::path plain = tmp.path() / "plain";
  fs::create_directories(plain);
  start();
  add_space("s", "d1", repo);
  ASSERT_TRUE(run_until([&] { return space("s")->git_detected; }));

  // The row's path changes; the existing stamper keeps stamping the folder it was made with.
  {
    std::lock_guard lock(handle.shared->mutex);
    registry::FieldMap set;
    set["path"] = plain.string();
    registry::write_field(handle.shared->replica, "spaces", "s", registry::OpKind::Update,
                          std::move(set));
  }
  handle.announce();
  // Had the stamper followed the row to the plain folder, these ticks would have cleared
  // git_detected.
  run_ticks(2);
  EXPECT_EQ(service->stampers().at("s"), repo.string());
  EXPECT_TRUE(space("s")->git_detected);

  // A change in the stamped folder shows after a following tick.
  fs::remove_all(repo / ".git");
  ASSERT_TRUE(run_until([&] { return !space("s")->git_detected; }, 3s));
}

TEST_F(SpaceServiceTest, GitEntryChangingInTheFolderRestampsBeforeTheTick) {
  fs::path folder = tmp.path() / "folder";
  repos::testing::init_repo(folder);
  start({}, std::chrono::hours(1));
  add_space("s", "d1", folder);
  ASSERT_TRUE(run_until([&] { return space("s")->git_detected; }));
  // The only immediate tick has passed and the next is an hour away, so a change made before the
  // watch is live could go unnoticed until the limit.
  ASSERT_TRUE(run_until([&] { return service->git_watch_armed("s"); }));
  fs::remove_all(folder / ".git");
  ASSERT_TRUE(run_until([&] { return !space("s")->git_detected; }, 5s));
  // The second change shows that the watch outlives the removal of the entry it reports.
  repos::testing::git(folder, {"init", "-q"});
  EXPECT_TRUE(run_until([&] { return space("s")->git_detected; }, 5s));
}

// Only an entry named exactly ".git", or a rescan, signals the folder's stamper.
TEST(SpaceFolderWatch, OnlyAGitEntryOrARescanSignals) {
  struct Case {
    std::vector<fs::path> paths;
    bool rescan;
    bool signals;
  };
  const Case cases[] = {
      {{"/w/.git"}, false, true},       {{"/w/notes.txt", "/w/.git"}, false, true},
      {{"/w/.GIT"}, false, false},      {{"/w/.gitignore"}, false, false},
      {{"/w/notes.txt"}, false, false}, {{}, true, true},
  };
  for (const auto& c : cases) {
    fs_events::Event event;
    event.paths = c.paths;
    event.rescan = c.rescan;
    EXPECT_EQ(folder_watch_wants_signal(event), c.signals)
        << (c.paths.empty() ? std::string("rescan") : c.paths.back().string());
  }
}

TEST_F(SpaceServiceTest, GitInitInAPlainSpaceFolderRestampsBeforeTheTick) {
  fs::path folder = tmp.path() / "plain";
  fs::create_directories(folder);
  start({}, std::chrono::hours(1));
  add_space("s", "d1", folder);
  ASSERT_TRUE(run_until([&] { return service->git_watch_armed("s"); }));
  ASSERT_TRUE(space("s"));
  EXPECT_FALSE(space("s")->git_detected);
  repos::testing::git(folder, {"init", "-q"});
  EXPECT_TRUE(run_until([&] { return space("s")->git_detected; }, 5s));
}

TEST_F(SpaceServiceTest, ChatsOfAVanishedSpaceAreSweptAtTheNextTick) {
  start();
  add_space("s", "d1", tmp.path());
  add_space("other", "d2", tmp.path());
  // Of these four chats one qualifies: "no-space" names no space, "foreign" belongs to d2, and
  // "kept" names a space that still has a row, though on another device.
  add_chat("in-space", "d1", "s");
  add_chat("no-space", "d1", std::nullopt);
  add_chat("foreign", "d2", "s");
  add_chat("kept", "d1", "other");
  // The loop must have seen the space before it is removed, or the wait for an empty set would
  // pass at once.
  ASSERT_TRUE(run_until([&] { return service->stampers().size() == 1; }));
  remove_space("s");
  ASSERT_TRUE(run_until([&] { return service->stampers().empty(); }));
  registry::testing::LogCapture log;
  ASSERT_TRUE(run_until([&] { return !has_chat("in-space"); }, 3s));
  EXPECT_EQ(log.count("deleting orphaned chat (space gone)"), 1u);
  EXPECT_TRUE(has_chat("no-space"));
  EXPECT_TRUE(has_chat("foreign"));
  EXPECT_TRUE(has_chat("kept"));
}

TEST_F(SpaceServiceTest, SyncedRegistryIsNotSweptBeforeItsFirstSyncThisBoot) {
  add_chat("c", "d1", "gone");
  registry::testing::LogCapture log;
  start({true, false});
  // The first tick does not sweep, so two skips mean two later ticks both held back.
  ASSERT_TRUE(run_until([&] {
    return log.count("spaces: orphan sweep skipped (registry not yet synced this boot)") >= 2u;
  }));
  EXPECT_TRUE(has_chat("c"));
  sync_state.synced_this_boot = true;
  ASSERT_TRUE(run_until([&] { return !has_chat("c"); }, 3s));
}

TEST_F(SpaceServiceTest, MalformedSpaceRowDoesNotOrphanItsChats) {
  {
    std::lock_guard lock(handle.shared->mutex);
    registry::write_field(
        handle.shared->replica, "spaces", "odd", registry::OpKind::Upsert,
        registry::FieldMap{{"id", boost::json::value("odd")}, {"deviceId", boost::json::value(7)}});
  }
  add_chat("c", "d1", "odd");
  start();
  run_ticks(2);
  EXPECT_TRUE(has_chat("c"));
  EXPECT_EQ(service->sweep_orphans(), 0u);
}

// A chat row that names a gone space but does not decode (from a newer peer, say) is left
// alone, as the rows that decode and name no gone space are.
TEST_F(SpaceServiceTest, AChatRowThatDoesNotDecodeIsNotSwept) {
  add_chat("gone-space", "d1", "gone");
  add_chat("odd", "d1", "gone");
  {
    std::lock_guard lock(handle.shared->mutex);
    // Adds a createdAt of the wrong type to the row written above, which keeps its device and its
    // gone space.
    registry::write_field(handle.shared->replica, "chats", "odd", registry::OpKind::Upsert,
                          registry::FieldMap{{"createdAt", boost::json::value("soon")}});
  }
  start();
  // The decodable chat is the control: its removal proves a sweep ran, so the survival of "odd"
  // means something.
  ASSERT_TRUE(run_until([&] { return !has_chat("gone-space"); }, 3s));
  EXPECT_TRUE(has_chat("odd"));
  EXPECT_EQ(service->sweep_orphans(), 0u);
}

TEST_F(SpaceServiceTest, ClosedSpacesListOrDroppedServiceEndsTheLoop) {
  start();
  add_space("s", "d1", tmp.path());
  ASSERT_TRUE(run_until([&] { return service->stampers().size() == 1; }));
  watch.sender.close();
  // The loop ends; the stampers go with the service.
  service.reset();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  // An io_context reports stopped after run_for has run out of work, so a loop, stamper or watch
  // still pending would keep this false until the 20 s deadline.
  EXPECT_TRUE(io.stopped()) << "no task is left running";
}

}  // namespace
}  // namespace rovedizi::spaces
