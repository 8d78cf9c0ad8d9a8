/*
 * Checks the room against a fake sink and a fake server, both held by `RoomFixture`. The outbox
 * tests call the bookkeeping methods directly with no session running, so each result is there
 * when `run` returns. The session and dial tests start the room task, play the server's side by
 * sending frames on a link, and wait with `run_until` or `wait_links` for the effect. A session
 * test has to answer the hello with a state frame and then send rows-done before the room counts
 * as caught up. In the sink's record of imports, the prefix `r:` marks a row taken in replay mode.
 */
#include "sync/chat_room/room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sync/chat_room/testing/room_fixture.h"
#include "sync/wake/wake.h"
#include "util/testing/log_capture.h"

namespace rovedizi::sync::chat_room {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::ack_frame;
using testing::RoomFixture;
using testing::row_frame;
using testing::rows_done;
using testing::server_frame;
using testing::state_frame;
using Kind = RoomEvent::Kind;

std::uint64_t u64(const ChatFrame& f, const char* key) {
  // A missing key or a value that does not fit throws, which fails the test at that point.
  return f.header.at(key).to_number<std::uint64_t>();
}

int count(const std::vector<RoomEvent>& events, Kind kind) {
  int n = 0;
  for (const auto& e : events) n += e.kind == kind;
  return n;
}

// Builds a room with `cursor`, answers the hello with `state`, and returns the subscribe.
ChatFrame handshake(RoomFixture& f, const std::string& state, std::size_t link = 0) {
  // `link` is an index, so the wait is for one link more: index 1 needs two connections, the
  // second being a redial.
  EXPECT_TRUE(f.wait_links(link + 1));
  auto hello = f.next_frame(link);
  EXPECT_TRUE(hello && hello->kind == kHello);
  EXPECT_TRUE(f.server->links[link]->send(state));
  auto sub = f.next_frame(link);
  EXPECT_TRUE(sub && sub->kind == kSubscribe);
  // The expectations above do not stop the helper, so after a failure it hands back an empty frame
  // instead of dereferencing nothing.
  return sub ? *sub : ChatFrame{};
}

// Starts the room and takes its first session through the handshake and an empty catch-up;
// the server's end of that session.
testing::ServerEnd& caught_up(RoomFixture& f) {
  f.start();
  handshake(f, state_frame(0));
  auto& end = *f.server->links[0];
  end.send(rows_done(0));
  // The rows-done frame completes the first session, and only that sets `started` when there is no
  // HTTP transport.
  EXPECT_TRUE(f.run_until([&] { return f.started.has_value(); }));
  return end;
}

TEST(ChatRoomOutbox, RowCapAdmission) {
  RoomFixture f;
  auto room = f.make_room(f.inputs());
  f.run(room->queue_update("fits", std::string(kRowCap, 'a')));
  // One byte over the cap. The batch is kept out of the queue, but its outbox row exists and
  // carries the checkpoint mark, so both rows are counted below.
  f.run(room->queue_update("big", std::string(kRowCap + 1, 'a')));
  ASSERT_EQ(room->state.pending.size(), 1u);
  EXPECT_EQ(room->state.pending[0].batch_id, "fits");
  ASSERT_EQ(f.sink->outbox.size(), 2u);
  EXPECT_FALSE(f.sink->outbox[0].needs_checkpoint);
  EXPECT_TRUE(f.sink->outbox[1].needs_checkpoint);
  EXPECT_EQ(room->stats.rejected, 1u);
  EXPECT_EQ(count(f.events, Kind::Rejected), 1);
}

TEST(ChatRoomOutbox, SameBatchTwiceQueuesOnceAndWakesTwice) {
  RoomFixture f;
  auto room = f.make_room(f.inputs());
  f.run(room->queue_update("b1", "u"));
  // No writer runs in this test, so the flag is cleared by hand; finding it set again shows that
  // the repeated call woke the writer although it queued nothing.
  room->writer_woken = false;
  f.run(room->queue_update("b1", "u"));
  EXPECT_EQ(room->state.pending.size(), 1u);
  EXPECT_EQ(f.sink->outbox.size(), 1u);
  EXPECT_TRUE(room->writer_woken);
}

TEST(ChatRoomOutbox, AResyncRequestStartsANewGenerationAndWakesTheWriter) {
  RoomFixture f;
  auto room = f.make_room(f.inputs());
  // Both numbers are 0 here, which is what a valid caught-up mark looks like. The request raises
  // the generation to 1, and the old mark no longer matches.
  room->state.caught_up_at = room->state.generation;
  room->request_resync();
  EXPECT_EQ(room->state.generation, 1u);
  EXPECT_NE(room->state.caught_up_at, room->state.generation);
  EXPECT_TRUE(room->writer_woken);
}

TEST(ChatRoomOutbox, FailedInsertKeepsTheBatchOffTheWireUntilItsRowExists) {
  RoomFixture f;
  auto room = f.make_room(f.inputs());
  const util::testing::LogCapture logs;
  f.sink->fail_append = true;
  f.run(room->queue_update("b1", "u"));
  ASSERT_EQ(room->state.pending.size(), 1u);
  EXPECT_FALSE(room->state.pending[0].persisted);
  // The sink still fails, so the retry answers false and the entry stays unpersisted. The third
  // call, with the sink working again, is the one that creates the row.
  EXPECT_FALSE(f.run(room->retry_outbox(room->state.pending[0])));
  // Each failure is logged with the sink's own text, as the sink wrote it.
  EXPECT_EQ(logs.count("chat2: outbox write failed; retaining batch for retry chat="), 1u);
  EXPECT_EQ(logs.count("chat2: outbox retry failed chat="), 1u);
  // Two in all: one from the first insert and one from the retry.
  EXPECT_EQ(logs.count(" err=disk full\n"), 2u) << logs.text();
  f.sink->fail_append = false;
  EXPECT_TRUE(f.run(room->retry_outbox(room->state.pending[0])));
  EXPECT_TRUE(room->state.pending[0].persisted);
  EXPECT_EQ(f.sink->outbox.size(), 1u);
}

TEST(ChatRoomOutbox, AcknowledgementCursorTable) {
  struct Case {
    std::uint64_t cursor, seq, want_cursor;
    bool gap;
  };
  // From cursor 4: 5 is next and advances it; 6 skips 5, so the cursor holds and the gap is
  // flagged; 2 and 4 are already covered and change nothing.
  const Case cases[] = {{4, 5, 5, false}, {4, 6, 4, true}, {4, 2, 4, false}, {4, 4, 4, false}};
  for (const auto& c : cases) {
    RoomFixture f;
    auto in = f.inputs();
    in.cursor = c.cursor;
    auto room = f.make_room(std::move(in));
    f.run(room->queue_update("b1", "u"));
    EXPECT_TRUE(f.run(room->handle_ack(*parse_pulled_frame(ack_frame("b1", c.seq)), false)));
    EXPECT_EQ(room->state.cursor, c.want_cursor) << c.seq;
    EXPECT_EQ(room->state.gap_pending, c.gap) << c.seq;
    // Holds for the gap case too: the server has the batch, so it is retired even though the
    // cursor cannot move past the missing row.
    EXPECT_TRUE(room->state.pending.empty());
    EXPECT_TRUE(f.sink->outbox.empty());
    EXPECT_EQ(f.sink->cursor, c.want_cursor);
    EXPECT_EQ(count(f.events, Kind::Applied), 1);
  }
}

TEST(ChatRoomOutbox, AckOfAnUnknownBatchStillDeletesItsRowAndAdvances) {
  RoomFixture f;
  auto room = f.make_room(f.inputs());
  // Placed in the sink alone, so the queue has never heard of this batch. The delete goes by
  // outbox id and does not depend on a queue entry.
  f.sink->outbox.push_back({"old", "u", false});
  f.run(room->queue_update("b1", "u"));
  EXPECT_TRUE(f.run(room->handle_ack(*parse_pulled_frame(ack_frame("old", 1)), false)));
  EXPECT_EQ(room->state.cursor, 1u);
  EXPECT_EQ(room->state.pending.size(), 1u);
  ASSERT_EQ(f.sink->outbox.size(), 1u);
  EXPECT_EQ(f.sink->outbox[0].batch_id, "b1");
}

TEST(ChatRoomOutbox, FailedDeleteKeepsTheEntryAndSchedulesAResend) {
  RoomFixture f;
  auto room = f.make_room(f.inputs());
  f.run(room->queue_update("b1", "u"));
  f.sink->fail_ack = true;
  EXPECT_TRUE(f.run(room->handle_ack(*parse_pulled_frame(ack_frame("b1", 1)), false)));
  EXPECT_EQ(room->state.pending.size(), 1u);
  ASSERT_TRUE(room->state.replay_at);
  // The resend time was taken from an earlier reading of the clock, so the bound sits below the
  // full retry delay to leave room for the time passed since.
  EXPECT_GT(*room->state.replay_at, Clock::now() + 4s);
}

// Acknowledgements taken together share one durable delete; its outcome is each one's.
TEST(ChatRoomOutbox, GroupedAcknowledgementsDeleteExactlyTheirRowsOrKeepEveryBatch) {
  struct Case {
    std::string name;
    bool fail;
    std::vector<std::string> pending;  // afterwards, in order
    std::vector<std::string> outbox;
  };
  const std::vector<Case> cases = {
      {"stored", false, {"b2"}, {"b2"}},
      {"failed", true, {"b1", "b2", "b3"}, {"b1", "b2", "b3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomFixture f;
    auto room = f.make_room(f.inputs());
    for (const auto* id : {"b1", "b2", "b3"}) f.run(room->queue_update(id, "u"));
    f.sink->fail_ack = c.fail;
    // The acknowledgements name b3 before b1, the reverse of the queue order, so the removal has
    // to go by id and not by position. Only b2 may remain.
    f.run(room->apply_acks({AckHeader{"b3", 1}, AckHeader{"b1", 2}}));
    std::vector<std::string> pending;
    for (const auto& p : room->state.pending) pending.push_back(p.batch_id);
    EXPECT_EQ(pending, c.pending);
    std::vector<std::string> outbox;
    for (const auto& r : f.sink->outbox) outbox.push_back(r.batch_id);
    EXPECT_EQ(outbox, c.outbox);
    if (!c.fail) {
      EXPECT_EQ(f.sink->ack_groups, (std::vector<std::vector<std::string>>{{"b3", "b1"}}));
    }
    // A resend is scheduled only when the delete failed; after a stored delete there is nothing to
    // repeat.
    EXPECT_EQ(room->state.replay_at.has_value(), c.fail);
    // The cursor moves as for each acknowledgement alone, the delete's outcome aside.
    EXPECT_EQ(room->state.cursor, 2u);
    EXPECT_EQ(f.sink->cursor, 2u);
    EXPECT_EQ(count(f.events, Kind::Applied), 2);
    // A batch acknowledged and queued again is one entry again.
    f.sink->fail_ack = false;
    f.run(room->queue_update("b1", "u"));
    // After a stored delete b1 is admitted afresh; after a failed one it never left, and the
    // repeat check keeps it single. Both ways lead to one entry.
    EXPECT_EQ(std::count_if(room->state.pending.begin(), room->state.pending.end(),
                            [](const PendingPush& p) { return p.batch_id == "b1"; }),
              1);
  }
}

TEST(ChatRoomOutbox, ErrorFrames) {
  RoomFixture f;
  auto room = f.make_room(f.inputs());
  f.run(room->queue_update("b1", "u"));
  f.run(room->queue_update("b2", "u"));
  // Feeds an error frame through the same handler as a live session would; the result tells
  // whether the session may go on.
  auto error = [&](std::string header) {
    return f.run(room->handle_ack(*parse_pulled_frame(server_frame(kError, header)), false));
  };
  // A permanent rejection without a batch id retires nothing.
  EXPECT_TRUE(error(R"({"code":"too_large"})"));
  EXPECT_EQ(room->state.pending.size(), 2u);
  // The counter takes in every error frame, whether or not a batch is retired, while the
  // `Rejected` event further down needs a batch that was really queued.
  EXPECT_EQ(room->stats.rejected, 1u);
  // With one: the row becomes an obligation and leaves the queue.
  EXPECT_TRUE(error(R"({"code":"bad_push","batchId":"b1"})"));
  ASSERT_EQ(room->state.pending.size(), 1u);
  EXPECT_TRUE(f.sink->find("b1")->needs_checkpoint);
  EXPECT_EQ(count(f.events, Kind::Rejected), 1);
  // An obligation that cannot be written ends the session.
  f.sink->fail_mark = true;
  // The mark fails, so b2 has to stay in the queue: without a stored obligation, dropping it would
  // lose the update.
  EXPECT_FALSE(error(R"({"code":"empty","batchId":"b2"})"));
  EXPECT_EQ(room->state.pending.size(), 1u);
  f.sink->fail_mark = false;
  // Quota holds sends until an ack; with batches left the resend moves to now.
  EXPECT_TRUE(error(R"({"code":"quota","batchId":"b2"})"));
  EXPECT_TRUE(room->state.quota_hold);
  // A row known only to the sink gives an acknowledgement that leaves b2 waiting. The hold
  // therefore stays, and the resend time moves from the quota delay to the present.
  f.sink->outbox.push_back({"x", "u", false});
  EXPECT_TRUE(f.run(room->handle_ack(*parse_pulled_frame(ack_frame("x", 1)), false)));
  EXPECT_TRUE(room->state.quota_hold);
  EXPECT_LE(*room->state.replay_at, Clock::now());
  // This one empties the queue, which is the condition for lifting the hold.
  EXPECT_TRUE(f.run(room->handle_ack(*parse_pulled_frame(ack_frame("b2", 2)), false)));
  EXPECT_FALSE(room->state.quota_hold);
  // Unknown codes and unknown kinds are only logged.
  EXPECT_TRUE(error(R"({"code":7})"));
  EXPECT_TRUE(f.run(room->handle_ack(*parse_pulled_frame(server_frame(kSubscribe, "{}")), false)));
  // Five error frames: too_large, bad_push, empty, quota and the numeric code. The subscribe frame
  // is of an unknown kind here and is not counted.
  EXPECT_EQ(room->stats.rejected, 5u);
}

TEST(ChatRoomOutbox, UnreadableRowOrAckHeadersEndTheSession) {
  RoomFixture f;
  auto room = f.make_room(f.inputs());
  // A row or an acknowledgement without its number cannot be placed against the cursor, so both
  // answer false. A state or probe answer that cannot be read only leaves the known state as it
  // was.
  EXPECT_FALSE(f.run(room->handle_ack(*parse_pulled_frame(server_frame(kRow, "{}")), false)));
  EXPECT_FALSE(f.run(room->handle_ack(*parse_pulled_frame(server_frame(kAck, "{}")), false)));
  EXPECT_TRUE(f.run(room->handle_ack(*parse_pulled_frame(server_frame(kState, "{}")), false)));
  EXPECT_TRUE(f.run(room->handle_ack(*parse_pulled_frame(server_frame(kProbeOk, "{}")), false)));
}

TEST(ChatRoomOutbox, AnAckRepeatingAKeyItDoesNotReadIsTakenAndOneRepeatingSeqEndsTheSession) {
  RoomFixture f;
  auto room = f.make_room(f.inputs());
  f.run(room->queue_update("b1", "u"));
  f.run(room->queue_update("b2", "u"));
  // The repeated keys sit at the top level and inside a nested object, and none of them is one the
  // header reader needs.
  const std::string repeats_extra = R"({"batchId":"b1","seq":1,"x":{},"x":{"y":1,"y":2}})";
  EXPECT_TRUE(
      f.run(room->handle_ack(*parse_pulled_frame(server_frame(kAck, repeats_extra)), false)));
  EXPECT_EQ(room->state.cursor, 1u);
  ASSERT_EQ(f.sink->outbox.size(), 1u);
  EXPECT_EQ(f.sink->outbox[0].batch_id, "b2");
  // Both values of `seq` are equal, yet the header is refused: the repetition itself counts, not a
  // conflict. Row b2 must then survive.
  const std::string repeats_seq = R"({"batchId":"b2","seq":2,"seq":2})";
  EXPECT_FALSE(
      f.run(room->handle_ack(*parse_pulled_frame(server_frame(kAck, repeats_seq)), false)));
  EXPECT_EQ(f.sink->outbox.size(), 1u);
}

TEST(ChatRoomSession, ServerBehindTheCursorResetsAndSubscribesFromZero) {
  RoomFixture f;
  auto in = f.inputs();
  // The server's head of 5 is below this cursor, which can only mean that it lost rows. The room
  // starts over at 0 and does not continue from 5.
  in.cursor = 9;
  f.make_room(std::move(in));
  f.start();
  auto sub = handshake(f, state_frame(5));
  EXPECT_EQ(u64(sub, "after"), 0u);
  EXPECT_EQ(f.room->state.cursor, 0u);
  EXPECT_EQ(count(f.events, Kind::ServerReset), 1);
  EXPECT_EQ(f.room->stats.server_resets, 1u);
  // Exactly one write, to 0: the sink's own number is reset once and not set again during the
  // handshake.
  EXPECT_EQ(f.sink->set_calls, std::vector<std::uint64_t>{0});
}

TEST(ChatRoomSession, CheckpointDecisionTable) {
  struct Case {
    std::uint64_t cursor;
    bool covers;
    std::uint64_t after;
    int downloads;
  };
  // The checkpoint stands at 100. When the sink covers it, the room continues from the larger of
  // cursor and checkpoint: 120 stays and 80 becomes 100. When it does not, the checkpoint is
  // downloaded and rows are asked for after 100, even from cursor 120.
  const Case cases[] = {
      {120, true, 120, 0}, {80, true, 100, 0}, {120, false, 100, 1}, {80, false, 100, 1}};
  for (const auto& c : cases) {
    RoomFixture f;
    f.sink->covers = c.covers;
    auto in = f.inputs();
    in.cursor = c.cursor;
    // Marks the one-time repair as done; otherwise it would lower cursor 120 to 100 and the first
    // case could not show 120.
    in.cursor_repaired = std::make_shared<std::atomic<bool>>(true);
    f.make_room(std::move(in));
    f.start();
    auto sub = handshake(f, state_frame(150, 100, 64, "frontier"));
    EXPECT_EQ(u64(sub, "after"), c.after) << c.cursor << c.covers;
    EXPECT_FALSE(sub.header.at("excludeOwn").as_bool());
    f.server->links[0]->send(rows_done(150));
    EXPECT_TRUE(f.run_until([&] { return f.started.has_value(); }));
    EXPECT_EQ(f.downloads, c.downloads);
    if (c.downloads) {
      EXPECT_EQ(f.sink->checkpoints.at(0).second, 100u);
    }
  }
}

// Frames that arrive while the checkpoint downloads wait for its import; a rows-done among them
// ends the catch-up right after it: the rows before it are replayed, those after it are not.
TEST(ChatRoomSession, ARowsDoneDuringTheCheckpointDownloadEndsTheCatchUpAfterTheImport) {
  RoomFixture f;
  f.sink->covers = false;
  auto in = f.inputs();
  in.cursor_repaired = std::make_shared<std::atomic<bool>>(true);
  auto released = std::make_shared<bool>(false);
  in.checkpoint_source =
      [&f, released]() -> asio::awaitable<std::expected<std::string, ChatClientError>> {
    ++f.downloads;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    // Keeps the download open until the test sets the flag, so frames can be sent while the
    // checkpoint is still on its way. The timer wait gives the executor back to the room between
    // polls.
    while (!*released) {
      poll.expires_after(1ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_return std::string("checkpoint");
  };
  f.make_room(std::move(in));
  f.start();
  auto sub = handshake(f, state_frame(7, 5, 64, "frontier"));
  EXPECT_EQ(u64(sub, "after"), 5u);
  ASSERT_TRUE(f.run_until([&] { return f.downloads == 1; }));
  auto& end = *f.server->links[0];
  end.send(row_frame(6));
  end.send(rows_done(6));
  end.send(row_frame(7));
  // An empty link shows that the room has already taken the three frames, so the check for no
  // imports below means that they are held back and not merely undelivered.
  ASSERT_TRUE(f.run_until([&] { return end.to_client.queued() == 0; }));
  EXPECT_TRUE(f.sink->imported.empty());  // nothing is applied before the checkpoint
  *released = true;
  ASSERT_TRUE(f.run_until([&] { return f.started.has_value(); }));
  ASSERT_TRUE(*f.started);
  ASSERT_TRUE(f.run_until([&] { return f.room->state.cursor == 7; }));
  ASSERT_EQ(f.sink->checkpoints.size(), 1u);
  EXPECT_EQ(f.sink->checkpoints[0].second, 5u);
  using Imported = std::vector<std::pair<std::string, std::uint64_t>>;
  // Row 6 came before rows-done and is replayed; row 7 came after it and is imported as live,
  // without the prefix.
  EXPECT_EQ(f.sink->imported, (Imported{{"r:u@6", 6}, {"u@7", 7}}));
  EXPECT_TRUE(std::ranges::any_of(
      f.events, [](const RoomEvent& e) { return e.kind == Kind::CaughtUp && e.head_seq == 6; }));
}

TEST(ChatRoomSession, LegacyCursorRepairRunsOnceUnlessTheCursorWasVerified) {
  for (bool verified : {false, true}) {
    RoomFixture f;
    f.sink->verified = verified;
    auto in = f.inputs();
    in.cursor = 120;
    f.make_room(std::move(in));
    f.start();
    auto sub = handshake(f, state_frame(150, 100, 64, "frontier"));
    // The repair lowers 120 to the checkpoint at 100. With a verified cursor the sink asks to skip
    // it, and 120 stands.
    EXPECT_EQ(u64(sub, "after"), verified ? 120u : 100u);
    // Set in both rounds, because the flag is spent before the sink is asked.
    EXPECT_TRUE(f.room->in.cursor_repaired->load());
  }
}

TEST(ChatRoomSession, CatchUpPendingBatchesRowsAndExcludeOwnOnRejoin) {
  RoomFixture f;
  f.make_room(f.inputs());
  f.run(f.room->queue_update("b1", "u1"));
  f.start();
  auto sub = handshake(f, state_frame(2));
  EXPECT_EQ(u64(sub, "after"), 0u);
  // The queued batch goes out right after the subscribe, before any row or rows-done has been
  // sent: pushing does not wait for the catch-up.
  auto push = f.next_frame();
  ASSERT_TRUE(push && push->kind == kPush);
  EXPECT_EQ(push->header.at("batchId").as_string(), "b1");
  EXPECT_EQ(push->payload, "u1");
  auto& end = *f.server->links[0];
  end.send(row_frame(1));
  end.send(row_frame(2));
  end.send(rows_done(2));
  ASSERT_TRUE(f.run_until([&] { return f.started.has_value(); }));
  ASSERT_TRUE(*f.started);
  EXPECT_EQ(count(f.events, Kind::CaughtUp), 1);
  EXPECT_EQ(f.room->state.cursor, 2u);
  EXPECT_EQ(f.sink->imported[0].first, "r:u@1");  // catch-up rows come in replay mode
  // Number 3 follows the two rows already applied, so the acknowledgement moves the cursor as a
  // row would, and row 4 then arrives without a gap.
  end.send(ack_frame("b1", 3));
  ASSERT_TRUE(f.run_until([&] { return f.room->state.pending.empty(); }));
  EXPECT_EQ(f.room->state.cursor, 3u);
  end.send(row_frame(4));
  ASSERT_TRUE(f.run_until([&] { return f.room->state.cursor == 4; }));
  EXPECT_EQ(f.sink->imported.back().first, "u@4");
  EXPECT_TRUE(f.room->is_caught_up());
  // A later session of the same room leaves out its own rows.
  f.room->request_redial();
  auto again = handshake(f, state_frame(4), 1);
  EXPECT_EQ(u64(again, "after"), 4u);
  EXPECT_TRUE(again.header.at("excludeOwn").as_bool());
  EXPECT_EQ(f.room->stats.rejoins, 1u);
  EXPECT_EQ(f.room->stats.disconnects, 1u);
}

// A wake-up pushes only the batches this session has not pushed yet; a batch that left the
// queue (acknowledged) and is queued again goes out again.
TEST(ChatRoomSession, EachQueuedBatchIsPushedOncePerSessionUntilItLeavesTheQueue) {
  RoomFixture f;
  f.make_room(f.inputs());
  f.run(f.room->queue_update("b1", "u1"));
  f.start();
  handshake(f, state_frame(0));
  auto pushed_id = [&] {
    auto push = f.next_frame();
    EXPECT_TRUE(push && push->kind == kPush);
    return push ? std::string(push->header.at("batchId").as_string()) : std::string();
  };
  EXPECT_EQ(pushed_id(), "b1");
  auto& end = *f.server->links[0];
  end.send(rows_done(0));
  ASSERT_TRUE(f.run_until([&] { return f.started.has_value(); }));
  f.run(f.room->queue_update("b2", "u2"));
  // The next frame is b2 and not b1, although b1 is still unacknowledged and in the queue.
  EXPECT_EQ(pushed_id(), "b2");
  end.send(ack_frame("b1", 1));
  ASSERT_TRUE(f.run_until([&] { return f.room->state.pending.size() == 1; }));
  // Same id, but a new queue entry whose `pushed_in` is 0, so the session treats it as not yet
  // pushed.
  f.run(f.room->queue_update("b1", "u1"));
  EXPECT_EQ(pushed_id(), "b1");
  f.run(f.room->queue_update("b3", "u3"));
  EXPECT_EQ(pushed_id(), "b3");
}

// Acknowledgements that arrive back to back go through one delete; a frame of another kind
// between them ends the run, and every frame is still handled in its order.
TEST(ChatRoomSession, AcknowledgementsReceivedTogetherShareOneDelete) {
  RoomFixture f;
  f.make_room(f.inputs());
  for (const auto* id : {"b1", "b2", "b3"}) f.run(f.room->queue_update(id, "u"));
  auto& end = caught_up(f);
  end.send(ack_frame("b1", 1));
  end.send(ack_frame("b2", 2));
  end.send(row_frame(3));
  end.send(ack_frame("b3", 4));
  ASSERT_TRUE(f.run_until([&] { return f.room->state.pending.empty(); }));
  // The list holds grouped deletes only. The acknowledgement of b3 was handled alone and went
  // through the single delete, so it does not show here.
  EXPECT_EQ(f.sink->ack_groups, (std::vector<std::vector<std::string>>{{"b1", "b2"}}));
  EXPECT_TRUE(f.sink->outbox.empty());
  ASSERT_EQ(f.sink->imported.size(), 1u);
  EXPECT_EQ(f.sink->imported[0].first, "u@3");
  EXPECT_EQ(f.room->state.cursor, 4u);
  // The acknowledgement with number 4 follows row 3. Had it been joined to the first two, ahead of
  // the row, it would have looked like a gap after 2.
  EXPECT_FALSE(f.room->state.gap_pending);
  // An acknowledgement after a gap ends the run and goes alone (it starts a backfill).
  for (const auto* id : {"b4", "b5", "b6"}) f.run(f.room->queue_update(id, "u"));
  end.send(ack_frame("b4", 5));
  end.send(ack_frame("b5", 6));
  // The cursor is at 6 by now, so 9 leaves 7 and 8 open. Its batch is still retired, but the
  // cursor stays at 6.
  end.send(ack_frame("b6", 9));
  ASSERT_TRUE(f.run_until([&] { return f.room->state.pending.empty(); }));
  EXPECT_EQ(f.sink->ack_groups.back(), (std::vector<std::string>{"b4", "b5"}));
  EXPECT_EQ(f.sink->ack_groups.size(), 2u);
  EXPECT_EQ(f.room->state.cursor, 6u);
  EXPECT_EQ(f.room->state.gap_count, 1u);
}

// Rows that arrive back to back and follow the cursor go through one import; a row after a
// gap comes alone (it starts a backfill); a parked row ends the run and the session.
TEST(ChatRoomSession, RowsReceivedTogetherShareOneImport) {
  RoomFixture f;
  // The sink reports missing history for row 6, whichever way it is imported.
  f.sink->missing_deps = {6};
  f.make_room(f.inputs());
  auto& end = caught_up(f);
  end.send(row_frame(1));
  end.send(row_frame(2));
  end.send(row_frame(3));
  end.send(row_frame(5));  // row 4 is missing
  ASSERT_TRUE(f.run_until([&] { return f.sink->imported.size() == 4; }));
  // Only grouped imports are listed. Row 5 is imported as well, as the fourth entry, but through
  // the single-row call.
  EXPECT_EQ(f.sink->row_groups, (std::vector<std::vector<std::uint64_t>>{{1, 2, 3}}));
  EXPECT_EQ(f.sink->imported[3].first, "u@5");
  EXPECT_EQ(f.room->state.cursor, 3u);
  EXPECT_EQ(f.room->state.gap_count, 1u);
  auto backfill = f.next_frame();
  ASSERT_TRUE(backfill && backfill->kind == kSubscribe);
  // The backfill starts after the held cursor, so row 5 is sent and imported a second time along
  // with row 4.
  EXPECT_EQ(u64(*backfill, "after"), 3u);
  // The backfill's rows, in its import mode; row 6 is parked, so 7 is never imported.
  end.send(row_frame(4));
  end.send(row_frame(5));
  end.send(row_frame(6));
  end.send(row_frame(7));
  ASSERT_TRUE(f.wait_links(2));
  // The group ends with 6, as the sink stops at the parked row. The cursor then rests at 5, the
  // last row before it.
  EXPECT_EQ(f.sink->row_groups.back(), (std::vector<std::uint64_t>{4, 5, 6}));
  ASSERT_EQ(f.sink->imported.size(), 7u);
  EXPECT_EQ(f.sink->imported.back().first, "r:u@6");
  EXPECT_EQ(f.room->state.cursor, 5u);
  EXPECT_TRUE(f.room->state.missing_history);
  // Four rows before the backfill (1, 2, 3 and 5) and three in it (4, 5 and 6). The parked row
  // counts as handled, row 7 does not.
  EXPECT_EQ(count(f.events, Kind::Applied), 7);
}

// The first catch-up takes the rows received back to back in one import, in replay mode, as the
// steady state does; a row after a gap goes alone, and a parked row ends the run with the
// cursor held before it (the rows behind it wait for the next session).
TEST(ChatRoomSession, CatchUpRowsReceivedTogetherShareOneReplayedImport) {
  struct Case {
    const char* name;
    std::set<std::uint64_t> missing;
    std::vector<std::uint64_t> sent;
    std::vector<std::vector<std::uint64_t>> groups;
    std::vector<std::string> imported;
    std::uint64_t cursor;
    bool caught_up;
  };
  // Second case: row 4 is past a cursor of 2, and as that cursor holds, row 5 is past it too, so
  // both go alone and the cursor ends at 2. Third case: row 2 is parked, the cursor stays at 1,
  // and the session ends before it is caught up.
  const std::vector<Case> cases = {
      {"one run", {}, {1, 2, 3, 4}, {{1, 2, 3, 4}}, {"r:u@1", "r:u@2", "r:u@3", "r:u@4"}, 4, true},
      {"a gap splits the run",
       {},
       {1, 2, 4, 5},
       {{1, 2}},
       {"r:u@1", "r:u@2", "r:u@4", "r:u@5"},
       2,
       true},
      {"a parked row ends the run", {2}, {1, 2, 3, 4}, {{1, 2}}, {"r:u@1", "r:u@2"}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoomFixture f;
    f.sink->missing_deps = c.missing;
    f.make_room(f.inputs());
    f.start();
    // The head is 5 while the cases send fewer rows or skip one; the rows-done frame, not the
    // head, ends the catch-up.
    handshake(f, state_frame(5));
    auto& end = *f.server->links[0];
    for (auto seq : c.sent) end.send(row_frame(seq));
    end.send(rows_done(5));
    // Waits for an outcome of either sort, since the parked row's session does not end caught up.
    ASSERT_TRUE(f.run_until([&] { return f.started.has_value(); }));
    ASSERT_TRUE(f.run_until([&] { return f.sink->imported.size() >= c.imported.size(); }));
    EXPECT_EQ(f.sink->row_groups, c.groups);
    std::vector<std::string> imported;
    for (const auto& [bytes, seq] : f.sink->imported) imported.push_back(bytes);
    EXPECT_EQ(imported, c.imported);
    EXPECT_EQ(f.room->state.cursor, c.cursor);
    EXPECT_EQ(f.room->state.caught_up, c.caught_up);
  }
}

TEST(ChatRoomSession, RowGapsBackfillThenRedialOnTheFourth) {
  RoomFixture f;
  f.make_room(f.inputs());
  f.start();
  handshake(f, state_frame(0));
  auto& end = *f.server->links[0];
  end.send(rows_done(0));
  ASSERT_TRUE(f.run_until([&] { return f.started.has_value(); }));
  for (int gap = 1; gap <= 3; ++gap) {
    // The cursor is 0, so row 2 always lacks row 1. The server never supplies it, and each round
    // meets the same gap again.
    end.send(row_frame(2));
    auto backfill = f.next_frame();
    ASSERT_TRUE(backfill && backfill->kind == kSubscribe) << gap;
    EXPECT_EQ(u64(*backfill, "after"), 0u);
    // A backfill asks for the room's own rows too, since the missing row may be one of them.
    EXPECT_FALSE(backfill->header.at("excludeOwn").as_bool());
    // Closes this backfill, so that the next row 2 counts as a new gap.
    end.send(rows_done(0));
  }
  EXPECT_EQ(f.room->state.cursor, 0u);
  end.send(row_frame(2));
  // The repairs allowed by `kMaxGapRepairs` (3) are used up, so the fourth gap ends the session
  // and the room connects anew.
  ASSERT_TRUE(f.wait_links(2));
  EXPECT_EQ(f.room->stats.disconnects, 1u);
}

TEST(ChatRoomSession, MissingHistoryForcesACheckpointOnTheNextHandshake) {
  RoomFixture f;
  // Row 1 follows the cursor without a gap, so it is the missing history alone that holds the
  // cursor at 0 and ends the session.
  f.sink->missing_deps = {1};
  f.make_room(f.inputs());
  f.start();
  handshake(f, state_frame(1));
  auto& end = *f.server->links[0];
  end.send(rows_done(0));
  ASSERT_TRUE(f.run_until([&] { return f.started.has_value(); }));
  end.send(row_frame(1));
  ASSERT_TRUE(f.wait_links(2));  // the gap check ends the session
  EXPECT_EQ(f.room->state.cursor, 0u);
  // From here on the row could be imported, yet the room still fetches the checkpoint: the parked
  // row of the last session is remembered across the redial.
  f.sink->missing_deps.clear();
  auto sub = handshake(f, state_frame(1, 1, 10, "frontier"), 1);
  EXPECT_FALSE(sub.header.at("excludeOwn").as_bool());
  // Rows are asked for after the checkpoint's number, 1, and not after the held cursor, 0.
  EXPECT_EQ(u64(sub, "after"), 1u);
  ASSERT_TRUE(f.run_until([&] { return f.downloads == 1; }));
}

TEST(ChatRoomSession, NoStateFrameInTimeRedials) {
  RoomFixture f;
  f.timings.state_deadline = 200ms;
  auto in = f.inputs();
  // Both HTTP calls fail, so the second link can only come from the socket's own deadline. The
  // server accepts the connection and never answers the hello.
  in.http_transport = Chat2Transport{
      [](std::uint64_t) -> asio::awaitable<std::expected<std::string, ChatClientError>> {
        co_return std::unexpected(ChatClientError::web_socket("down"));
      },
      [](std::string, std::string) -> asio::awaitable<std::expected<std::string, ChatClientError>> {
        co_return std::unexpected(ChatClientError::web_socket("down"));
      }};
  f.make_room(std::move(in));
  f.start();
  ASSERT_TRUE(f.run_until([&] { return f.started.has_value(); }));
  EXPECT_TRUE(*f.started);  // an HTTP transport answers at once
  ASSERT_TRUE(f.wait_links(2));
  EXPECT_EQ(f.room->stats.disconnects, 1u);
}

TEST(ChatRoomDial, FirstOutcomeWithoutATransport) {
  {
    RoomFixture f;
    // The connector itself fails, and its error reaches the starter unchanged.
    f.server->refusals.push_back(ChatClientError::auth("signed out"));
    f.start();
    ASSERT_TRUE(f.run_until([&] { return f.started.has_value(); }));
    ASSERT_FALSE(*f.started);
    EXPECT_EQ(f.started->error().display(), "auth: signed out");
  }
  {
    RoomFixture f;
    f.timings.attempt_timeout = 100ms;
    // An empty entry stands for a dial that gives no answer, so the attempt timeout decides the
    // outcome.
    f.server->refusals.push_back(std::nullopt);
    f.start();
    ASSERT_TRUE(f.run_until([&] { return f.started.has_value(); }));
    ASSERT_FALSE(*f.started);
    EXPECT_EQ(f.started->error().display(), "websocket: connect timeout");
  }
  {
    RoomFixture f;
    f.start();
    ASSERT_TRUE(f.wait_links(1));
    f.server->links[0]->to_client.reset();  // the socket dies during the handshake
    ASSERT_TRUE(f.run_until([&] { return f.started.has_value(); }));
    ASSERT_FALSE(*f.started);
    // The connection was made but broke before the state frame, which is reported as a failed
    // handshake and not as a connection error.
    EXPECT_EQ(f.started->error().display(), "protocol: chat2 handshake failed");
  }
}

TEST(ChatRoomDial, BackoffDoublesAndStopEndsTheTask) {
  EXPECT_EQ(next_backoff(250ms, 16s), 500ms);
  EXPECT_EQ(next_backoff(16s, 16s), 16s);
  EXPECT_EQ(next_backoff(10s, 16s), 16s);
  RoomFixture f;
  f.timings.backoff_start = 10ms;
  f.timings.backoff_cap = 40ms;
  f.start();
  handshake(f, state_frame(0));
  f.server->links[0]->send(rows_done(0));
  ASSERT_TRUE(f.run_until([&] { return f.started.has_value(); }));
  // Queued only after the first session has succeeded, so the refusals hit the redials. A failure
  // after a success no longer ends the task; the loop keeps dialling.
  for (int i = 0; i < 4; ++i) f.server->refusals.push_back(ChatClientError::web_socket("refused"));
  f.server->links[0]->to_client.reset();
  ASSERT_TRUE(f.wait_links(2));
  // One dial for the first session, four refused and one that succeeds.
  EXPECT_EQ(f.room->stats.dial_attempts, 6u);
  f.room->stop();
  // The stop only sets a flag and wakes the room; an empty tracker shows that the task has really
  // returned.
  ASSERT_TRUE(f.run_until([&] { return f.tasks.size() == 0; }));
}

// A network signal during a back-off ends it: the room redials at once instead of waiting the
// back-off out (an hour here).
TEST(ChatRoomDial, ANetworkSignalDuringABackoffRedialsAtOnce) {
  RoomFixture f;
  // Far longer than the test waits, so a second link cannot come from the back-off running out.
  f.timings.backoff_start = 1h;
  f.timings.backoff_cap = 1h;
  caught_up(f);
  f.server->links[0]->to_client.reset();  // the socket dies; the loop backs off for an hour
  ASSERT_TRUE(f.run_until([&] { return f.room->stats.disconnects == 1u; }));
  // Still one link after the disconnect: the loop is waiting and has not redialled by itself
  // before the signal is given.
  EXPECT_EQ(f.server->links.size(), 1u);
  wake::notify_network();
  ASSERT_TRUE(f.wait_links(2));
  EXPECT_EQ(f.room->stats.dial_attempts, 2u);
}

}  // namespace
}  // namespace rovedizi::sync::chat_room
