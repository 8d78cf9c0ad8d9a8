/*
 * Checks both state tables row by row and the grace tracker against times passed in by hand, so
 * nothing here sleeps. A row's Inputs go through view_of into a ChatSyncView, and the resulting
 * word is compared as text, with the row's name printed on a mismatch. The table rows are
 * independent of one another, while the calls in a grace test build on each other, since stale
 * also records or erases the start time.
 */
#include "engine/chats/dochost/chat_sync_view.h"

#include <gtest/gtest.h>

namespace rovedizi::dochost {
namespace {

using namespace std::chrono_literals;

// One chat's inputs, written the way the tables read.
struct Inputs {
  // Rows set these with designated initializers, which must follow the declaration order; a field
  // left out keeps its default here.
  bool active = false, waiting = false, room = false, up = false, live = false;
  std::uint64_t pending = 0;
  bool view_failed = false;
};

ChatSyncView view_of(const Inputs& in) {
  ChatSyncView v;
  v.room_active = in.active;
  v.waiting = in.waiting;
  v.storage_failed = in.view_failed;
  // Without a room the optional stays empty and pending is dropped, while up and live are still
  // copied below. This lets a row describe flags that have no room behind them.
  if (in.room) {
    v.room = ChatRoomNumbers{};
    v.room->pending_pushes = in.pending;
    // The tables read room_up, not this field; both come from the same input so that the view
    // agrees with itself.
    v.room->connected = in.up;
  }
  v.room_up = in.up;
  v.delivery_live = in.live;
  return v;
}

// SyncStatus's table of "state".
TEST(SyncStateWords, StatusStateTable) {
  struct Row {
    const char* name;
    bool open, failed, sync;
    bool has_view;
    Inputs in;
    bool network_down;
    const char* word;
  };
  // Rows follow the order of the function's tests, and several would give another word if an
  // earlier test were moved. The closed chat is active without a room, so it would read
  // "connecting"; the one with view_failed is up with nothing pending, so it would read "synced".
  // In the last row the leftover room is up, yet without active it is not looked at.
  const Row rows[] = {
      {"closed since the list was taken",
       false,
       false,
       true,
       true,
       {.active = true},
       false,
       "local"},
      {"storage failed (store)", true, true, false, false, {}, false, "storageError"},
      {"storage failed (outbox in memory)",
       true,
       false,
       true,
       true,
       {.active = true, .room = true, .up = true, .view_failed = true},
       false,
       "storageError"},
      {"no chat sync", true, false, false, false, {}, false, "local"},
      {"active, no room yet", true, false, true, true, {.active = true}, false, "connecting"},
      {"room up, 3 pending",
       true,
       false,
       true,
       true,
       {.active = true, .room = true, .up = true, .pending = 3},
       false,
       "connecting"},
      {"room up, all acknowledged",
       true,
       false,
       true,
       true,
       {.active = true, .room = true, .up = true},
       false,
       "synced"},
      {"room down, network down",
       true,
       false,
       true,
       true,
       {.active = true, .room = true},
       true,
       "offline"},
      {"room down, network back",
       true,
       false,
       true,
       true,
       {.active = true, .room = true},
       false,
       "connecting"},
      {"not active, waiting", true, false, true, true, {.waiting = true}, false, "waiting"},
      {"not active, no interest", true, false, true, true, {}, false, "local"},
      {"not active, a room left over",
       true,
       false,
       true,
       true,
       {.room = true, .up = true},
       false,
       "local"},
  };
  for (const auto& r : rows) {
    const ChatSyncView v = view_of(r.in);
    // has_view false passes a null view, which the function must accept.
    EXPECT_EQ(sync_word_text(status_state(r.open, r.failed, r.sync, r.has_view ? &v : nullptr,
                                          r.network_down)),
              r.word)
        << r.name;
  }
}

// The connectivity snapshot's codes: delivery live, not the socket, makes a chat synced.
TEST(SyncStateWords, ConnectivityStateTable) {
  struct Row {
    const char* name;
    bool failed, edge;
    Inputs in;
    bool offline;
    const char* word;
  };
  // The "no edge" row is live with nothing pending, so only the edge test keeps it from "synced".
  // The row with the socket up but not live reads "connecting" here, while status_state gives
  // "synced" for the same view.
  const Row rows[] = {
      {"storage failed", true, true, {.active = true}, false, "storageError"},
      {"no edge", false, false, {.active = true, .room = true, .live = true}, false, "local"},
      {"connected, no room", false, true, {.active = true}, false, "connecting"},
      {"live, one pending",
       false,
       true,
       {.active = true, .room = true, .up = true, .live = true, .pending = 1},
       false,
       "connecting"},
      {"live, none pending",
       false,
       true,
       {.active = true, .room = true, .up = true, .live = true},
       false,
       "synced"},
      {"socket up but not live yet",
       false,
       true,
       {.active = true, .room = true, .up = true},
       false,
       "connecting"},
      {"not live while offline", false, true, {.active = true, .room = true}, true, "offline"},
      {"waiting", false, true, {.waiting = true}, false, "waiting"},
      {"no sync interest", false, true, {}, false, "local"},
  };
  for (const auto& r : rows) {
    const ChatSyncView v = view_of(r.in);
    EXPECT_EQ(sync_word_text(connectivity_state(r.failed, r.edge, &v, r.offline)), r.word)
        << r.name;
  }
  // The rows above pass a view, so the null case is checked apart: an edge without a view is
  // "local".
  EXPECT_EQ(sync_word_text(connectivity_state(false, true, nullptr, false)), "local");
  // The enum's underlying type is fixed as int, so 9 is a valid value even though no enumerator
  // has it.
  EXPECT_EQ(sync_word_text(static_cast<SyncWord>(9)), "unknown");
}

TEST(GraceTrackerTest, AConditionCountsOnceItHasLastedFourWholeSeconds) {
  GraceTracker grace;
  // Only differences between time points matter, so the 100 s base could be any other.
  const auto t0 = GraceTracker::Clock::time_point{} + 100s;
  const std::string key = GraceTracker::chat_key("c1");
  EXPECT_FALSE(grace.stale(key, true, t0));
  EXPECT_FALSE(grace.stale(key, true, t0 + 3999ms));
  EXPECT_TRUE(grace.stale(key, true, t0 + 4s));
  EXPECT_TRUE(grace.stale(key, true, t0 + 60s));
  // Cleared: no trace; the next outage starts its own 4 seconds.
  EXPECT_FALSE(grace.stale(key, false, t0 + 61s));
  EXPECT_EQ(grace.size(), 0u);
  // The new start is t0 + 62 s, so 65 s is 3 seconds in and 66 s is 4. Had the old start survived,
  // this first call would already return true.
  EXPECT_FALSE(grace.stale(key, true, t0 + 62s));
  EXPECT_FALSE(grace.stale(key, true, t0 + 65s));
  EXPECT_TRUE(grace.stale(key, true, t0 + 66s));
}

TEST(GraceTrackerTest, ChatsThatAreNotOpenAreForgottenButTheSlotsStay) {
  GraceTracker grace;
  const auto t0 = GraceTracker::Clock::time_point{} + 100s;
  // The results are ignored: these calls just register four keys that start at t0.
  grace.stale(GraceTracker::chat_key("a"), true, t0);
  grace.stale(GraceTracker::chat_key("b"), true, t0);
  grace.stale(std::string(GraceTracker::kNetwork), true, t0);
  grace.stale(std::string(GraceTracker::kRegistry), true, t0);
  // The predicate rejects "n" and "r" too, but retain asks it only about keys starting with 'c'.
  // So one of the four keys goes.
  grace.retain([](const std::string& key) { return key == GraceTracker::chat_key("a"); });
  EXPECT_EQ(grace.size(), 3u);
  EXPECT_TRUE(grace.stale(GraceTracker::chat_key("a"), true, t0 + 4s));
  // True is passed here as well, but the forgotten key starts afresh at t0 + 4 s with nothing
  // elapsed. The call adds the key again, so the size has to be checked before it.
  EXPECT_FALSE(grace.stale(GraceTracker::chat_key("b"), true, t0 + 4s));
  EXPECT_TRUE(grace.stale(std::string(GraceTracker::kNetwork), true, t0 + 4s));
}

}  // namespace
}  // namespace rovedizi::dochost
