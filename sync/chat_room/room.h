#pragma once

// One chat's room client: the room object shared by the host's handle, the room task and the
// HTTP pass; the delivery bookkeeping (admission into the durable outbox and the pending queue,
// the outbox check before every send, the frame handler, the row import); the session on one
// connection; the dial loop; and the HTTP fallback pass.
//
// Engine-thread object: everything here runs on the executor the room was built on. The room's
// state needs no lock between awaits; the durable steps that must not interleave (an
// acknowledgement's outbox delete with its queue removal, the outbox insert before a send, the
// HTTP pass's delete) hold the room's async lock across their store call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rpc/bounded_queue.h"
#include "sync/chat_room/chat_client_error.h"
#include "sync/chat_room/frames.h"
#include "sync/chat_room/room_status.h"
#include "sync/chat_room/sink.h"
#include "sync/socket/driver.h"
#include "util/async_mutex.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::sync::chat_room {

using Clock = std::chrono::steady_clock;

struct PendingPush {
  std::string batch_id;
  std::string bytes;
  bool persisted = false;
  std::uint64_t pushed_in = 0;  // the session that pushed it (RoomState::sessions); 0: none
};

struct RoomState {
  std::optional<StateHeader> server_state;
  std::optional<std::uint64_t> caught_up_at;
  // Changed only through the three calls below, which keep `pending_ids` in step.
  std::deque<PendingPush> pending;
  // Each batch id in `pending` with its number of entries, so the admission's repeat check and
  // an acknowledgement's removal need not compare every queued id (the queue of a burst holds
  // thousands).
  std::unordered_map<std::string, std::size_t> pending_ids;
  std::optional<Clock::time_point> replay_at;
  std::uint64_t cursor = 0;
  std::uint64_t catch_up_target = 0;
  std::uint64_t catch_up_reached = 0;
  std::uint64_t gap_count = 0;
  std::uint64_t generation = 0;
  std::uint64_t sessions = 0;  // sessions started on this room, the latest one's serial
  std::uint64_t missing_history_count = 0;
  bool caught_up = false;
  bool quota_hold = false;
  bool gap_pending = false;
  bool backfilling = false;
  bool backfill_import = false;
  bool missing_history = false;

  bool is_queued(const std::string& batch_id) const { return pending_ids.contains(batch_id); }
  void push_pending(PendingPush entry);
  // Removes every entry with this batch id, keeping the others in order; how many went.
  std::size_t remove_pending(const std::string& batch_id);
};

struct RoomStats {
  std::atomic<std::uint64_t> rejoins{0};
  std::atomic<std::uint64_t> disconnects{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> server_resets{0};
  std::atomic<std::uint64_t> dial_attempts{0};
  std::atomic<bool> connected{false};
};

struct RoomEvent {
  enum class Kind { Connected, CaughtUp, Applied, Disconnected, Notice, ServerReset, Rejected };
  Kind kind = Kind::Applied;
  std::uint64_t head_seq = 0;  // CaughtUp only
  bool operator==(const RoomEvent&) const = default;
};

// One connection: binary messages out and in (the socket driver holds the other ends).
using ChatLink = socket::Link;
using ChatConnector =
    std::function<boost::asio::awaitable<std::expected<ChatLink, ChatClientError>>()>;

// The room's waits; tests shorten them.
struct ChatRoomTimings {
  std::chrono::nanoseconds state_deadline = std::chrono::seconds(15);
  std::chrono::nanoseconds checkpoint_deadline = std::chrono::seconds(300);
  std::chrono::nanoseconds catch_up_deadline = std::chrono::seconds(120);
  std::chrono::nanoseconds wake_catch_up_deadline = std::chrono::seconds(120);
  std::chrono::nanoseconds probe_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds probe_idle = std::chrono::seconds(900);
  std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(20);
  std::chrono::nanoseconds stable_connection = std::chrono::seconds(30);
  std::chrono::nanoseconds backoff_start = std::chrono::milliseconds(250);
  std::chrono::nanoseconds backoff_cap = std::chrono::seconds(16);
  std::chrono::nanoseconds ack_retry = std::chrono::seconds(5);
  std::chrono::nanoseconds wake_redial_spread = std::chrono::milliseconds(250);
};

inline constexpr int kMaxGapRepairs = 3;

struct ChatRoomInputs {
  std::string chat_id;  // for log lines
  std::string device_id;
  std::uint64_t cursor = 0;
  std::shared_ptr<Chat2RoomSink> sink;
  Chat2CheckpointSource checkpoint_source;
  std::optional<Chat2Transport> http_transport;
  ChatConnector connector;
  std::shared_ptr<std::atomic<bool>> cursor_repaired;
  std::function<void(const RoomEvent&)> on_event;  // may be empty
  ChatRoomTimings timings;
};

class ChatRoom : public std::enable_shared_from_this<ChatRoom> {
 public:
  ChatRoom(boost::asio::any_io_executor executor, ChatRoomInputs inputs);

  // Host operations.
  boost::asio::awaitable<void> queue_update(std::string batch_id, std::string update);
  RoomStatus status() const;
  void note_checkpoint_posted(std::uint64_t seq_covered, std::uint64_t size);
  bool is_caught_up() const;
  // A new generation: a caught-up mark taken before it no longer counts; the writer wakes.
  void request_resync();
  // Connected, caught up, nothing waiting for an acknowledgement and no gap held: the room may
  // close without losing anything in flight (the admission's "settled").
  bool settled() const;
  // Connected and applying the room's rows as they come (caught up, or at the server's head).
  bool delivery_live() const;
  void request_probe();
  void request_redial();
  void stop();
  bool stopped() const { return stop_; }

  // The bookkeeping, shared by the session and the HTTP pass.
  boost::asio::awaitable<bool> retry_outbox(PendingPush entry);
  boost::asio::awaitable<bool> handle_ack(ChatFrame frame, bool catching_up);
  boost::asio::awaitable<void> apply_row(std::string update, std::uint64_t seq, bool replay);
  // Acknowledgements received back to back, in order: their outbox rows go in one durable
  // delete (under the durable lock), then each updates the queue and the cursor as it would
  // alone.
  boost::asio::awaitable<void> apply_acks(std::vector<AckHeader> acks);
  // Rows received back to back, in order and in one import mode, each applied as `apply_row`
  // would: the run that follows the cursor without a gap goes to the sink in one import (until
  // a row whose history is missing); a row after a gap, and whatever a parked row leaves,
  // go one at a time. Emits `Applied` for each row handled.
  boost::asio::awaitable<void> apply_rows(std::vector<std::pair<std::string, std::uint64_t>> rows,
                                          bool replay);
  void repair_legacy_cursor(std::uint64_t checkpoint_seq, std::uint64_t checkpoint_size);
  void emit(RoomEvent::Kind kind, std::uint64_t head_seq = 0) const;
  // The server holds less than `cursor` (its head is `head_seq`): the sink starts over and the
  // owner is told (ServerReset), so the host seeds the room again with its checkpoint. Whichever
  // of the socket and the HTTP pass sees the loss first calls it; the other then finds none.
  void report_server_reset(std::uint64_t cursor, std::uint64_t head_seq);
  void wake_writer();

  // The room task's body: returns when the room is stopped, or when the first outcome (told
  // through `report`) was a failure.
  using Reporter = std::function<void(std::expected<void, ChatClientError>)>;
  boost::asio::awaitable<void> dial_room(Reporter report);
  // Starts an HTTP pass as a task of `tasks` unless one runs or there is no transport.
  void start_http_fallback();
  boost::asio::awaitable<void> http_push_pull();

  // Inputs and shared pieces.
  boost::asio::any_io_executor executor;
  ChatRoomInputs in;
  RoomState state;
  RoomStats stats;
  util::AsyncMutex durable;
  util::TaskTracker* tasks = nullptr;  // where HTTP passes run; set by the starter

  // Inboxes and signals; `changed` wakes the session on any of them.
  bool writer_woken = false;
  bool probe_asked = false;
  bool redial_asked = false;
  bool stop_ = false;
  // The room task runs (set by `start_room`, cleared when the task ends; `changed` tells).
  bool running = false;
  util::Notifier changed;
  bool exclude_own_ok = false;
  std::atomic<bool> http_in_flight{false};
};

// Builds nothing itself: runs `room->dial_room` as a task of `tasks` and answers the first
// outcome (at once with an HTTP transport, else after the first caught-up session). The task
// keeps running after a success; a failure has ended it.
boost::asio::awaitable<std::expected<util::TaskTracker::TaskId, ChatClientError>> start_room(
    std::shared_ptr<ChatRoom> room, util::TaskTracker* tasks);

// The back-off after one ran out in full: doubled, at most the cap.
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds current,
                                      std::chrono::nanoseconds cap);

}  // namespace rovedizi::sync::chat_room
