// The HTTP pass run while the room's socket is unavailable: push the pending batches one at a
// time, then pull the rows after the cursor and apply them as the socket would.

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <limits>

#include "sync/chat_room/room.h"
#include "util/json_fields.h"
#include "util/json_read.h"

namespace rovedizi::sync::chat_room {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The push reply's batch id and sequence, when both read.
std::optional<std::pair<std::string, std::uint64_t>> read_push_reply(std::string_view body) {
  auto parsed = util::json_parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->get_object();
  const auto* batch = o.if_contains("batchId");
  const auto* seq = o.if_contains("seq");
  if (!batch || !batch->is_string() || !seq) return std::nullopt;
  // A sequence sent as a string, such as "5", makes the whole reply unreadable, and the batch then
  // stays pending.
  const auto n = util::json_fields::as_u64(*seq);
  if (!n) return std::nullopt;
  return std::pair{std::string(batch->get_string()), *n};
}

// Clears the in-flight flag whichever way the pass ends.
struct InFlight {
  // Owning the room keeps it alive until the destructor has written the flag.
  std::shared_ptr<ChatRoom> room;
  ~InFlight() { room->http_in_flight = false; }
};

}  // namespace

void ChatRoom::start_http_fallback() {
  if (!in.http_transport || !tasks) return;
  // Tests and sets in one step, so of two callers at once only one starts a pass.
  if (http_in_flight.exchange(true)) return;
  // The room is a parameter, not a capture: parameters are copied into the coroutine frame, while
  // captures would die with this lambda when start_http_fallback returns.
  auto pass = [](std::shared_ptr<ChatRoom> room) -> asio::awaitable<void> {
    InFlight clear{room};
    auto running = room->http_push_pull();
    co_await std::move(running);
  };
  // InFlight exists only once the coroutine body runs. When spawn returns 0 the flag is cleared
  // here instead, or no later pass could start.
  if (tasks->spawn(pass(shared_from_this()), "chat2 http pass " + in.chat_id) == 0) {
    http_in_flight = false;
  }
}

asio::awaitable<void> ChatRoom::http_push_pull() {
  // Keeps the room alive across the suspensions below, also when the pass is awaited directly.
  auto self = shared_from_this();
  auto& transport = *in.http_transport;
  // Push phase.
  const std::vector<PendingPush> copies(state.pending.begin(), state.pending.end());
  for (const auto& entry : copies) {
    auto checking = retry_outbox(entry);
    const bool durable_ok = co_await std::move(checking);
    // Stops the pushes, not the pass: the pull still runs. A failed push below does the same.
    if (!durable_ok) break;
    auto pushing = transport.push(entry.batch_id, entry.bytes);
    auto pushed = co_await std::move(pushing);
    if (!pushed) {
      spdlog::warn("chat2: http push failed; will retry chat={} error={}", in.chat_id,
                   pushed.error().display());
      break;
    }
    auto reply = read_push_reply(*pushed);
    // Only a reply naming the batch just pushed acknowledges it: one naming another pending
    // batch would drop a batch the room never got.
    if (!reply || reply->first != entry.batch_id) continue;
    // The guard covers the sink's removal, the change to `pending` and the cursor update, and is
    // released before the sink and listeners are told.
    auto locking = durable.lock();
    auto guard = co_await std::move(locking);
    auto removing = in.sink->remove_batch(entry.batch_id);
    const Status removed = co_await std::move(removing);
    // If the sink could not remove the batch it stays pending as well, so the two do not disagree.
    // The cursor is still considered below.
    if (removed) {
      state.remove_pending(entry.batch_id);
    }
    const std::uint64_t cursor = state.cursor;
    // The cursor may only step to the next sequence, never over a gap. From 4, a reply of 5 moves
    // it to 5, but 6 leaves it at 4 so that the pull still asks for row 5. The test for the
    // maximum comes first because cursor + 1 would wrap to 0.
    if (cursor == std::numeric_limits<std::uint64_t>::max() || reply->second <= cursor + 1) {
      state.cursor = std::max(cursor, reply->second);
    }
    const std::uint64_t now_cursor = state.cursor;
    guard.unlock();
    in.sink->advance_synced_seq(now_cursor);
    emit(RoomEvent::Kind::Applied);
  }

  // Pull phase.
  const std::uint64_t after = state.cursor;
  // This and the other copies taken before the pull show afterwards whether the state changed
  // while the pass was suspended.
  const std::uint64_t generation = state.generation;
  bool was_caught_up = state.caught_up_at && *state.caught_up_at == generation;
  // Cleared up front, so each early return below leaves the room not marked as caught up.
  state.caught_up_at.reset();
  const std::uint64_t target = state.catch_up_target;
  const std::uint64_t gap_count = state.gap_count;
  auto pulling = transport.pull(after);
  auto pulled = co_await std::move(pulling);
  if (!pulled) {
    spdlog::warn("chat2: http pull failed; will retry chat={} error={}", in.chat_id,
                 pulled.error().display());
    // Whatever noted the old generation will no longer match it.
    ++state.generation;
    co_return;
  }
  auto frames = split_pulled_frames(*pulled);
  if (frames.empty()) co_return;
  // The first frame is the reply's state: applied when it reads as one, skipped either way.
  std::optional<StateHeader> header;
  if (frames[0].kind == kState) {
    if (auto h = read_state_header(frames[0])) header = *h;
  }
  if (header) {
    const StateHeader server = *header;
    state.server_state = server;
    repair_legacy_cursor(server.checkpoint_seq, server.checkpoint_size);
    // The cursor now lies below the point this reply starts from, so the rows between are not in
    // it and nothing more is applied. A server whose head is behind `after` is handled as a reset
    // further down.
    if (state.cursor < after && after <= server.head_seq) co_return;
    const bool missing = state.missing_history;
    const std::uint64_t missing_count = state.missing_history_count;
    bool covered = true;
    if (server.checkpoint_size != 0) {
      covered = missing ? false : in.sink->frontier_covered(frames[0].payload);
    }
    // Base is the position the reply builds on. With `after` 4, head 10 and a covered checkpoint
    // at 6 it is 6; with `after` 9, head 3 and an uncovered checkpoint at 2 it is 2.
    std::uint64_t base = after > server.head_seq ? 0 : after;
    if (server.checkpoint_size != 0) {
      base = covered ? std::max(server.checkpoint_seq, base) : server.checkpoint_seq;
    }
    const bool need_checkpoint = server.checkpoint_size != 0 && !covered;
    if (after > server.head_seq) {
      was_caught_up = false;
      report_server_reset(after, server.head_seq);
    }
    if (missing) was_caught_up = false;
    if (need_checkpoint) {
      was_caught_up = false;
      asio::steady_timer limit(executor, in.timings.checkpoint_deadline);
      auto fetching = in.checkpoint_source();
      auto race = std::move(fetching) || limit.async_wait(asio::use_awaitable);
      auto fetched = co_await std::move(race);
      // Index 0 means the download beat the deadline. On a timeout, a failed download or a failed
      // import the pass ends before the cursor is set to the base, so it never claims history that
      // was not imported.
      if (fetched.index() != 0) co_return;
      auto& bytes = std::get<0>(fetched);
      if (!bytes) co_return;
      auto importing = in.sink->import_checkpoint(std::move(*bytes), server.checkpoint_seq);
      const Status imported = co_await std::move(importing);
      if (!imported) co_return;
      emit(RoomEvent::Kind::Applied);
    }
    // A cursor above the server's head takes the base even if that lowers it; otherwise it can
    // only rise.
    if (state.cursor > server.head_seq) {
      state.cursor = base;
    } else {
      state.cursor = std::max(state.cursor, base);
    }
    // A loss counted while the checkpoint was being fetched keeps the flag set.
    if (state.missing_history_count == missing_count) state.missing_history = false;
  }
  bool applied = false;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    auto& frame = frames[i];
    if (frame.kind == kRow) {
      auto row = read_row_header(frame);
      if (!row) continue;
      // False only when the room was caught up before the pull, the generation still holds and no
      // history is missing.
      const bool mode =
          (was_caught_up && state.generation == generation) ? state.missing_history : true;
      auto applying = apply_row(std::move(frame.payload), row->seq, mode);
      co_await std::move(applying);
      applied = true;
    } else if (frame.kind == kRowsDone) {
      auto done = read_rows_done(frame);
      if (!done) continue;
      // Reaching the end of the rows is not enough. If only row 1 applied and the head is 5, the
      // cursor is 1 and the room is not caught up.
      if (state.generation == generation && state.cursor >= done->head_seq &&
          !state.missing_history) {
        state.caught_up_at = state.generation;
        state.caught_up = true;
        // A gap found during this pass stays pending, and while it does the catch-up mark does not
        // move. The mark rises only to the target read before the pull, as a later one may need
        // rows this reply lacks.
        if (state.gap_count == gap_count) state.gap_pending = false;
        if (!state.gap_pending) state.catch_up_reached = std::max(state.catch_up_reached, target);
      }
    }
  }
  // One event stands for all the rows of the reply.
  if (applied) emit(RoomEvent::Kind::Applied);
}

}  // namespace rovedizi::sync::chat_room
