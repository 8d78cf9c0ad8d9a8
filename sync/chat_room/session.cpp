// The room session on one connection and the dial loop around it.

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <limits>
#include <random>
#include <variant>

#include "sync/chat_room/room.h"
#include "sync/wake/backoff.h"
#include "sync/wake/wake.h"
#include "util/wake_set.h"

namespace rovedizi::sync::chat_room {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Added to the current time where a timer is not set, so std::min and the comparisons in `steady`
// need no special case. Both are worked out again from a new `now` on each turn, so this far point
// is never reached.
constexpr auto kNoDeadline = std::chrono::seconds(86'400);
// At most this many received messages wait for the session at once.
constexpr std::size_t kInboundBurst = 64;

// One connection's received messages, handed over one at a time by the link's pump.
struct Inbound {
  explicit Inbound(asio::any_io_executor ex) : drained(ex) {}
  std::deque<std::string> messages;
  // Set by the pump when the link's queue ended. Readers take waiting messages before they look at
  // this flag, so what arrived ahead of the end is still handled.
  bool closed = false;
  // Set by the session's destructor. The pump tests it after each suspension and leaves without
  // touching the queue again.
  bool dropped = false;
  // Notified after each message taken and once when the session goes away; the pump waits on it
  // until `messages` is empty.
  util::Notifier drained;
};

// Moves received messages into `inbound` once the session took the previous ones, so the
// socket driver's hand-over watchdog still sees a session that stops taking. Messages already
// waiting come along (a bounded burst), so the session can take a run of acknowledgements
// together.
asio::awaitable<void> pump(std::shared_ptr<ChatRoom> room, std::shared_ptr<Inbound> inbound,
                           rpc::QueueReceiver<std::string> incoming) {
  for (;;) {
    while (!inbound->messages.empty() && !inbound->dropped) co_await inbound->drained.wait();
    if (inbound->dropped) co_return;
    // This is the only place where the end of the link is recorded. An end met inside the burst
    // loop below merely breaks out, so the messages gathered so far are announced first and the
    // next turn's receive decides.
    auto message = co_await incoming.receive();
    if (inbound->dropped) co_return;
    if (!message) {
      inbound->closed = true;
      room->changed.notify_all();
      co_return;
    }
    inbound->messages.push_back(std::move(*message));
    // With 10 messages queued behind the first, all 11 are handed over in one go; with 200 queued,
    // the burst stops at 64 and the rest wait until the session has emptied the deque.
    while (incoming.queued() > 0 && inbound->messages.size() < kInboundBurst) {
      auto more = co_await incoming.receive();
      if (inbound->dropped) co_return;
      if (!more) break;
      inbound->messages.push_back(std::move(*more));
    }
    room->changed.notify_all();
  }
}

// Returns on a change of the room or on the deadline without saying which, so callers loop and
// test their own conditions again.
asio::awaitable<void> wait_change(std::shared_ptr<ChatRoom> room, Clock::time_point deadline) {
  util::WakeSet wakes(room->executor);
  wakes.add(room->changed);
  co_await wakes.wait(deadline);
}

// The starting value of `stop_` is read when the coroutine is first awaited, not when it is
// created. `changed` is notified for many reasons, hence the loop that waits for `stop_` itself to
// differ.
asio::awaitable<void> wait_stop_change(std::shared_ptr<ChatRoom> room) {
  const bool before = room->stop_;
  while (room->stop_ == before) co_await room->changed.wait();
}

// A checkpoint download running beside the session's reads.
struct Download {
  // Set after `result`, so a reader that sees it true may dereference `result`.
  bool done = false;
  std::optional<std::expected<std::string, ChatClientError>> result;
};

// Lives as long as one connection. What must survive a redial sits in `room_->state`; the timers,
// counters and task ids here start afresh with each link. `run` does the handshake and the
// catch-up in order and then stays in `steady` until something ends the session.
class Session {
 public:
  Session(std::shared_ptr<ChatRoom> room, ChatLink link, ChatRoom::Reporter* reporter)
      : room_(std::move(room)),
        reporter_(reporter),
        outgoing_(std::move(link.outgoing)),
        inbound_(std::make_shared<Inbound>(room_->executor)),
        random_(std::random_device{}()) {
    // The pump gets the shared room and inbound objects, not `this`, so it may still be unwinding
    // after the session is destroyed.
    pump_task_ = room_->tasks->spawn(pump(room_, inbound_, std::move(link.incoming)), "chat2 link");
  }
  ~Session() {
    // The flag goes up before the notification, so a pump woken by it finds `dropped` set and
    // returns instead of waiting for more.
    inbound_->dropped = true;
    inbound_->drained.notify_all();
    outgoing_.reset();  // the socket driver ends
    if (pump_task_ != 0) room_->tasks->cancel_task(pump_task_);
    // Nonzero when the session ends in the middle of a checkpoint fetch; a finished fetch has
    // already cleared the id.
    if (download_task_ != 0) room_->tasks->cancel_task(download_task_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // True when the room was stopped; false when the loop must redial.
  asio::awaitable<bool> run() {
    auto& st = room_->state;
    const auto& in = room_->in;
    // Handshake.
    st.backfilling = false;
    // A previous link may have broken during a backfill. Left set, `backfilling` would make
    // `repair_gap` and the wake check wait for a reply that this connection never asked for.
    st.backfill_import = false;
    auto greeting = send(chat_frames::encode_hello(st.cursor, in.device_id));
    if (!co_await std::move(greeting)) co_return false;
    auto got_state = co_await await_state();
    if (!got_state) {
      spdlog::warn("chat2: no state frame within deadline chat={}", in.chat_id);
      co_return false;
    }
    auto header = read_state_header(*got_state);
    if (!header) {
      spdlog::warn("chat2: malformed state header chat={} error={}", in.chat_id,
                   to_string(header.error()));
      co_return false;
    }
    const StateHeader server = *header;
    st.server_state = server;
    st.backfilling = false;
    st.backfill_import = false;
    // A head below our cursor means the server's numbering went back: with cursor 120 and head 80
    // the reset is reported here, and `after` below becomes 0 to replay from the beginning.
    if (server.head_seq < st.cursor) room_->report_server_reset(st.cursor, server.head_seq);
    room_->repair_legacy_cursor(server.checkpoint_seq, server.checkpoint_size);
    // Copied after `repair_legacy_cursor` has run, so the choices below work from the value it
    // leaves behind.
    const std::uint64_t cursor = st.cursor;
    room_->stats.connected = true;
    // An empty reporter means the room's first result was already given, so this connection counts
    // as a rejoin. With an HTTP transport `dial_room` spends the reporter before the first dial,
    // so there even the first link counts.
    if (!*reporter_) ++room_->stats.rejoins;
    room_->emit(RoomEvent::Kind::Connected);
    // Flag and counter are sampled together. After the catch-up setup the flag is cleared only if
    // the counter is unchanged, so history found missing during the download stays marked.
    const bool missing = st.missing_history;
    const std::uint64_t missing_count = st.missing_history_count;

    std::uint64_t after = server.head_seq < cursor ? 0 : cursor;
    bool fetch = false;
    // With checkpoint_seq 50 and a covered frontier, a cursor of 70 stays at 70 and a cursor of 30
    // jumps to 50, both without a fetch. Not covered, or with history missing, the checkpoint is
    // fetched and rows are asked for after 50, even when the cursor was 70.
    if (server.checkpoint_size != 0) {
      const bool covered = missing ? false : in.sink->frontier_covered(got_state->payload);
      fetch = !covered;
      if (!(covered && after >= server.checkpoint_seq)) after = server.checkpoint_seq;
    }
    // The cursor moves to the subscription point before any row arrives, so the first replayed row
    // is measured against the position that was asked for and not taken for a gap.
    st.cursor = after;
    // Sampled before the subscribe goes out. A wake-up that raises the target later is not
    // credited to this catch-up, and `steady` starts another one for it.
    const std::uint64_t target = st.catch_up_target;
    auto subscribing =
        send(chat_frames::encode_subscribe(after, room_->exclude_own_ok && !missing));
    if (!co_await std::move(subscribing)) {
      co_return false;
    }
    if (!co_await replay_pending()) co_return false;

    // Frames that arrive during the download wait here in order, since rows after the checkpoint
    // are to be applied only once it has been imported.
    std::deque<ChatFrame> buffered;
    if (fetch) {
      spdlog::info(
          "chat2: fetching checkpoint (rows streaming in parallel) chat={} checkpoint_seq={} "
          "checkpoint_size={}",
          in.chat_id, server.checkpoint_seq, server.checkpoint_size);
      auto fetched = co_await download(buffered);
      // `download` puts a value into each error it returns, so the dereference holds: true for a
      // stopped room, false for a redial.
      if (!fetched) co_return *fetched.error();
      auto importing = in.sink->import_checkpoint(std::move(*fetched), server.checkpoint_seq);
      const Status imported = co_await std::move(importing);
      if (!imported) {
        spdlog::warn("chat2: checkpoint import failed chat={} error={}", in.chat_id,
                     imported.error().display());
        co_return false;
      }
      // The maximum keeps the cursor from moving back if it went past the checkpoint while the
      // import was suspended.
      st.cursor = std::max(st.cursor, server.checkpoint_seq);
      room_->emit(RoomEvent::Kind::Applied);
    }

    // Initial catch-up.
    if (st.missing_history_count == missing_count) st.missing_history = false;
    // Empty while the replay is still running. The first rows-done frame fills it, and buffered
    // frames behind that one are handled as live instead of as catch-up.
    std::optional<std::uint64_t> done_head;
    while (!buffered.empty()) {
      ChatFrame frame = std::move(buffered.front());
      buffered.pop_front();
      if (frame.kind == kRowsDone && !done_head) {
        auto done = read_rows_done(frame);
        if (!done) co_return false;
        done_head = done->head_seq;
        continue;
      }
      auto handling = handle(std::move(frame), !done_head);
      if (!co_await std::move(handling)) co_return false;
    }
    if (!done_head) {
      // One deadline for the whole remaining replay; arriving rows do not extend it.
      const auto due = Clock::now() + in.timings.catch_up_deadline;
      while (!done_head) {
        auto next = co_await next_frame(due);
        if (!next) {
          spdlog::warn("chat2: backfill did not complete chat={}", in.chat_id);
          co_return false;
        }
        if (next->kind == kRowsDone) {
          auto done = read_rows_done(*next);
          if (!done) {
            spdlog::warn("chat2: backfill did not complete chat={}", in.chat_id);
            co_return false;
          }
          done_head = done->head_seq;
          break;
        }
        // Only a row with another row waiting behind it takes the batch path; a lone row goes
        // through `handle` like other frames.
        if (next->kind == kRow && next_is_row()) {
          // A run of rows already received goes through in one import, as in the steady state.
          auto applying = take_rows(std::move(*next), true);
          if (!co_await std::move(applying)) {
            spdlog::warn("chat2: backfill did not complete chat={}", in.chat_id);
            co_return false;
          }
          continue;
        }
        auto handling = handle(std::move(*next), true);
        if (!co_await std::move(handling)) {
          spdlog::warn("chat2: backfill did not complete chat={}", in.chat_id);
          co_return false;
        }
      }
    }

    // Caught up.
    room_->exclude_own_ok = true;
    // Exchanging with nullptr makes the report happen once. It also tells `dial_room` that later
    // failures are to be retried instead of returned to the starter.
    if (*reporter_) std::exchange(*reporter_, nullptr)(std::expected<void, ChatClientError>{});
    if (!st.missing_history) {
      st.caught_up = true;
      // The target counts as reached only with no gap open and the cursor at the announced head.
      // Otherwise `catch_up_reached` stays behind and `steady` asks again.
      if (!st.gap_pending && st.cursor >= *done_head) {
        st.catch_up_reached = std::max(st.catch_up_reached, target);
      }
      room_->emit(RoomEvent::Kind::CaughtUp, *done_head);
    }
    last_activity_ = Clock::now();
    probe_deadline_.reset();
    gap_repairs_ = 0;
    // A gap noted during the catch-up gets its backfill now. If history went missing meanwhile,
    // this returns false, and the redial starts over with that flag set.
    if (!co_await repair_gap()) co_return false;
    co_return co_await steady();
  }

 private:
  // The values index the `ready` array in `steady`, and `kSources` must stay last because it is
  // the array's size.
  enum Source {
    Incoming,
    Writer,
    ProbeAsk,
    CatchUpTimer,
    RedialAsk,
    ReplayTimer,
    IdleTimer,
    ProbeTimer,
    StopChange,
    kSources
  };

  // False means the frame was not taken by the link; callers end the session on it, which leads to
  // a redial.
  asio::awaitable<bool> send(std::string frame) {
    auto sending = outgoing_.send(std::move(frame));
    const bool sent = co_await std::move(sending);
    co_return sent;
  }

  // Each take notifies the pump, but the pump refills only once the deque is empty: of three
  // waiting messages, only the third one's removal lets it go on.
  std::optional<std::string> take_message() {
    if (inbound_->messages.empty()) return std::nullopt;
    std::string message = std::move(inbound_->messages.front());
    inbound_->messages.pop_front();
    inbound_->drained.notify_all();
    return message;
  }

  // The state frame within the deadline; other kinds are dropped meanwhile.
  asio::awaitable<std::optional<ChatFrame>> await_state() {
    const auto due = Clock::now() + room_->in.timings.state_deadline;
    for (;;) {
      if (auto message = take_message()) {
        auto frame = parse_pulled_frame(*message);
        if (!frame) {
          spdlog::warn("chat2: bad frame during handshake chat={}", room_->in.chat_id);
          co_return std::nullopt;
        }
        if (frame->kind == kState) co_return std::move(*frame);
        continue;
      }
      // Tested only when no message is waiting, so a state frame that came just before the link
      // closed is still found.
      if (inbound_->closed || Clock::now() >= due) co_return std::nullopt;
      auto waiting = wait_change(room_, due);
      co_await std::move(waiting);
    }
  }

  // The next parsed frame before `due`; nothing on the deadline, a closed link or an
  // unparseable message.
  asio::awaitable<std::optional<ChatFrame>> next_frame(Clock::time_point due) {
    for (;;) {
      if (auto message = take_message()) {
        // A raw message counts as activity even when it turns out to be unparseable.
        last_activity_ = Clock::now();
        co_return parse_pulled_frame(*message);
      }
      if (inbound_->closed || Clock::now() >= due) co_return std::nullopt;
      auto waiting = wait_change(room_, due);
      co_await std::move(waiting);
    }
  }

  // Frames of other kinds pass through here too, despite the callee's name. `catching_up` tells
  // the room whether they belong to a replay, and false ends the session.
  asio::awaitable<bool> handle(ChatFrame frame, bool catching_up) {
    auto handling = room_->handle_ack(std::move(frame), catching_up);
    const bool kept = co_await std::move(handling);
    co_return kept;
  }

  // The acknowledgement `first` and those right behind it among the received messages that
  // follow the cursor without a gap, in order. One with a gap (which starts a backfill) or a
  // message that is not a readable acknowledgement stays for the next turn (an unreadable one
  // ends the session there, as alone).
  asio::awaitable<bool> take_acks(ChatFrame first) {
    auto head = read_ack_header(first);
    if (!head) co_return false;
    std::vector<AckHeader> acks;
    // A local copy runs ahead over the batch; the room's cursor is left alone until `apply_acks`
    // gets the whole run.
    std::uint64_t cursor = room_->state.cursor;
    auto follows = [&cursor](std::uint64_t seq) {
      // Repeated and older numbers also follow. At the largest value `cursor + 1` would wrap to 0
      // and turn later numbers into gaps, so there everything is accepted.
      return cursor == std::numeric_limits<std::uint64_t>::max() || seq <= cursor + 1;
    };
    const bool gap = !follows(head->seq);  // then it goes alone
    cursor = std::max(cursor, head->seq);
    acks.push_back(std::move(*head));
    // With the cursor at 10 and acknowledgements 11, 12 and 14, the first two form the batch and
    // 14 stays queued. On its own turn 14 is a gap, so the loop is skipped and it is applied
    // alone.
    while (!gap && !inbound_->messages.empty()) {
      // Parsed while still at the front and removed only after it was accepted, so a refused
      // message keeps its place.
      auto next = parse_pulled_frame(inbound_->messages.front());
      if (!next || next->kind != kAck) break;
      auto ack = read_ack_header(*next);
      if (!ack || !follows(ack->seq)) break;
      cursor = std::max(cursor, ack->seq);
      acks.push_back(std::move(*ack));
      (void)take_message();
    }
    auto applying = room_->apply_acks(std::move(acks));
    co_await std::move(applying);
    co_return true;
  }

  // Looks at the kind byte without parsing the message. The emptiness test guards the index, and
  // the cast keeps a byte above 127 from comparing as negative where char is signed.
  bool next_is_row() const {
    return !inbound_->messages.empty() && !inbound_->messages.front().empty() &&
           static_cast<std::uint8_t>(inbound_->messages.front()[0]) == kRow;
  }

  // The row `first` and the rows right behind it among the received messages that follow the
  // cursor without a gap, in order, in the import mode of now (replayed while `catching_up`, as
  // `handle` imports them). A row after a gap (which starts a backfill and so changes the mode)
  // or a message of another kind stays for the next turn.
  asio::awaitable<bool> take_rows(ChatFrame first, bool catching_up) {
    auto& st = room_->state;
    auto head = read_row_header(first);
    if (!head) co_return false;
    std::vector<std::pair<std::string, std::uint64_t>> rows;
    std::uint64_t cursor = st.cursor;
    auto follows = [&cursor](std::uint64_t seq) {
      return cursor == std::numeric_limits<std::uint64_t>::max() || seq <= cursor + 1;
    };
    // The gap row goes through `handle` alone, and the caller's `repair_gap` can then act on what
    // was recorded. With the cursor at 20, row 21 starts a batch and row 23 comes here.
    if (!follows(head->seq)) {
      auto handling = handle(std::move(first), catching_up);
      co_return co_await std::move(handling);
    }
    cursor = std::max(cursor, head->seq);
    // The sequence number was read from the header before the payload is moved out of the frame.
    rows.emplace_back(std::move(first.payload), head->seq);
    while (next_is_row()) {
      auto next = parse_pulled_frame(inbound_->messages.front());
      if (!next) break;
      auto header = read_row_header(*next);
      if (!header || !follows(header->seq)) break;
      cursor = std::max(cursor, header->seq);
      rows.emplace_back(std::move(next->payload), header->seq);
      (void)take_message();
    }
    // One mode holds for the whole run. A backfill over a gap counts as a replay even when the
    // caller is the steady loop.
    auto applying = room_->apply_rows(std::move(rows), catching_up || st.backfill_import);
    co_await std::move(applying);
    co_return true;
  }

  // The download, with frames buffered meanwhile. The error is the session's result (stopped
  // or not) when it ends the session.
  asio::awaitable<std::expected<std::string, std::optional<bool>>> download(
      std::deque<ChatFrame>& buffered) {
    auto dl = std::make_shared<Download>();
    // The coroutine keeps its own references to the room and the result through its parameters, so
    // it does not depend on the session still being there when the fetch ends.
    download_task_ = room_->tasks->spawn(
        [](std::shared_ptr<ChatRoom> room, std::shared_ptr<Download> out) -> asio::awaitable<void> {
          auto fetching = room->in.checkpoint_source();
          out->result = co_await std::move(fetching);
          out->done = true;
          room->changed.notify_all();
        }(room_, dl),
        "chat2 checkpoint download");
    const auto due = Clock::now() + room_->in.timings.checkpoint_deadline;
    const bool stop_before = room_->stop_;
    for (;;) {
      // Tested first, so a download that has finished wins over a stop, a closed link or a passed
      // deadline seen on the same turn.
      if (dl->done) break;
      if (room_->stop_ != stop_before) co_return std::unexpected(std::optional<bool>(true));
      // Taking messages here keeps the pump moving during a long fetch. They are parsed at once,
      // so a bad frame ends the session before the download is waited out.
      if (auto message = take_message()) {
        auto frame = parse_pulled_frame(*message);
        if (!frame) {
          spdlog::warn("chat2: unparseable frame during checkpoint fetch chat={}",
                       room_->in.chat_id);
          co_return std::unexpected(std::optional<bool>(false));
        }
        buffered.push_back(std::move(*frame));
        continue;
      }
      if (inbound_->closed) co_return std::unexpected(std::optional<bool>(false));
      if (Clock::now() >= due) {
        spdlog::warn("chat2: checkpoint fetch timed out; redialing chat={}", room_->in.chat_id);
        co_return std::unexpected(std::optional<bool>(false));
      }
      auto waiting = wait_change(room_, due);
      co_await std::move(waiting);
    }
    // The task is over, so the destructor must not cancel it. The early returns above leave the id
    // set, and the destructor then stops the fetch.
    download_task_ = 0;
    if (!*dl->result) {
      spdlog::warn("chat2: checkpoint fetch failed chat={} error={}", room_->in.chat_id,
                   dl->result->error().display());
      co_return std::unexpected(std::optional<bool>(false));
    }
    co_return std::move(**dl->result);
  }

  asio::awaitable<bool> send_probe() {
    auto sending = send(chat_frames::encode_probe());
    if (!co_await std::move(sending)) co_return false;
    // An earlier unanswered probe keeps its deadline, so repeated asks cannot push the redial
    // further away. Any received message in `steady` clears it.
    if (!probe_deadline_) probe_deadline_ = Clock::now() + room_->in.timings.probe_deadline;
    co_return true;
  }

  asio::awaitable<bool> replay_pending() {
    auto& st = room_->state;
    // Under a quota hold nothing is pushed, yet the session goes on and still receives.
    if (st.quota_hold) co_return true;
    // Each queued entry notes the session that pushed it, so an entry that left the queue and
    // came back is pushed again, and a wake-up costs one pass over the queue however long it
    // is. The entries are marked before their sends: a failed check or send ends this session.
    std::vector<PendingPush> copies;
    // The entries are copied because the queue may change while a check or send below is
    // suspended, which would invalidate an iterator into it.
    for (auto& p : st.pending) {
      if (p.pushed_in == serial_) continue;
      p.pushed_in = serial_;
      copies.push_back(p);
    }
    for (auto& entry : copies) {
      // An entry goes out only after `retry_outbox` returned true for it; a false ends the session
      // with that push unsent.
      auto checking = room_->retry_outbox(entry);
      const bool durable = co_await std::move(checking);
      if (!durable) co_return false;
      auto sending = send(chat_frames::encode_push(entry.batch_id, entry.bytes));
      if (!co_await std::move(sending)) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> repair_gap() {
    auto& st = room_->state;
    // A backfill over the socket is not tried when history is marked missing. Ending the session
    // makes `run` start again, where the flag forces a checkpoint fetch if the server has one.
    if (st.missing_history) co_return false;
    // One backfill at a time: `gap_pending` stays set, and a later call picks it up when the
    // running one is over.
    if (st.backfilling) co_return true;
    const bool gap = std::exchange(st.gap_pending, false);
    const std::uint64_t cursor = st.cursor;
    if (!gap) co_return true;
    // Set before the send suspends, so the state already shows a backfill while the request is on
    // its way.
    st.backfilling = true;
    st.backfill_import = true;
    // The count runs over the whole steady phase, as only the end of the initial catch-up resets
    // it. The flags set just above do not matter on this exit, because the next session clears
    // them first.
    if (++gap_repairs_ > kMaxGapRepairs) {
      spdlog::warn("chat2: gap repairs exhausted; redialing for a full catch-up chat={}",
                   room_->in.chat_id);
      co_return false;
    }
    spdlog::info("chat2: backfilling over a row gap chat={} after={} attempt={}", room_->in.chat_id,
                 cursor, gap_repairs_);
    auto sending = send(chat_frames::encode_subscribe(cursor, false));
    co_return co_await std::move(sending);
  }

  // Each turn works out which sources are ready, serves one of them and starts again from the
  // current state. Nothing is remembered about the sources passed over; they simply show up as
  // ready next time.
  asio::awaitable<bool> steady() {
    auto& st = room_->state;
    const auto& timings = room_->in.timings;
    const bool stop_seen = room_->stop_;
    bool last_stop = stop_seen;
    for (;;) {
      // Wake catch-up check.
      if (!wake_deadline_ && st.catch_up_target > st.catch_up_reached) {
        if (!st.backfilling) {
          // Target and cursor are copied before the send suspends. A target raised meanwhile stays
          // above `catch_up_reached` and leads to a further catch-up.
          const std::uint64_t target = st.catch_up_target;
          const std::uint64_t after = st.cursor;
          queued_deadline_.reset();
          st.backfilling = true;
          auto sending = send(chat_frames::encode_subscribe(after, false));
          if (!co_await std::move(sending)) co_return false;
          wake_deadline_ = Clock::now() + timings.wake_catch_up_deadline;
          wake_target_ = target;
        } else if (!queued_deadline_) {
          // Another backfill is running, so the wake-up has to wait for it. This deadline bounds
          // that wait and is set once, not renewed on each turn.
          queued_deadline_ = Clock::now() + timings.wake_catch_up_deadline;
        }
      } else {
        queued_deadline_.reset();
      }
      const auto now = Clock::now();
      const std::optional<Clock::time_point> catch_up_due =
          wake_deadline_ ? wake_deadline_ : queued_deadline_;
      const auto replay_due = st.replay_at.value_or(now + kNoDeadline);
      const auto idle_due = last_activity_ + timings.probe_idle;
      const auto probe_due = probe_deadline_.value_or(now + kNoDeadline);

      std::array<bool, kSources> ready{};
      // A closed link counts as incoming too. Waiting messages are served first, and the turn that
      // finds none ends the session.
      ready[Incoming] = !inbound_->messages.empty() || inbound_->closed;
      ready[Writer] = room_->writer_woken;
      ready[ProbeAsk] = room_->probe_asked;
      ready[CatchUpTimer] = catch_up_due && now >= *catch_up_due;
      ready[RedialAsk] = room_->redial_asked;
      ready[ReplayTimer] = now >= replay_due;
      ready[IdleTimer] = now >= idle_due;
      ready[ProbeTimer] = now >= probe_due;
      ready[StopChange] = room_->stop_ != last_stop;
      std::vector<Source> sources;
      for (int i = 0; i < kSources; ++i) {
        if (ready[i]) sources.push_back(static_cast<Source>(i));
      }
      // Sleeps until the nearest timer or a change of the room. An early or unrelated wake-up
      // costs one more pass.
      if (sources.empty()) {
        auto due = std::min({replay_due, idle_due, probe_due});
        if (catch_up_due) due = std::min(due, *catch_up_due);
        auto waiting = wait_change(room_, due);
        co_await std::move(waiting);
        continue;
      }
      // A random choice keeps a source that is always ready, such as a busy link, from starving
      // the others. The upper bound is inclusive, hence the minus one, and the list is not empty
      // here.
      std::uniform_int_distribution<std::size_t> pick(0, sources.size() - 1);
      switch (sources[pick(random_)]) {
        case Incoming: {
          auto message = take_message();
          if (!message) co_return false;  // closed
          last_activity_ = Clock::now();
          // Whatever arrives shows that the link is alive, so any message answers an open probe.
          probe_deadline_.reset();
          auto frame = parse_pulled_frame(*message);
          if (!frame) {
            spdlog::warn("chat2: unparseable frame chat={}", room_->in.chat_id);
            co_return false;
          }
          // Read before `handle` takes the frame away by move.
          std::optional<std::uint64_t> done_head;
          if (frame->kind == kRowsDone) {
            if (auto done = read_rows_done(*frame)) done_head = done->head_seq;
          }
          if (frame->kind == kRow && next_is_row()) {
            // A run of rows already received goes through in one import.
            auto applying = take_rows(std::move(*frame), false);
            if (!co_await std::move(applying)) co_return false;
            if (!co_await repair_gap()) co_return false;
            break;
          }
          if (frame->kind == kAck) {
            // A run of acknowledgements already received goes through in one durable delete.
            auto acking = take_acks(std::move(*frame));
            if (!co_await std::move(acking)) co_return false;
            if (!co_await repair_gap()) co_return false;
            break;
          }
          auto handling = handle(std::move(*frame), false);
          if (!co_await std::move(handling)) co_return false;
          // Only a catch-up started by a wake-up has `wake_deadline_` set. If rows-done announces
          // head 40 and the cursor is at 37, rows are still lacking, so a gap is noted for
          // `repair_gap`; at 40 or beyond, the target stored with the request counts as reached.
          if (done_head && wake_deadline_) {
            wake_deadline_.reset();
            if (st.cursor < *done_head) {
              st.gap_pending = true;
              ++st.gap_count;
            } else if (!st.missing_history && !st.gap_pending) {
              st.catch_up_reached = std::max(st.catch_up_reached, wake_target_);
            }
          }
          if (!co_await repair_gap()) co_return false;
          break;
        }
        case Writer:
          // Cleared before the sends suspend, so a wake-up that comes during them sets it again
          // and gets its own pass.
          room_->writer_woken = false;
          if (!co_await replay_pending()) co_return false;
          break;
        case ProbeAsk:
          room_->probe_asked = false;
          if (!co_await send_probe()) co_return false;
          break;
        // Covers both waits: for the reply to our own request and for an earlier backfill that
        // held the request back.
        case CatchUpTimer:
          spdlog::warn("chat2: wake catch-up timed out; redialing chat={}", room_->in.chat_id);
          co_return false;
        case RedialAsk:
          room_->redial_asked = false;
          spdlog::info("chat2: redial requested chat={}", room_->in.chat_id);
          co_return false;
        case ReplayTimer: {
          st.replay_at.reset();
          if (st.pending.empty()) break;
          // Only the oldest entry is pushed again, whether or not this session already sent it. It
          // is copied because the queue may change during the awaits.
          PendingPush entry = st.pending.front();
          auto checking = room_->retry_outbox(entry);
          const bool durable = co_await std::move(checking);
          if (!durable) co_return false;
          auto sending = send(chat_frames::encode_push(entry.batch_id, entry.bytes));
          if (!co_await std::move(sending)) {
            co_return false;
          }
          break;
        }
        case IdleTimer:
          if (!co_await send_probe()) co_return false;
          // Without this the idle timer would stay due and send a probe on turn after turn. The
          // probe's own deadline is not affected.
          last_activity_ = Clock::now();
          break;
        case ProbeTimer:
          spdlog::warn("chat2: probe unanswered past deadline; redialing chat={}",
                       room_->in.chat_id);
          co_return false;
        case StopChange:
          // Remembering the new value keeps a `stop_` that went back to false from being ready
          // again on each turn.
          last_stop = room_->stop_;
          if (room_->stop_) co_return true;
          break;
        case kSources:
          break;
      }
    }
  }

  std::shared_ptr<ChatRoom> room_;
  // Points at the `report` variable of `dial_room`, which outlives the session; emptying it here
  // is seen there.
  ChatRoom::Reporter* reporter_;
  rpc::QueueSender<std::string> outgoing_;
  std::shared_ptr<Inbound> inbound_;
  util::TaskTracker::TaskId pump_task_ = 0;
  util::TaskTracker::TaskId download_task_ = 0;
  std::minstd_rand random_;
  // A number of its own for each session, compared with `pushed_in` to tell which entries went out
  // on this link. It relies on `room_` being declared, and so initialised, earlier.
  const std::uint64_t serial_ = ++room_->state.sessions;
  Clock::time_point last_activity_{};
  std::optional<Clock::time_point> probe_deadline_;
  int gap_repairs_ = 0;
  // Set while a catch-up request from a wake-up is unanswered; `wake_target_` is the target that
  // request stands for.
  std::optional<Clock::time_point> wake_deadline_;
  std::uint64_t wake_target_ = 0;
  std::optional<Clock::time_point> queued_deadline_;
};

// Decides what follows the sleep: `Elapsed` lengthens the next delay, `Woken` resets it, `Stopped`
// ends the dial loop.
enum class SleepEnd { Elapsed, Woken, Stopped };

}  // namespace

// As long as `report` is set, the first failure is handed to it and ends the loop. Once it is
// spent, failures lead to a back-off and another dial until the room is stopped.
asio::awaitable<void> ChatRoom::dial_room(Reporter report) {
  // Keeps the room alive while this coroutine runs; the room must therefore be owned by a
  // shared_ptr.
  auto self = shared_from_this();
  std::minstd_rand random(std::random_device{}());
  auto delay = in.timings.backoff_start;
  if (in.http_transport) {
    // Success is reported before any dial, so a socket that cannot be reached no longer fails the
    // start of the room.
    if (report) std::exchange(report, nullptr)(std::expected<void, ChatClientError>{});
    start_http_fallback();
  }
  auto resume = wake::subscribe_resume(executor);
  auto network = wake::subscribe_network(executor);

  auto backoff_sleep = [&]() -> asio::awaitable<SleepEnd> {
    // Signals left over from before this sleep are thrown away, so only a new one can cut it
    // short.
    resume.drain();
    network.drain();
    auto wait = wake::parked(delay, wake::network_path_lost.load());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    // Adds up to a quarter of the wait: 8000 ms becomes something from 8000 to 10000 ms.
    std::uniform_int_distribution<std::int64_t> jitter(0, ms / 4);
    wait += std::chrono::milliseconds(jitter(random));
    asio::steady_timer timer(executor);
    timer.expires_after(wait);
    // The order of the operands fixes the indexes used below: 0 timer, 1 resume, 2 network, 3
    // stop.
    auto race = timer.async_wait(asio::use_awaitable) || resume.receive() || network.receive() ||
                wait_stop_change(self);
    auto ended = co_await std::move(race);
    switch (ended.index()) {
      case 0:
        co_return SleepEnd::Elapsed;
      case 3:
        co_return stop_ ? SleepEnd::Stopped : SleepEnd::Elapsed;
      // A resume or network signal can reach many rooms at once, so each waits a random part of
      // the spread before dialing. This pause does not watch for a stop; the head of the dial loop
      // does.
      default: {
        const auto spread_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(in.timings.wake_redial_spread)
                .count();
        std::uniform_int_distribution<std::int64_t> spread(0, spread_ms);
        asio::steady_timer pause(executor, std::chrono::milliseconds(spread(random)));
        co_await pause.async_wait(asio::use_awaitable);
        co_return SleepEnd::Woken;
      }
    }
  };

  for (;;) {
    if (stop_) co_return;
    const std::uint64_t attempt = ++stats.dial_attempts;
    asio::steady_timer deadline(executor);
    deadline.expires_after(in.timings.attempt_timeout);
    auto connecting = in.connector();
    auto race =
        std::move(connecting) || deadline.async_wait(asio::use_awaitable) || wait_stop_change(self);
    auto first = co_await std::move(race);
    // Returns without a report; `start_room` then sees the task end with no result and answers
    // with a shutdown error.
    if (first.index() == 2) co_return;
    if (first.index() == 1) {
      if (report) {
        std::exchange(report,
                      nullptr)(std::unexpected(ChatClientError::web_socket("connect timeout")));
        co_return;
      }
      spdlog::warn("chat2 dial timed out; backing off chat={} attempt={}", in.chat_id, attempt);
      start_http_fallback();
    } else if (auto& link = std::get<0>(first); !link) {
      if (report) {
        std::exchange(report, nullptr)(std::unexpected(link.error()));
        co_return;
      }
      spdlog::warn("chat2 dial failed; backing off chat={} error={} attempt={}", in.chat_id,
                   link.error().display(), attempt);
      start_http_fallback();
    } else {
      // Taken before the handshake, so the handshake and catch-up count towards the stable time.
      const auto connected_at = Clock::now();
      std::optional<bool> stopped;
      {
        // The inner block destroys the session, and with it the link, before the disconnect is
        // counted and the back-off begins.
        Session session(self, std::move(*link), &report);
        auto running = session.run();
        auto stop_watch = wait_stop_change(self);
        auto race_session = std::move(running) || std::move(stop_watch);
        auto raced = co_await std::move(race_session);
        if (raced.index() == 0) stopped = std::get<0>(raced);
      }
      // Empty when the stop watch won the race, true when the session itself saw the stop; both
      // end the dialing. Only false goes on to a redial.
      if (!stopped || *stopped) co_return;
      // Tells whether this session got past the state frame. The generation moves on only then,
      // while `disconnects` counts failed handshakes as well.
      const bool was_connected = stats.connected.exchange(false);
      if (was_connected) ++state.generation;
      ++stats.disconnects;
      emit(RoomEvent::Kind::Disconnected);
      if (report) {
        std::exchange(
            report, nullptr)(std::unexpected(ChatClientError::protocol("chat2 handshake failed")));
        co_return;
      }
      // A link that connects and soon drops keeps the grown delay, so a flapping server is dialed
      // ever less often up to the cap.
      if (was_connected && Clock::now() - connected_at >= in.timings.stable_connection) {
        delay = in.timings.backoff_start;
      }
      start_http_fallback();
    }
    const SleepEnd slept = co_await backoff_sleep();
    if (slept == SleepEnd::Stopped) co_return;
    delay = slept == SleepEnd::Woken ? in.timings.backoff_start
                                     : next_backoff(delay, in.timings.backoff_cap);
  }
}

// Starts the dial loop as a task and waits for its first result. The caller gets the task id once
// the room is usable, or the error that ended the first attempt.
asio::awaitable<std::expected<util::TaskTracker::TaskId, ChatClientError>> start_room(
    std::shared_ptr<ChatRoom> room, util::TaskTracker* tasks) {
  struct Outcome {
    std::optional<std::expected<void, ChatClientError>> first;
    bool ended = false;
  };
  // Shared by the report, the task and this function, so the report may still fire after this
  // function has returned.
  auto outcome = std::make_shared<Outcome>();
  room->tasks = tasks;
  ChatRoom::Reporter report = [room, outcome](std::expected<void, ChatClientError> result) {
    outcome->first = std::move(result);
    room->changed.notify_all();
  };
  room->running = true;
  const auto id = tasks->spawn(
      [](std::shared_ptr<ChatRoom> r, std::shared_ptr<Outcome> out,
         ChatRoom::Reporter rep) -> asio::awaitable<void> {
        // Its destructor runs however the coroutine ends, by return, exception or cancellation, so
        // `running` is cleared and the waiter below wakes in each case.
        struct Ended {
          std::shared_ptr<ChatRoom> r;
          std::shared_ptr<Outcome> out;
          ~Ended() {
            out->ended = true;
            r->running = false;
            r->changed.notify_all();
          }
        } ended{r, out};
        auto dialing = r->dial_room(std::move(rep));
        co_await std::move(dialing);
      }(room, outcome, std::move(report)),
      "chat2 room " + room->in.chat_id);
  // No task was started, so the guard above never came to life and `running` is reset by hand.
  if (id == 0) {
    room->running = false;
    co_return std::unexpected(ChatClientError::shut_down());
  }
  while (!outcome->first && !outcome->ended) co_await room->changed.wait();
  // The task ended without a report, for instance because the room was stopped during the first
  // dial. A result given just before the end takes precedence.
  if (!outcome->first) co_return std::unexpected(ChatClientError::shut_down());
  if (!*outcome->first) co_return std::unexpected(outcome->first->error());
  co_return id;
}

}  // namespace rovedizi::sync::chat_room
