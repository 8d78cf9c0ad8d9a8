/*
 * These tests drive the bridge against a real temporary folder, and call `dispatch_event`, the ref
 * filter and the intake queue directly where no native watcher is needed. Each `Seen` records what
 * one registration receives, and the tests wait on it or on the reconciliation count, because
 * batches run on another thread. Since the count rises before rescans are delivered, a test that
 * has its rescan can read the count at once.
 */
#include "engine/checkouts/fs_watch/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/checkouts/fs_watch/intake.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::fs_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts what one registration receives. The callback holds the counts itself: the watcher's
// thread may still be delivering an event when the test has dropped its handle and its Seen.
struct Seen {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int rescans = 0;
    std::vector<fs_events::Event> events;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  Callback callback() {
    // Captures the state pointer rather than `this`, so the callback stays valid after the Seen is
    // gone.
    return [state = state](const fs_events::Event& event) {
      std::lock_guard lock(state->mutex);
      if (event.rescan)
        ++state->rescans;
      else
        state->events.push_back(event);
      state->changed.notify_all();
    };
  }
  // Waits for at least `count`, so a surplus rescan passes here; tests that need an exact number
  // also check `rescan_count`.
  bool wait_rescans(int count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(state->mutex);
    return state->changed.wait_for(lock, limit, [&] { return state->rescans >= count; });
  }
  bool wait_path(const fs::path& path, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(state->mutex);
    // The predicate is tested before any waiting, so a limit of 0 ms is a plain check of what has
    // already arrived.
    return state->changed.wait_for(lock, limit, [&] {
      for (const auto& event : state->events)
        for (const auto& p : event.paths)
          if (p == path) return true;
      return false;
    });
  }
  int rescan_count() {
    std::lock_guard lock(state->mutex);
    return state->rescans;
  }
};

// Waits until the bridge has run `count` reconciliations.
bool wait_reconciled(WatchBridge& bridge, std::uint64_t count) {
  // The count has no condition variable to wait on, so this polls it until a deadline.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (bridge.reconciliations() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class BridgeTest : public ::testing::Test {
 protected:
  util::testing::TempDir tmp_;
  // Must follow `tmp_`, which its initializer reads. Made canonical because `watch` stores
  // canonical paths, and the tests compare them with `established()` and with event paths.
  fs::path root_ = fs::canonical(tmp_.path());
};

TEST_F(BridgeTest, OnePathTwoModesFoldIntoOneWatchAndFallBackWhenTheRecursiveGoes) {
  auto bridge = WatchBridge::create();
  Seen flat, deep;
  auto flat_handle = bridge->watch(root_, false, flat.callback());
  auto deep_handle = bridge->watch(root_, true, deep.callback());
  ASSERT_TRUE(flat.wait_rescans(1));
  ASSERT_TRUE(deep.wait_rescans(1));
  EXPECT_EQ(bridge->established(), (std::map<fs::path, bool>{{root_, true}}));
  EXPECT_TRUE(flat_handle.armed());

  // Assigning an empty handle resets the old one, which drops the recursive registration and
  // schedules a batch.
  deep_handle = WatchHandle();
  // The remaining registration's covering watch changed from recursive to single-folder.
  ASSERT_TRUE(flat.wait_rescans(2));
  EXPECT_EQ(bridge->established(), (std::map<fs::path, bool>{{root_, false}}));
}

TEST_F(BridgeTest, NestedRegistrationRidesOnTheRecursiveWatchAndGetsOneRescan) {
  fs::create_directories(root_ / "sub");
  auto bridge = WatchBridge::create();
  Seen top, nested;
  auto top_handle = bridge->watch(root_, true, top.callback());
  ASSERT_TRUE(top.wait_rescans(1));
  // The first pass is already counted here, so `before + 1` stands for the pass that handles the
  // nested registration.
  auto before = bridge->reconciliations();
  auto nested_handle = bridge->watch(root_ / "sub", false, nested.callback());
  ASSERT_TRUE(nested.wait_rescans(1));
  ASSERT_TRUE(wait_reconciled(*bridge, before + 1));
  // The plan equals the held watches, so no native watch changes; the nested registration gets its
  // rescan merely for becoming armed.
  EXPECT_EQ(bridge->established(), (std::map<fs::path, bool>{{root_, true}}));
  EXPECT_EQ(top.rescan_count(), 1);  // nothing changed for it

  // Events reach both through the one watch.
  std::ofstream(root_ / "sub" / "f.txt") << "x";
  EXPECT_TRUE(nested.wait_path(root_ / "sub" / "f.txt"));
  EXPECT_TRUE(top.wait_path(root_ / "sub" / "f.txt"));
}

TEST_F(BridgeTest, MissingPathStaysUnarmedAndIsNotRetriedWhileRegistered) {
  auto bridge = WatchBridge::create();
  Seen missing, other;
  // The folder does not exist yet, so `canonical` fails and the path is registered as given.
  auto missing_handle = bridge->watch(root_ / "later", false, missing.callback());
  ASSERT_TRUE(wait_reconciled(*bridge, 1));
  EXPECT_FALSE(missing_handle.armed());
  // Creating the folder does not help: the path stays in the failed set while its registration
  // lives, and the flat watch on the root does not cover it.
  fs::create_directories(root_ / "later");
  auto other_handle = bridge->watch(root_, false, other.callback());
  ASSERT_TRUE(other.wait_rescans(1));
  EXPECT_FALSE(missing_handle.armed());
  EXPECT_EQ(missing.rescan_count(), 0);
  EXPECT_EQ(bridge->established(), (std::map<fs::path, bool>{{root_, false}}));
}

TEST_F(BridgeTest, ABurstOfRegistrationsIsOneReconciliation) {
  for (int i = 0; i < 20; ++i) fs::create_directories(root_ / std::to_string(i));
  auto bridge = WatchBridge::create();
  std::vector<Seen> seen(20);
  std::vector<WatchHandle> handles;
  for (int i = 0; i < 20; ++i)
    handles.push_back(bridge->watch(root_ / std::to_string(i), false, seen[i].callback()));
  for (auto& s : seen) ASSERT_TRUE(s.wait_rescans(1));
  // The registrations follow one another faster than the 100 ms quiet period, so the worker
  // started by the first one collects all 20.
  EXPECT_EQ(bridge->reconciliations(), 1u);
  EXPECT_EQ(bridge->established().size(), 20u);
  // Dropping 20 handles is a burst as well, and makes up the second pass.
  handles.clear();
  ASSERT_TRUE(wait_reconciled(*bridge, 2));
  EXPECT_TRUE(bridge->established().empty());
}

TEST_F(BridgeTest, EventsMatchByPathParentAndRecursion) {
  auto bridge = WatchBridge::create();
  Seen flat_w, flat_a, deep_w;
  // Matching looks at registrations alone, so these paths need not exist and no native watch has
  // to be established first.
  auto h1 = bridge->watch("/w", false, flat_w.callback());
  auto h2 = bridge->watch("/w/a", false, flat_a.callback());
  auto h3 = bridge->watch("/w", true, deep_w.callback());
  fs_events::Event event;
  event.kind = fs_events::EventKind::Create;
  event.paths = {"/w/a/b"};
  bridge->dispatch_event(event);
  // `dispatch_event` calls the callbacks before it returns, so there is nothing to wait for.
  EXPECT_TRUE(flat_a.wait_path("/w/a/b", 0ms));
  EXPECT_TRUE(deep_w.wait_path("/w/a/b", 0ms));
  EXPECT_FALSE(flat_w.wait_path("/w/a/b", 0ms));

  fs_events::Event pathless;
  pathless.kind = fs_events::EventKind::Other;
  bridge->dispatch_event(pathless);
  std::lock_guard lock(flat_w.state->mutex);
  // The pathless event is the first one this registration receives, as `/w/a/b` is two levels
  // below its flat `/w`.
  EXPECT_EQ(flat_w.state->events.size(), 1u);
}

TEST(RefChangeFilter, WakesForRefsAndPackedRefsOnly) {
  struct Case {
    const char* path;
    bool wakes;
  } cases[] = {{"/repo/.git/refs/heads/main", true},
               {"/repo/.git/packed-refs", true},
               {"/repo/.git/index", false},
               {"/repo/.git/HEAD", false}};
  for (const auto& c : cases) {
    fs_events::Event event;
    event.kind = fs_events::EventKind::Modify;
    event.paths = {c.path};
    EXPECT_EQ(ref_change_filter(event), c.wakes) << c.path;
  }
  EXPECT_TRUE(ref_change_filter(fs_events::Event::rescan_event()));
  // An event with neither a rescan mark nor a path gives the filter nothing to match.
  EXPECT_FALSE(ref_change_filter(fs_events::Event{}));
}

TEST(EventIntake, FullQueueDropsAndRaisesOverflowAccessNeverEnters) {
  int wakes = 0;
  auto intake = std::make_shared<EventIntake>(2, [&] { ++wakes; });
  fs_events::Event access;
  access.kind = fs_events::EventKind::Access;
  intake->queue_event(access);
  EXPECT_FALSE(intake->try_pop());
  fs_events::Event create;
  create.kind = fs_events::EventKind::Create;
  // With a capacity of 2, the first two events are queued and the third is dropped and raises the
  // overflow.
  for (int i = 0; i < 3; ++i) intake->queue_event(create);
  EXPECT_TRUE(intake->overflow().load());
  EXPECT_TRUE(intake->take_overflow_notice());
  // Reading the notice clears it, so the same overflow is not reported twice.
  EXPECT_FALSE(intake->take_overflow_notice());
  EXPECT_TRUE(intake->try_pop());
  EXPECT_TRUE(intake->try_pop());
  EXPECT_FALSE(intake->try_pop());
  // One wake for each create event, the dropped one included; the access event returned before
  // waking.
  EXPECT_EQ(wakes, 3);

  // The handler's destruction closes the senders; the consumer then sees the end.
  {
    // The inner scope destroys the handler, and with it the last reference to the guard that
    // closes the senders.
    auto handler = intake_handler(intake);
    handler(create);
  }
  // Closed senders alone are not the end: the event queued by the handler has to be popped first.
  EXPECT_FALSE(intake->ended());
  EXPECT_TRUE(intake->try_pop());
  EXPECT_TRUE(intake->ended());
}

}  // namespace
}  // namespace rovedizi::fs_watch
