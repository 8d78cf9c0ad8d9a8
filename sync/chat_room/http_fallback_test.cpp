/*
 * Runs the HTTP pass against a fake transport and checks what it leaves in the room, the sink and
 * the event list. The push tests script the replies and the pull tests script the body, built from
 * length-prefixed records. Most tests await http_push_pull directly, so the pass has ended when
 * they look; the last goes through start_http_fallback to check the in-flight flag. FakeHttp is
 * captured by pointer and must outlive the room's use of it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "sync/chat_room/room.h"
#include "sync/chat_room/testing/room_fixture.h"

namespace rovedizi::sync::chat_room {
namespace {

namespace asio = boost::asio;
using testing::RoomFixture;
using testing::row_frame;
using testing::rows_done;
using testing::server_frame;
using testing::state_frame;

// This prefix counts the whole frame and is separate from the header length inside it.
std::string record(const std::string& frame) {
  std::string r;
  const auto n = static_cast<std::uint32_t>(frame.size());
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return r + frame;
}

// A transport whose push replies and pull body the test sets; it records what it was asked.
struct FakeHttp {
  std::vector<std::string> pushed;
  std::vector<std::uint64_t> pulls;
  // Has to be set before a batch is queued, because calling an empty std::function throws. Tests
  // that queue nothing leave it unset.
  std::function<std::expected<std::string, ChatClientError>(const std::string&)> reply;
  // By default the pull succeeds with no bytes, which splits into no frames and ends the pass
  // early.
  std::expected<std::string, ChatClientError> pull_body = std::string();

  Chat2Transport transport() {
    return Chat2Transport{
        [this](
            std::uint64_t after) -> asio::awaitable<std::expected<std::string, ChatClientError>> {
          pulls.push_back(after);
          co_return pull_body;
        },
        [this](std::string id,
               std::string) -> asio::awaitable<std::expected<std::string, ChatClientError>> {
          // Recorded before the reply is made, so refused pushes are counted too.
          pushed.push_back(id);
          co_return reply(id);
        }};
  }
};

std::shared_ptr<ChatRoom> room_with(RoomFixture& f, FakeHttp& http, std::uint64_t cursor = 0) {
  auto in = f.inputs();
  in.cursor = cursor;
  in.http_transport = http.transport();
  return f.make_room(std::move(in));
}

TEST(ChatHttpPass, OnlyAReplyNamingThePushedBatchAcknowledgesIt) {
  RoomFixture f;
  FakeHttp http;
  // The room answers b1's push naming b2, then b2's push naming b2.
  http.reply = [](const std::string&) { return std::string(R"({"batchId":"b2","seq":1})"); };
  auto room = room_with(f, http);
  f.run(room->queue_update("b1", "u1"));
  f.run(room->queue_update("b2", "u2"));
  f.run(room->http_push_pull());
  // The mismatched reply to b1 does not stop the loop, so b2 is still pushed, and its own reply
  // then acknowledges it.
  EXPECT_EQ(http.pushed, (std::vector<std::string>{"b1", "b2"}));
  ASSERT_EQ(room->state.pending.size(), 1u);
  EXPECT_EQ(room->state.pending[0].batch_id, "b1");
  // The stored outbox must agree with `pending`, or a restart would lose b1 or send b2 again.
  ASSERT_EQ(f.sink->outbox.size(), 1u);
  EXPECT_EQ(f.sink->outbox[0].batch_id, "b1");
  EXPECT_EQ(room->state.cursor, 1u);
}

TEST(ChatHttpPass, PushReplies) {
  struct Case {
    const char* reply;
    bool acked;
    std::uint64_t cursor;
  };
  // The room starts at cursor 4. Sequence 5 is next and moves it; 6 acknowledges the batch but
  // leaves the cursor, because row 5 has not been seen. The other replies cannot be read in full,
  // so batch and cursor both stay.
  const Case cases[] = {
      {R"({"batchId":"b1","seq":5})", true, 5},
      {R"({"batchId":"b1","seq":6})", true, 4},
      {R"({"batchId":"b1","seq":"5"})", false, 4},
      {R"({"seq":5})", false, 4},
      {"not json", false, 4},
  };
  for (const auto& c : cases) {
    RoomFixture f;
    FakeHttp http;
    http.reply = [&](const std::string&) { return std::string(c.reply); };
    auto room = room_with(f, http, 4);
    f.run(room->queue_update("b1", "u1"));
    f.run(room->http_push_pull());
    EXPECT_EQ(room->state.pending.empty(), c.acked) << c.reply;
    EXPECT_EQ(room->state.cursor, c.cursor) << c.reply;
    // Skipping over a sequence in a push reply is not recorded as a gap.
    EXPECT_FALSE(room->state.gap_pending) << c.reply;
  }
}

TEST(ChatHttpPass, AFailedPushLeavesEveryBatchQueuedAndStillPulls) {
  RoomFixture f;
  FakeHttp http;
  http.reply = [](const std::string&) -> std::expected<std::string, ChatClientError> {
    return std::unexpected(ChatClientError::web_socket("refused"));
  };
  auto room = room_with(f, http, 3);
  f.run(room->queue_update("b1", "u1"));
  f.run(room->queue_update("b2", "u2"));
  f.run(room->http_push_pull());
  // The first refusal ends the push phase, so b2 is never tried.
  EXPECT_EQ(http.pushed.size(), 1u);
  EXPECT_EQ(room->state.pending.size(), 2u);
  // The pull still happens, from the cursor that no push has moved.
  EXPECT_EQ(http.pulls, std::vector<std::uint64_t>{3});
}

TEST(ChatHttpPass, PullBodies) {
  const std::string max_header = "{" + std::string(4094, ' ') + "}";
  // The text up to "x" is 39 bytes; with 4056 spaces and the closing brace it comes to 4096, the
  // longest header allowed.
  const std::string row_header_4096 =
      R"({"seq":1,"device":"other","batchId":"x")" + std::string(4096 - 40, ' ') + "}";
  // One byte over the limit, so the splitter drops this frame and carries on with the next record.
  std::string too_long_header = server_frame(kRow, max_header + " ");
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t cursor;
    std::size_t imported;
    bool caught_up;
  };
  // The first frame is never applied as a row. When it is row 1 followed by rows-done 1, the
  // cursor stays 0, below 1, and the room is not caught up; sending row 1 again after it gives
  // cursor 1. The header-limit cases have no rows-done and so cannot end caught up, and in the
  // last case the cursor of 1 is short of 5.
  const Case cases[] = {
      {"three bytes", "abc", 0, 0, false},
      {"first record runs past the end", record(state_frame(2)).substr(0, 10), 0, 0, false},
      {"state, rows and rows-done",
       record(state_frame(2)) + record(row_frame(1)) + record(row_frame(2)) + record(rows_done(2)),
       2, 2, true},
      {"first frame a row: skipped, the rest applies", record(row_frame(1)) + record(rows_done(1)),
       0, 0, false},
      {"first frame a row: only the frames after it apply",
       record(row_frame(1)) + record(row_frame(1)) + record(rows_done(1)), 1, 1, true},
      {"first frame an unreadable state: skipped, the rest applies",
       record(server_frame(kState, "{}")) + record(row_frame(1)) + record(rows_done(1)), 1, 1,
       true},
      {"header of 4097 skipped",
       record(state_frame(1)) + record(too_long_header) + record(row_frame(1)), 1, 1, false},
      {"header of 4096 accepted",
       record(state_frame(1)) + record(server_frame(kRow, row_header_4096)), 1, 1, false},
      {"rows-done above the cursor",
       record(state_frame(5)) + record(row_frame(1)) + record(rows_done(5)), 1, 1, false},
  };
  for (const auto& c : cases) {
    RoomFixture f;
    FakeHttp http;
    http.pull_body = c.body;
    auto room = room_with(f, http);
    f.run(room->http_push_pull());
    EXPECT_EQ(room->state.cursor, c.cursor) << c.name;
    EXPECT_EQ(f.sink->imported.size(), c.imported) << c.name;
    EXPECT_EQ(room->state.caught_up, c.caught_up) << c.name;
    // None of these bodies may trigger a checkpoint download.
    EXPECT_EQ(f.downloads, 0) << c.name;
  }
}

TEST(ChatHttpPass, ServerBehindTheCursorResetsToTheCheckpoint) {
  RoomFixture f;
  FakeHttp http;
  // Makes the sink report the frontier as not covered, which forces the download.
  f.sink->covers = false;
  http.pull_body = record(state_frame(3, 2, 10, "frontier"));
  auto room = room_with(f, http, 9);
  room->in.cursor_repaired->store(true);
  f.run(room->http_push_pull());
  EXPECT_EQ(f.sink->set_calls, std::vector<std::uint64_t>{0});
  EXPECT_EQ(f.downloads, 1);
  // The cursor ends at the checkpoint's sequence, not at the server's head of 3, as the reply
  // carries no rows.
  EXPECT_EQ(room->state.cursor, 2u);
  // The loss is reported as the socket reports it, once: the host seeds the room again.
  const auto resets = std::ranges::count_if(
      f.events, [](const RoomEvent& e) { return e.kind == RoomEvent::Kind::ServerReset; });
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(room->stats.server_resets.load(), 1u);
  // A pass that finds the server at or past the lowered cursor finds nothing lost.
  f.run(room->http_push_pull());
  // The same body is served again, but the cursor of 2 is no longer above the head of 3, so the
  // count stays at one.
  EXPECT_EQ(
      std::ranges::count_if(
          f.events, [](const RoomEvent& e) { return e.kind == RoomEvent::Kind::ServerReset; }),
      1);
}

TEST(ChatHttpPass, OnePassAtATime) {
  RoomFixture f;
  FakeHttp http;
  auto room = room_with(f, http);
  room->start_http_fallback();
  // The flag is already set by the first call, so this one returns without starting anything.
  room->start_http_fallback();
  // The flag drops only when the pass has ended, so the count of pulls below is final.
  ASSERT_TRUE(f.run_until([&] { return !room->http_in_flight; }));
  EXPECT_EQ(http.pulls.size(), 1u);
}

}  // namespace
}  // namespace rovedizi::sync::chat_room
