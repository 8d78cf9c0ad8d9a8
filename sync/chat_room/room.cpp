/*
 * Keeps one room's queue, cursor and flags in step with its sink. A local update goes to the
 * durable outbox and then to `pending`; server frames come in through `handle_ack`, which imports
 * rows, retires acknowledged or refused batches and moves the cursor. Rows and acknowledgements
 * advance the cursor only when they follow it without a gap; a gap or missing history is flagged
 * and the cursor held. Outbox retries and acknowledgement deletes both take `durable`, so neither
 * runs inside the other's store call. Changes that a waiting session has to see are announced
 * through `changed`.
 */
#include "sync/chat_room/room.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

namespace rovedizi::sync::chat_room {

std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds current,
                                      std::chrono::nanoseconds cap) {
  // The doubling comes before the comparison: 10 s under a 16 s cap gives 20 s, cut to 16 s. A
  // delay already at the cap stays there.
  return std::min(current * 2, cap);
}

void RoomState::push_pending(PendingPush entry) {
  // Counted before the move below, which leaves `entry.batch_id` unspecified. A repeated id is not
  // refused here; it raises the count to 2.
  ++pending_ids[entry.batch_id];
  pending.push_back(std::move(entry));
}

// `batch_id` must not refer to a string inside `pending`, because erasing entries moves or
// destroys those strings while the scan still compares against it.
std::size_t RoomState::remove_pending(const std::string& batch_id) {
  auto counted = pending_ids.find(batch_id);
  if (counted == pending_ids.end()) return 0;
  // Copied out first, since erasing the map entry invalidates `counted`. The count then tells the
  // scan how many matches to expect.
  const std::size_t count = counted->second;
  pending_ids.erase(counted);
  // Acknowledgements mostly name the front entry: the scan stops at the last match.
  std::size_t removed = 0;
  for (auto it = pending.begin(); it != pending.end() && removed < count;) {
    if (it->batch_id == batch_id) {
      // A deque erase invalidates the other iterators, so the scan goes on from the one it
      // returns.
      it = pending.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

ChatRoom::ChatRoom(boost::asio::any_io_executor ex, ChatRoomInputs inputs)
    : executor(ex), in(std::move(inputs)), durable(ex), changed(ex) {
  state.cursor = in.cursor;
  // A flag passed in by the host lets the one-time repair be shared beyond this object; without
  // one the room gets its own, so `repair_legacy_cursor` can dereference it unchecked.
  if (!in.cursor_repaired) in.cursor_repaired = std::make_shared<std::atomic<bool>>(false);
}

void ChatRoom::emit(RoomEvent::Kind kind, std::uint64_t head_seq) const {
  // The handler runs inside the call, before the caller's next step. Calling an empty
  // `std::function` would throw, hence the test.
  if (in.on_event) in.on_event(RoomEvent{kind, head_seq});
}

// Restarts the sink's number only; `state.cursor` is left to the caller, and both arguments serve
// the log line.
void ChatRoom::report_server_reset(std::uint64_t cursor, std::uint64_t head_seq) {
  in.sink->reset_synced_seq(0);
  ++stats.server_resets;
  spdlog::warn(
      "chat2: server lost state (headSeq < cursor) — treating as fresh; host should re-seed "
      "via checkpoint chat={} cursor={} head_seq={}",
      in.chat_id, cursor, head_seq);
  emit(RoomEvent::Kind::ServerReset);
}

void ChatRoom::wake_writer() {
  // Set before the notification, so whoever wakes finds the reason. Other uses of `changed` leave
  // this flag alone.
  writer_woken = true;
  changed.notify_all();
}

boost::asio::awaitable<void> ChatRoom::queue_update(std::string batch_id, std::string update) {
  // Holds the room alive across the awaits below, even if the host drops its handle meanwhile.
  auto self = shared_from_this();
  auto appending = in.sink->append_outbox(batch_id, update);
  const Status appended = co_await std::move(appending);
  // A failed insert does not stop the admission: the batch is queued with `persisted` false, and
  // `retry_outbox` makes up for the row later.
  if (!appended) {
    spdlog::error("chat2: outbox write failed; retaining batch for retry chat={} err={}",
                  in.chat_id, appended.error().display());
  }
  // Checked after the insert, so an oversized update still has an outbox row that can be marked as
  // needing a checkpoint. Exactly `kRowCap` bytes still pass.
  if (update.size() > kRowCap) {
    spdlog::error(
        "chat2: update exceeds the row cap; not queued (post-strip updates are KB-scale — this "
        "is an upstream bug) chat={} bytes={}",
        in.chat_id, update.size());
    ++stats.rejected;
    auto marking = in.sink->mark_needs_checkpoint(batch_id);
    (void)co_await std::move(marking);
    emit(RoomEvent::Kind::Rejected);
    co_return;
  }
  // Checked after the awaits, with none between the check and the push, so two overlapping calls
  // with one id cannot both add an entry.
  if (!state.is_queued(batch_id)) {
    state.push_pending(PendingPush{std::move(batch_id), std::move(update), appended.has_value()});
  }
  wake_writer();
}

// Takes the entry by value because the queue can change at each await. True means no insert is
// owed any more; false means the row is still absent and the entry stays unpersisted for another
// try.
boost::asio::awaitable<bool> ChatRoom::retry_outbox(PendingPush entry) {
  if (entry.persisted) co_return true;
  auto self = shared_from_this();
  auto locking = durable.lock();
  auto guard = co_await std::move(locking);
  // Looked up again under the lock: an acknowledgement may have removed the batch during the wait,
  // and inserting it now would bring back a row that was just deleted.
  auto found = std::find_if(state.pending.begin(), state.pending.end(),
                            [&](const PendingPush& p) { return p.batch_id == entry.batch_id; });
  if (found == state.pending.end() || found->persisted) co_return true;
  auto appending = in.sink->append_outbox(found->batch_id, found->bytes);
  const Status appended = co_await std::move(appending);
  if (!appended) {
    spdlog::error("chat2: outbox retry failed chat={} err={}", in.chat_id,
                  appended.error().display());
    co_return false;
  }
  // The queue may have changed while the insert ran; mark the entry that is there now.
  for (auto& p : state.pending) {
    if (p.batch_id == entry.batch_id) p.persisted = true;
  }
  co_return true;
}

boost::asio::awaitable<void> ChatRoom::apply_row(std::string update, std::uint64_t seq,
                                                 bool replay) {
  auto self = shared_from_this();
  const std::uint64_t cursor = state.cursor;
  // Stays at the maximum instead of wrapping to 0, which would make almost any row look like a
  // gap.
  const std::uint64_t next =
      cursor == std::numeric_limits<std::uint64_t>::max() ? cursor : cursor + 1;
  std::uint64_t n = 0;
  // With the cursor at 3, row 5 is past `next` (4): it is still imported, but under number 3, and
  // the gap is flagged. Row 2 is merely old and also gets 3, without a flag.
  if (seq > next) {
    state.gap_pending = true;
    ++state.gap_count;
    n = cursor;
  } else {
    n = std::max(cursor, seq);
  }
  bool missing = false;
  if (replay) {
    auto importing = in.sink->import_replay_row(std::move(update), n);
    missing = co_await std::move(importing);
  } else {
    auto importing = in.sink->import_row(std::move(update), n);
    missing = co_await std::move(importing);
  }
  if (missing) {
    state.missing_history = true;
    ++state.missing_history_count;
    spdlog::warn(
        "chat2: missing causal history; holding cursor and refreshing checkpoint chat={} seq={} "
        "cursor={}",
        in.chat_id, seq, state.cursor);
  } else {
    // Compared with the cursor as it is now, not the copy taken before the import was awaited, so
    // the cursor cannot move back.
    state.cursor = std::max(state.cursor, n);
  }
}

boost::asio::awaitable<void> ChatRoom::apply_rows(
    std::vector<std::pair<std::string, std::uint64_t>> rows, bool replay) {
  auto self = shared_from_this();
  // The count, not the `missing_history` flag, because the flag may already be set from earlier
  // and would not show whether this call parked a row.
  const std::uint64_t missing_before = state.missing_history_count;
  std::size_t next_row = 0;
  while (next_row < rows.size()) {
    // The rows from here that follow the cursor without a gap, each with the sequence number
    // it gets once the ones before it applied.
    std::vector<std::pair<std::string, std::uint64_t>> run;
    std::uint64_t cursor = state.cursor;
    for (std::size_t i = next_row; i < rows.size(); ++i) {
      const std::uint64_t seq = rows[i].second;
      // With the cursor at 0, rows 1, 2, 4, 5 give the run 1, 2. Row 4 then starts an empty run
      // and goes alone, and so does row 5, as the cursor stays at 2.
      if (cursor != std::numeric_limits<std::uint64_t>::max() && seq > cursor + 1) break;
      cursor = std::max(cursor, seq);
      run.emplace_back(std::move(rows[i].first), cursor);
    }
    if (run.empty()) {
      // A row after a gap: as alone.
      auto applying = apply_row(std::move(rows[next_row].first), rows[next_row].second, replay);
      co_await std::move(applying);
      ++next_row;
      emit(RoomEvent::Kind::Applied);
    } else {
      std::vector<std::uint64_t> numbers;
      // `run` is moved into the import, so its numbers are kept here to move the cursor
      // afterwards.
      for (const auto& r : run) numbers.push_back(r.second);
      auto importing = in.sink->import_rows(std::move(run), replay);
      const std::vector<bool> answers = co_await std::move(importing);
      for (std::size_t i = 0; i < answers.size() && i < numbers.size(); ++i) {
        if (answers[i]) {
          state.missing_history = true;
          ++state.missing_history_count;
          spdlog::warn(
              "chat2: missing causal history; holding cursor and refreshing checkpoint chat={} "
              "seq={} cursor={}",
              in.chat_id, rows[next_row + i].second, state.cursor);
        } else {
          state.cursor = std::max(state.cursor, numbers[i]);
        }
        emit(RoomEvent::Kind::Applied);
      }
      // No answers means no progress; going round again would repeat the same step without end.
      if (answers.empty()) co_return;
      next_row += std::min(answers.size(), numbers.size());
    }
    // A parked row ends the session (the checkpoint refresh); the rows behind it wait for the
    // next session, as they would have alone.
    if (state.missing_history_count != missing_before) co_return;
  }
}

// Returns false for an unreadable row or acknowledgement header and when a checkpoint obligation
// cannot be stored; other frames answer true, even those that are ignored.
boost::asio::awaitable<bool> ChatRoom::handle_ack(ChatFrame frame, bool catching_up) {
  auto self = shared_from_this();
  switch (frame.kind) {
    case kState: {
      if (auto header = read_state_header(frame)) state.server_state = *header;
      co_return true;
    }
    case kRow: {
      auto header = read_row_header(frame);
      if (!header) co_return false;
      const bool replay = catching_up || state.backfill_import;
      auto applying = apply_row(std::move(frame.payload), header->seq, replay);
      co_await std::move(applying);
      emit(RoomEvent::Kind::Applied);
      co_return true;
    }
    case kRowsDone:
      state.backfilling = false;
      state.backfill_import = false;
      co_return true;
    case kAck: {
      auto ack = read_ack_header(frame);
      if (!ack) co_return false;
      auto applying = apply_acks({std::move(*ack)});
      co_await std::move(applying);
      co_return true;
    }
    case kNotice:
      emit(RoomEvent::Kind::Notice);
      co_return true;
    case kProbeOk: {
      auto ok = read_probe_ok(frame);
      if (ok && state.server_state) {
        // The larger value wins, so a late probe answer cannot lower a head already known.
        state.server_state->head_seq = std::max(state.server_state->head_seq, ok->head_seq);
      }
      co_return true;
    }
    case kError: {
      ++stats.rejected;
      const ErrorFields error = read_error_fields(frame);
      using Refusal = ErrorFields::Refusal;
      if (error.refusal == Refusal::TooLarge || error.refusal == Refusal::BadPush ||
          error.refusal == Refusal::Empty) {
        if (!error.batch_id.empty()) {
          // The obligation is stored before the batch leaves the queue. In the other order, a
          // failed write would drop the batch with nothing recording that it still has to reach
          // the server.
          auto marking = in.sink->mark_needs_checkpoint(error.batch_id);
          const Status marked = co_await std::move(marking);
          if (!marked) {
            spdlog::error("chat2: cannot persist checkpoint obligation chat={} err={}", in.chat_id,
                          marked.error().display());
            co_return false;
          }
          const auto removed = state.remove_pending(error.batch_id);
          if (removed > 0) {
            spdlog::error(
                "chat2: batch permanently rejected — retired from the replay queue chat={} "
                "code={} batch_id={}",
                in.chat_id, error.code, error.batch_id);
            emit(RoomEvent::Kind::Rejected);
          }
        }
      } else if (error.refusal == Refusal::Quota) {
        // Unlike the refusals above, quota leaves the batch queued. `apply_acks` lifts the hold
        // once the queue is empty.
        state.quota_hold = true;
        state.replay_at = Clock::now() + in.timings.ack_retry;
        changed.notify_all();
      }
      spdlog::warn("chat2: server rejected a frame chat={} code={} message={}", in.chat_id,
                   error.code, error.message);
      co_return true;
    }
    default:
      spdlog::debug("chat2: ignoring unknown frame type chat={} kind={}", in.chat_id,
                    static_cast<int>(frame.kind));
      co_return true;
  }
}

boost::asio::awaitable<void> ChatRoom::apply_acks(std::vector<AckHeader> acks) {
  auto self = shared_from_this();
  // Held over the delete and the queue removal, so `retry_outbox` cannot insert a row between the
  // two.
  auto locking = durable.lock();
  auto guard = co_await std::move(locking);
  // One durable delete for the whole run; it stores all of its deletes or none, so each
  // acknowledgement below sees the outcome it would have seen alone.
  std::vector<std::string> ids;
  ids.reserve(acks.size());
  for (const auto& ack : acks) ids.push_back(ack.batch_id);
  auto removing =
      acks.size() == 1 ? in.sink->remove_batch(ids.front()) : in.sink->remove_batches(ids);
  const Status removed = co_await std::move(removing);
  for (const auto& ack : acks) {
    if (removed) {
      state.remove_pending(ack.batch_id);
    } else {
      // The entries stay queued for a resend, yet the cursor below still moves: the server has the
      // batch whether or not the local delete worked.
      state.replay_at = Clock::now() + in.timings.ack_retry;
    }
    const std::uint64_t cursor = state.cursor;
    if (cursor != std::numeric_limits<std::uint64_t>::max() && ack.seq > cursor + 1) {
      state.gap_pending = true;
      ++state.gap_count;
      spdlog::warn(
          "chat2: ack gap detected; holding cursor and requesting backfill chat={} seq={} "
          "cursor={}",
          in.chat_id, ack.seq, cursor);
    } else {
      state.cursor = std::max(cursor, ack.seq);
    }
    if (state.quota_hold) {
      if (state.pending.empty()) {
        state.quota_hold = false;
      } else {
        state.replay_at = Clock::now();
      }
    }
  }
  const std::uint64_t now_cursor = state.cursor;
  guard.unlock();
  // The host's sequence is an atomic maximum: the run's last cursor is what each step would
  // have left it at.
  in.sink->advance_synced_seq(now_cursor);
  for (std::size_t i = 0; i < acks.size(); ++i) emit(RoomEvent::Kind::Applied);
  changed.notify_all();  // a resend time may have moved
}

void ChatRoom::repair_legacy_cursor(std::uint64_t checkpoint_seq, std::uint64_t checkpoint_size) {
  // The exchange spends the flag on the first call, even when the sink then skips the repair or
  // the cursor needs none.
  if (in.cursor_repaired->exchange(true)) return;
  if (in.sink->skip_cursor_repair()) return;
  // A checkpoint of size 0 counts as none. Cursor 120 with a checkpoint at 100 drops to 100, or to
  // 0 if that checkpoint is empty; a cursor at or below the target is kept.
  const std::uint64_t target = checkpoint_size == 0 ? 0 : checkpoint_seq;
  if (state.cursor > target) {
    spdlog::info("chat2: one-time legacy cursor repair chat={} from={} to={}", in.chat_id,
                 state.cursor, target);
    in.sink->reset_synced_seq(0);
    state.cursor = target;
  }
}

RoomStatus ChatRoom::status() const {
  RoomStatus s;
  s.cursor = state.cursor;
  // Before the first state frame these fields stay 0, and `has_server_state` tells that from real
  // zeros.
  if (state.server_state) {
    const auto& h = *state.server_state;
    s.head_seq = h.head_seq;
    s.seq_floor = h.seq_floor;
    s.checkpoint_seq = h.checkpoint_seq;
    s.checkpoint_size = h.checkpoint_size;
    s.row_count = h.row_count;
    s.row_bytes = h.row_bytes;
    s.has_server_state = true;
  }
  s.pending_pushes = state.pending.size();
  s.rejoins = stats.rejoins.load();
  s.disconnects = stats.disconnects.load();
  s.rejected = stats.rejected.load();
  s.server_resets = stats.server_resets.load();
  s.connected = stats.connected.load();
  return s;
}

void ChatRoom::note_checkpoint_posted(std::uint64_t seq_covered, std::uint64_t size) {
  // Updates the last known server state in place, without waiting for a new state frame;
  // `head_seq` is kept, since a checkpoint adds no rows.
  if (!state.server_state) return;
  auto& h = *state.server_state;
  h.seq_floor = seq_covered;
  h.checkpoint_seq = seq_covered;
  h.checkpoint_size = size;
  h.row_count = 0;
  h.row_bytes = 0;
}

bool ChatRoom::is_caught_up() const {
  return state.caught_up && !state.missing_history && !state.gap_pending &&
         state.catch_up_reached >= state.catch_up_target;
}

void ChatRoom::request_resync() {
  ++state.generation;
  wake_writer();
}

bool ChatRoom::settled() const {
  return stats.connected.load() && is_caught_up() && state.pending.empty() && !state.quota_hold;
}

bool ChatRoom::delivery_live() const {
  // Looser than `is_caught_up`: a pending gap or missing history does not matter here, and
  // reaching the server's head is enough before the catch-up ends.
  if (!stats.connected.load()) return false;
  if (state.caught_up) return true;
  return state.server_state && state.cursor >= state.server_state->head_seq;
}

void ChatRoom::request_probe() {
  probe_asked = true;
  changed.notify_all();
}

void ChatRoom::request_redial() {
  redial_asked = true;
  changed.notify_all();
}

void ChatRoom::stop() {
  // Only asks: the call returns at once, and the room task ends when it next looks at the flag.
  stop_ = true;
  changed.notify_all();
}

}  // namespace rovedizi::sync::chat_room
