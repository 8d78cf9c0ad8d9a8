/*
 * Runs the registry room session against a fixture server and checks the frames it sends, the
 * replica, the status counters and the log lines. Most tests start with join(), which reads the
 * hello and answers it with a state frame; the test then plays the server through `server->links`
 * and the engine through the handle. Links are indexed in dial order, so link 1 belongs to the
 * first redial. Sent frames are read in order, so a test has to take the hello off a new link
 * before it can expect a later frame there. Checks that read a running room's replica hold its
 * mutex.
 */
#include "sync/registry_room/room.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>

#include "registry/exchange.h"
#include "registry/testing/log_capture.h"
#include "sync/registry_room/testing/room_fixture.h"
#include "sync/wake/wake.h"
#include "util/time.h"

namespace rovedizi::sync::registry_room {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using rovedizi::registry::testing::LogCapture;
using testing::owner_error;
using testing::OwnerError;
using testing::refused_dial;
using testing::RoomFixture;

// An absent frame fails the test and yields an empty object, on which `["t"]` gives null, so the
// caller's comparison fails too. Malformed text makes json::parse throw.
json::object parse(const std::optional<std::string>& text) {
  EXPECT_TRUE(text);
  // EXPECT_TRUE does not leave the function, so the return is what keeps an empty optional from
  // being dereferenced.
  if (!text) return {};
  return json::parse(*text).as_object();
}

// `rows` and `presence` are spliced in as raw JSON, so they must be a complete array and a
// complete object. The frame's `seq` is independent of the rows' own: state_frame(5) carries
// sequence 5 and no row.
std::string state_frame(std::uint64_t seq, const std::string& rows = "[]",
                        const std::string& presence = "{}") {
  return R"({"t":"state","seq":)" + std::to_string(seq) + R"(,"full":false,"gcFloor":0,"rows":)" +
         rows + R"(,"presence":)" + presence + "}";
}

// The clock sits under the same key as the field it dates. `id` is inserted unescaped, so it must
// hold no quote or backslash.
std::string chat_row(const std::string& id, std::uint64_t seq) {
  return R"({"kind":"chats","id":")" + id + R"(","seq":)" + std::to_string(seq) +
         R"(,"fields":{"title":"t"},"clocks":{"title":"0000000001000-0000-t"}})";
}

// Joins with the fixture's server: the hello is read and answered with `state`.
void join(RoomFixture& f, const std::string& state) {
  // Taking the hello here means the caller's first next_sent() returns whatever follows the
  // handshake. The helper returns void because the ASSERT macros need that.
  f.start_join();
  ASSERT_TRUE(f.wait_links(1));
  auto hello = parse(f.next_sent());
  EXPECT_EQ(hello["t"], "hello");
  ASSERT_TRUE(f.server->links[0]->send(state));
  // Without an HTTP transport the join completes after the first handshake, so the outcome can
  // appear only once the state has been sent.
  ASSERT_TRUE(f.run_until([&] { return f.joined.has_value(); }));
  ASSERT_TRUE(*f.joined) << to_string(f.joined->error());
}

TEST(RegistryRoom, HelloCursorIsNullOnlyForAnUntouchedReplica) {
  rovedizi::registry::Registry fresh("d1");
  EXPECT_EQ(hello_cursor(fresh), std::nullopt);
  rovedizi::registry::Registry queued("d1");
  // The write queues a batch while the server sequence is still 0. That alone turns the cursor
  // from none into 0.
  rovedizi::registry::write_field(queued, "chats", "c1", rovedizi::registry::OpKind::Upsert,
                                  {{"title", "x"}});
  EXPECT_EQ(hello_cursor(queued), 0u);
  rovedizi::registry::Registry synced("d1");
  synced.server_seq = 9;
  EXPECT_EQ(hello_cursor(synced), 9u);
}

TEST(RegistryRoom, BackoffDoublesUpToSixteenSeconds) {
  // Each wait is recorded before it is doubled: 250 ms doubled six times is 16 s at the seventh
  // entry, and the eighth would be 32 s but stays at the cap.
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::nanoseconds b = 250ms;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(b));
    b = next_backoff(b, 16s);
  }
  EXPECT_EQ(waits,
            (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 16s}));
}

TEST(RegistryRoom, LivePresenceKeepsEntriesYoungerThanThirtySeconds) {
  RegistryPresenceTable table;
  const auto now = std::chrono::steady_clock::now();
  // 29.999 s counts as 29 whole seconds and is kept; exactly 30 s counts as 30 and is dropped.
  // Passing `now` explicitly keeps the test clear of the real clock.
  table.store("d2", 7, now - 29s - 999ms);
  table.store("d3", 8, now - 30s);
  EXPECT_EQ(live_presence(table, now),
            (std::vector<std::pair<std::string, std::int64_t>>{{"d2", 7}}));
}

TEST(RegistryRoom, JoinsMergesStatePushesBatchesAndAppliesAcks) {
  RoomFixture f;
  {
    // Written before the join, so the replica already has a queued batch: the hello carries cursor
    // 0 instead of null, and there is something to push after the handshake.
    std::lock_guard lock(f.replica->mutex);
    rovedizi::registry::write_field(f.replica->replica, "chats", "c0",
                                    rovedizi::registry::OpKind::Upsert, {{"title", "mine"}});
  }
  f.start_join();
  ASSERT_TRUE(f.wait_links(1));
  EXPECT_EQ(f.next_sent(), R"({"t":"hello","cursor":0,"device":"d1"})");
  ASSERT_TRUE(f.server->links[0]->send(
      state_frame(5, "[" + chat_row("c1", 5) + "]", R"({"d2":1700000000000})")));
  ASSERT_TRUE(f.run_until([&] { return f.joined.has_value(); }));
  ASSERT_TRUE(*f.joined) << to_string(f.joined->error());
  // The queued batch goes out right after the handshake.
  auto push = parse(f.next_sent());
  EXPECT_EQ(push["t"], "push");
  // The batch id is made by the replica, so the test has to read it from the push frame to be able
  // to acknowledge it later.
  const std::string batch(push["batch"].as_string());
  EXPECT_EQ(push["ops"].as_array().size(), 1u);

  const auto status = status_snapshot(*f.handle->status());
  EXPECT_TRUE(status.connected);
  EXPECT_TRUE(status.synced);
  EXPECT_GT(status.last_pushed_ms, 0);
  // The first handshake is a join, not a rejoin.
  EXPECT_EQ(status.rejoins, 0u);
  // The list is compared whole: Joined comes before RegistryChanged, and presence that arrives
  // inside a state frame reports no PresenceChanged of its own.
  EXPECT_EQ(f.events, (std::vector<RegistryRoomEvent>{RegistryRoomEvent::Joined,
                                                      RegistryRoomEvent::RegistryChanged}));
  EXPECT_EQ(live_presence(*f.handle->presence()),
            (std::vector<std::pair<std::string, std::int64_t>>{{"d2", 1700000000000}}));
  {
    std::lock_guard lock(f.replica->mutex);
    EXPECT_EQ(f.replica->replica.server_seq, 5u);
    EXPECT_TRUE(rovedizi::registry::get_row(f.replica->replica, "chats", "c1"));
  }

  // An ack for another batch removes nothing; the ack of the pushed one removes it.
  ASSERT_TRUE(f.server->links[0]->send(R"({"t":"ack","batch":"b-other","seq":6,"applied":1})"));
  ASSERT_TRUE(
      f.server->links[0]->send(R"({"t":"ack","batch":")" + batch + R"(","seq":6,"applied":1})"));
  ASSERT_TRUE(f.run_until([&] {
    std::lock_guard lock(f.replica->mutex);
    return f.replica->replica.pending.empty();
  }));
  EXPECT_GT(f.handle->status()->last_ack_ms.load(), 0);

  // A write then a push request: one push frame; a presence stamp: one presence frame.
  {
    std::lock_guard lock(f.replica->mutex);
    rovedizi::registry::write_field(f.replica->replica, "chats", "c2",
                                    rovedizi::registry::OpKind::Upsert, {{"title", "two"}});
  }
  // Nothing runs between the two requests, so the second finds the inbox full and is dropped. Were
  // it kept, the unacknowledged batch would go out again and the presence check below would read a
  // push frame instead.
  f.handle->request_push();
  f.handle->request_push();
  EXPECT_EQ(parse(f.next_sent())["t"], "push");
  f.handle->send_presence(42);
  EXPECT_EQ(f.next_sent(), R"({"t":"presence","at":42})");
}

// A row is merged whatever its frame's sequence, but the head moves only when that sequence is
// head + 1. From head 5, 6 moves it to 6, 8 is a gap that leaves 5 and redials, and 5 or 3 change
// nothing.
TEST(RegistryRoom, RowsFramesMoveTheSequenceOnlyByOne) {
  // At this head, head + 1 wraps to 0 in unsigned arithmetic. The case with sequence 0 checks that
  // the wrapped value is not taken for the next broadcast.
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    // The replica's sequence before the broadcast, set by the state frame of the join.
    std::uint64_t head;
    std::uint64_t seq;
    std::uint64_t head_after;
    bool redials;
  };
  // At the top of the range no broadcast is ahead: none moves the head or counts as a gap.
  const Case cases[] = {{5, 6, 6, false},
                        {5, 8, 5, true},
                        {5, 5, 5, false},
                        {5, 3, 5, false},
                        {kTop - 1, kTop, kTop, false},
                        {kTop - 2, kTop, kTop - 2, true},
                        {kTop, 0, kTop, false},
                        {kTop, 7, kTop, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.head) + " " + std::to_string(c.seq));
    const LogCapture logs;
    RoomFixture f;
    f.timings.backoff_start = 1ms;
    // A state without rows sets the head and leaves `r1` absent, so the row's later appearance can
    // only come from the broadcast.
    join(f, state_frame(c.head));
    ASSERT_TRUE(f.server->links[0]->send(R"({"t":"rows","seq":)" + std::to_string(c.seq) +
                                         R"(,"rows":[)" + chat_row("r1", c.seq) + "]}"));
    // Waited for in the gap cases too: a gap holds back the head, not the row.
    ASSERT_TRUE(f.run_until([&] {
      std::lock_guard lock(f.replica->mutex);
      return rovedizi::registry::get_row(f.replica->replica, "chats", "r1").has_value();
    }));
    {
      std::lock_guard lock(f.replica->mutex);
      EXPECT_EQ(f.replica->replica.server_seq, c.head_after);
    }
    EXPECT_EQ(logs.count("registry: broadcast seq gap; resyncing"), c.redials ? 1u : 0u);
    if (c.redials) {
      // The next hello carries the unchanged cursor.
      ASSERT_TRUE(f.wait_links(2));
      EXPECT_EQ(f.next_sent(1),
                R"({"t":"hello","cursor":)" + std::to_string(c.head) + R"(,"device":"d1"})");
    } else {
      // The probe serves as a marker. Since it is the next frame on the first link, the broadcast
      // caused no other frame before it, and the link count shows that no redial took place.
      f.handle->request_probe();
      EXPECT_EQ(f.next_sent(), R"({"t":"probe"})");
      EXPECT_EQ(f.server->links.size(), 1u);
    }
  }
}

// A row whose fields repeat a key, or that carries a repeated key of no known name, joins and
// is merged (the field keeps its last value) instead of failing every state frame.
TEST(RegistryRoom, ARowRepeatingKeysItDoesNotReadJoinsAndIsMerged) {
  RoomFixture f;
  const std::string row =
      R"({"kind":"chats","id":"c1","seq":4,"note":1,"note":2,)"
      R"("fields":{"title":"old","title":"new"},"clocks":{"title":"0000000001000-0000-t"}})";
  // The presence object repeats a key as well, so the same join covers duplicates in the row, in
  // its fields and in the presence map.
  join(f, state_frame(4, "[" + row + "]", R"({"d2":1,"d2":2})"));
  std::lock_guard lock(f.replica->mutex);
  auto merged = rovedizi::registry::get_row(f.replica->replica, "chats", "c1");
  ASSERT_TRUE(merged);
  ASSERT_NE(rovedizi::registry::find_field(*merged, "title"), nullptr);
  EXPECT_EQ(*rovedizi::registry::find_field(*merged, "title"), "new");
  EXPECT_EQ(f.replica->replica.server_seq, 4u);
  // A state frame that failed to decode would have ended the connection; a single link shows it
  // was accepted the first time.
  EXPECT_EQ(f.server->links.size(), 1u);
}

TEST(RegistryRoom, FailedFirstConnectionsFailTheJoinAndEndTheSession) {
  enum class Plan { Refused, ProviderRefused, Hang, Closed };
  struct Case {
    Plan plan;  // Closed: the link is accepted and then closed before the state
    RoomError::Case which;
    std::string error;
  };
  const Case cases[] = {
      {Plan::Refused, RoomError::Case::Dial, "IO error: 127.0.0.1:9: Connection refused"},
      {Plan::ProviderRefused, RoomError::Case::Provider, "signed out"},
      {Plan::Hang, RoomError::Case::ConnectTimeout, "connect timeout"},
      {Plan::Closed, RoomError::Case::HandshakeFailed, "registry handshake failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const LogCapture logs;
    RoomFixture f;
    // Bounds the Hang case, whose dial gets no answer and ends only through this deadline.
    f.timings.dial_deadline = 100ms;
    switch (c.plan) {
      case Plan::Refused:
        f.server->refusals.push_back(refused_dial());
        break;
      case Plan::ProviderRefused:
        f.server->refusals.push_back(RoomError::of_provider(owner_error("signed out")));
        break;
      case Plan::Hang:
        // An empty entry stands for a dial that stays unanswered, as opposed to one refused with
        // an error.
        f.server->refusals.push_back(std::nullopt);
        break;
      case Plan::Closed:
        break;
    }
    f.start_join();
    if (c.plan == Plan::Closed) {
      ASSERT_TRUE(f.wait_links(1));
      // This can only be done once the link exists, which is why the Closed case is handled after
      // the join has started and not in the switch.
      f.server->links[0]->to_client.reset();
    }
    ASSERT_TRUE(f.run_until([&] { return f.joined.has_value(); }));
    ASSERT_FALSE(*f.joined);
    EXPECT_EQ(f.joined->error().which, c.which);
    EXPECT_EQ(to_string(f.joined->error()), c.error);
    // The owner's own error comes back whole.
    if (c.plan == Plan::ProviderRefused) {
      ASSERT_TRUE(f.joined->error().provider);
      // The provider's error keeps its concrete type through the join, so the owner can get back
      // its own object and not just the text.
      const auto* owner = f.joined->error().provider->get_if<OwnerError>();
      ASSERT_NE(owner, nullptr);
      EXPECT_EQ(owner->text, "signed out");
    }
    // Nothing is left running and the session logged no back-off.
    ASSERT_TRUE(f.run_until([&] { return f.tasks.size() == 0; }));
    // Without an HTTP transport a failed first connection is final: the session ends instead of
    // redialing.
    EXPECT_EQ(f.server->dials, 1);
    EXPECT_EQ(logs.count("backing off"), 0u);
  }
}

// Before the state, other frames are dropped without effect; a text that does not decode or a
// state that does not come in time ends the first connection and fails the join.
TEST(RegistryRoom, TheHandshakeWaitsForTheStateAlone) {
  struct Case {
    std::vector<std::string> before;  // what the server sends after the hello
    bool sends_state;
    std::size_t bad_frames;  // "registry: bad frame during handshake" lines
  };
  const Case cases[] = {{{R"({"t":"error","code":"early","message":"m"})",
                          R"({"t":"rows","seq":9,"rows":[)" + chat_row("early", 9) + "]}",
                          R"({"t":"probe-ok","seq":9})"},
                         true,
                         0},
                        {{}, false, 0},
                        {{"{"}, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.size());
    const LogCapture logs;
    RoomFixture f;
    // When a state is coming, an hour keeps a slow machine from hitting the deadline; otherwise
    // 200 ms makes the failure come quickly.
    f.timings.state_deadline = c.sends_state ? std::chrono::nanoseconds(1h) : 200ms;
    f.start_join();
    ASSERT_TRUE(f.wait_links(1));
    EXPECT_EQ(parse(f.next_sent())["t"], "hello");
    for (const auto& text : c.before) ASSERT_TRUE(f.server->links[0]->send(text));
    if (c.sends_state) {
      ASSERT_TRUE(f.server->links[0]->send(state_frame(5)));
    }
    ASSERT_TRUE(f.run_until([&] { return f.joined.has_value(); }));
    EXPECT_EQ(logs.count("registry: bad frame during handshake"), c.bad_frames);
    if (!c.sends_state) {
      ASSERT_FALSE(*f.joined);
      EXPECT_EQ(to_string(f.joined->error()), "registry handshake failed");
      // Expected in both failing cases: after the undecodable text this line is logged in addition
      // to the bad frame line.
      EXPECT_EQ(logs.count("registry: no state frame within deadline"), 1u);
      ASSERT_TRUE(f.run_until([&] { return f.tasks.size() == 0; }));
      EXPECT_EQ(f.server->dials, 1);
      continue;
    }
    ASSERT_TRUE(*f.joined) << to_string(f.joined->error());
    const auto status = status_snapshot(*f.handle->status());
    // The error frame sent before the state is dropped, so it does not count as a rejection.
    EXPECT_EQ(status.rejected, 0u);
    EXPECT_EQ(status.disconnects, 0u);
    std::lock_guard lock(f.replica->mutex);
    // The early rows frame carried sequence 9; a head of 5 shows that only the state set it.
    EXPECT_EQ(f.replica->replica.server_seq, 5u);
    EXPECT_FALSE(rovedizi::registry::get_row(f.replica->replica, "chats", "early"));
  }
}

TEST(RegistryRoom, DroppedSocketRedialsSaysHelloWithItsCursorAndCountsTheRejoin) {
  RoomFixture f;
  f.timings.backoff_start = 1ms;
  join(f, state_frame(5));
  f.server->links[0]->to_client.reset();
  ASSERT_TRUE(f.wait_links(2));
  EXPECT_EQ(f.next_sent(1), R"({"t":"hello","cursor":5,"device":"d1"})");
  ASSERT_TRUE(f.server->links[1]->send(state_frame(5)));
  // The counter moves when the second handshake completes, so waiting for it also ensures that the
  // status read below belongs to the new connection.
  ASSERT_TRUE(f.run_until([&] { return f.handle->status()->rejoins.load() == 1; }));
  const auto status = status_snapshot(*f.handle->status());
  EXPECT_EQ(status.disconnects, 1u);
  EXPECT_TRUE(status.connected);
  // The reason recorded for the disconnect is cleared again by the successful rejoin.
  EXPECT_EQ(f.handle->status()->last_error(), std::nullopt);
}

TEST(RegistryRoom, UnansweredProbeAndRedialRequestTakeTheDisconnectPath) {
  // Requested probes, the probe of a silent connection, a redial request.
  enum class Plan { Requested, Idle, Redial };
  for (const Plan plan : {Plan::Requested, Plan::Idle, Plan::Redial}) {
    SCOPED_TRACE(static_cast<int>(plan));
    const LogCapture logs;
    RoomFixture f;
    f.timings.backoff_start = 1ms;
    // Long enough that the second requested probe is sent before the first one's deadline on a
    // loaded machine.
    f.timings.probe_deadline = plan == Plan::Requested ? std::chrono::nanoseconds(2s) : 200ms;
    // Far below the 200 ms probe deadline, so the silence draws a probe first and the missing
    // answer then ends the connection.
    if (plan == Plan::Idle) f.timings.idle_probe = 50ms;
    join(f, state_frame(1));
    switch (plan) {
      case Plan::Requested:
        f.handle->request_probe();
        EXPECT_EQ(f.next_sent(), R"({"t":"probe"})");
        f.handle->request_probe();  // while one is pending: sent, the deadline kept
        EXPECT_EQ(f.next_sent(), R"({"t":"probe"})");
        break;
      case Plan::Idle:
        // Nobody asks: the silence itself is probed.
        EXPECT_EQ(f.next_sent(), R"({"t":"probe"})");
        break;
      case Plan::Redial:
        f.handle->request_redial();
        break;
    }
    ASSERT_TRUE(f.wait_links(2));
    // One line even in the Requested case, where two probes went unanswered: they share the first
    // one's deadline.
    EXPECT_EQ(
        logs.count(plan == Plan::Redial ? "registry: redial requested"
                                        : "registry: probe unanswered past deadline; redialing"),
        1u);
    EXPECT_EQ(f.handle->status()->disconnects.load(), 1u);
    const auto probes = f.handle->status()->probes.load();
    if (plan == Plan::Requested) {
      EXPECT_EQ(probes, 2u);
    } else if (plan == Plan::Idle) {
      // The number of idle probes depends on timing, so only a lower bound is checked.
      EXPECT_GE(probes, 1u);
    } else {
      EXPECT_EQ(probes, 0u);
    }
  }
}

// While the network path is lost a short back-off waits 30 s; the network coming back ends the
// wait at once.
TEST(RegistryRoom, TheBackoffParksWhileThePathIsLostAndTheNetworkSignalEndsIt) {
  struct PathLost {
    // The flag is global. Resetting it in a destructor restores it even when a failed ASSERT
    // returns early, so later tests do not start with the path lost.
    PathLost() { wake::network_path_lost = true; }
    ~PathLost() { wake::network_path_lost = false; }
  };
  RoomFixture f;
  f.timings.backoff_start = 1ms;
  join(f, state_frame(1));
  // Set after the join and before the link closes, so that the back-off already finds the path
  // lost when it begins.
  const PathLost lost;
  f.server->links[0]->to_client.reset();
  ASSERT_TRUE(f.run_until([&] { return f.handle->status()->next_retry_ms.load() != 0; }));
  const auto retry_ms = static_cast<std::int64_t>(f.handle->status()->next_retry_ms.load());
  // The configured back-off is 1 ms, so a retry this far ahead can only be the 30 s park; the 5 s
  // of slack cover the time spent getting here.
  EXPECT_GE(retry_ms - util::now_unix_ms(), 25'000);
  wake::notify_network();
  // The 10 s limit is shorter than the at least 25 s still to wait, so the timer running out
  // cannot satisfy this check; the signal has to.
  ASSERT_TRUE(f.run_until([&] { return f.server->links.size() == 2; }, 10s));
  EXPECT_EQ(parse(f.next_sent(1))["t"], "hello");
}

// Joins, then closes the link: the session waits in a back-off of an hour.
void join_then_lose_the_link(RoomFixture& f) {
  // Long enough that the timer never causes a redial within a test: a second dial must come from a
  // wake signal.
  f.timings.backoff_start = 1h;
  join(f, state_frame(1));
  f.server->links[0]->to_client.reset();
  // A nonzero retry time shows that the session has reached its back-off and is not still handling
  // the disconnect.
  ASSERT_TRUE(f.run_until([&] { return f.handle->status()->next_retry_ms.load() != 0; }));
}

TEST(RegistryRoom, DroppingTheHandleEndsTheSessionWithoutAnotherDial) {
  RoomFixture f;
  join_then_lose_the_link(f);
  f.handle.reset();
  ASSERT_TRUE(f.run_until([&] { return f.tasks.size() == 0; }));
  EXPECT_EQ(f.server->dials, 1);
}

// Hands the stamps 1 to `count` to the handle and runs what they queued.
void send_stamps(RoomFixture& f, std::int64_t count) {
  for (std::int64_t at = 1; at <= count; ++at) f.handle->send_presence(at);
  // An io_context that has stopped runs nothing until it is restarted. poll() then runs the
  // handlers that are ready and does not wait for the hour-long timer.
  f.io.restart();
  f.io.poll();
}

// Between dials only the newest presence stamp waits, and the next connection sends it; a
// connection in its main loop sends every stamp in order.
TEST(RegistryRoom, BetweenDialsOnlyTheNewestPresenceStampWaitsForTheNextConnection) {
  RoomFixture f;
  join_then_lose_the_link(f);
  send_stamps(f, 10'000);
  EXPECT_EQ(f.handle->waiting_stamps(), 1u);

  wake::notify_network();
  ASSERT_TRUE(f.wait_links(2));
  EXPECT_EQ(parse(f.next_sent(1))["t"], "hello");
  ASSERT_TRUE(f.server->links[1]->send(state_frame(1)));
  // The first frame after the hello is the newest stamp, and the probe read next shows that none
  // of the 9,999 older ones follows it.
  EXPECT_EQ(f.next_sent(1), R"({"t":"presence","at":10000})");
  f.handle->request_probe();
  EXPECT_EQ(f.next_sent(1), R"({"t":"probe"})");
  // The connection is now in its main loop, so the second stamp queues behind the first instead of
  // replacing it.
  f.handle->send_presence(10'001);
  f.handle->send_presence(10'002);
  EXPECT_EQ(f.next_sent(1), R"({"t":"presence","at":10001})");
  EXPECT_EQ(f.next_sent(1), R"({"t":"presence","at":10002})");
}

// A handle held past the end of its session is told of the end, and of the stamps it then takes,
// which nothing sends, one waits, not all.
TEST(RegistryRoom, AHandleOfAnEndedSessionIsToldSoAndKeepsOnlyTheNewestPresenceStamp) {
  RoomFixture f;
  join(f, state_frame(1));
  // A tracker of its own, because cancelling the fixture's tasks below would otherwise cancel the
  // waiter along with the session.
  util::TaskTracker waiters(f.io.get_executor());
  bool ended = false;
  // The coroutine takes parameters and captures nothing: the lambda object is gone after this
  // statement, while the coroutine is still suspended. The references stay valid because `ended`
  // and the handle outlive the wait.
  waiters.spawn(
      [](RegistryRoomHandle& handle, bool& done) -> boost::asio::awaitable<void> {
        co_await handle.ended();
        done = true;
      }(*f.handle, ended),
      "room end");
  // Lets the waiter run up to its suspension, so the check below shows that ended() does not
  // complete while the session is alive.
  f.io.restart();
  f.io.poll();
  EXPECT_FALSE(ended);
  f.tasks.cancel();
  ASSERT_TRUE(f.run_until([&] { return f.tasks.size() == 0 && ended; }));
  send_stamps(f, 10'000);
  EXPECT_EQ(f.handle->waiting_stamps(), 1u);
}

TEST(RegistryRoom, AJoinAbandonedWhileItWaitsEndsItsSession) {
  RoomFixture f;
  f.server->refusals.push_back(std::nullopt);  // never answers
  const auto join_task = f.start_join();
  // Cancelling before the dial has begun would not exercise a join that is waiting for its first
  // connection.
  ASSERT_TRUE(f.run_until([&] { return f.server->dials == 1; }));
  f.tasks.cancel_task(join_task);  // only the join: the session must end with it
  ASSERT_TRUE(f.run_until([&] { return f.tasks.size() == 0; }));
  // The join was cancelled before it could store an outcome, so none appears.
  EXPECT_FALSE(f.joined.has_value());
  EXPECT_EQ(f.server->dials, 1);
}

TEST(RegistryRoom, AnHttpTransportJoinsAtOnceAndRunsAPassWhileTheDialFails) {
  const LogCapture logs;
  RoomFixture f;
  // Keeps the session in its first back-off, so whatever gets synced below comes from the HTTP
  // pass and not from a second dial.
  f.timings.backoff_start = 1h;
  f.server->refusals.push_back(refused_dial());
  auto pulls = std::make_shared<std::vector<std::uint64_t>>();
  RegistryHttpTransport http;
  http.pull = [pulls](std::uint64_t since) -> boost::asio::awaitable<RegistryHttpTransport::Reply> {
    pulls->push_back(since);
    co_return std::string(R"({"seq":3,"full":false,"gcFloor":0,"rows":[],"presence":{"d9":5}})");
  };
  // Nothing is queued in this replica, so the pass has no batch to push and this reply is not
  // expected to be used.
  http.push = [](std::string) -> boost::asio::awaitable<RegistryHttpTransport::Reply> {
    co_return std::unexpected(owner_error("unused"));
  };
  auto in = f.inputs();
  in.http = std::move(http);
  // Spawned by hand because the inputs carry a transport. The outcome and the handle go into the
  // fixture, as the checks below read them there.
  f.tasks.spawn(
      [](RoomFixture* fx, RoomInputs inputs) -> boost::asio::awaitable<void> {
        auto joined = co_await run_room(std::move(inputs));
        fx->joined.emplace(std::move(joined));
        if (*fx->joined) fx->handle.emplace(std::move(**fx->joined));
      }(&f, std::move(in)),
      "join");
  ASSERT_TRUE(f.run_until([&] { return f.joined.has_value(); }));
  ASSERT_TRUE(*f.joined);
  // The join has already succeeded although the dial was refused: with a transport, that failure
  // leads to a back-off instead of failing the join.
  ASSERT_TRUE(f.run_until([&] { return f.handle->status()->next_retry_ms.load() != 0; }));
  EXPECT_EQ(logs.count("registry dial failed; backing off"), 1u);
  EXPECT_EQ(f.handle->status()->last_error(),
            "dial failed: IO error: 127.0.0.1:9: Connection refused");
  // No link was ever established, so `synced` can only have been set by the pulled state.
  ASSERT_TRUE(f.run_until([&] { return f.handle->status()->synced.load(); }));
  EXPECT_FALSE(pulls->empty());
  // The first pull asks from the untouched replica's sequence, which is 0; where the hello would
  // send null, the transport gets a plain number.
  EXPECT_EQ(pulls->front(), 0u);
  EXPECT_EQ(live_presence(*f.handle->presence()).size(), 1u);
}

}  // namespace
}  // namespace rovedizi::sync::registry_room
