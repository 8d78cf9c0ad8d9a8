/*
 * Keeps one record per open chat, and moves local document updates through a durable outbox into
 * that chat's live room. Opening a chat installs the outbox, hangs callbacks on the entry and
 * spawns a hand-over task; admission then spawns a join task that connects a room, retries on
 * failure and starts watches tied to that room. These tasks share the record and talk through its
 * `handed` notifier: whoever changes the room, the queue or the end flag must notify, and whoever
 * wakes must check the state again. Checkpoints of the whole document back up the row-by-row path
 * when a room is reset, refuses a batch or grows large. Stopping marks the records ended, waits
 * for the tasks, then flushes each outbox before dropping the records.
 */
#include "engine/chats/chat_sync/rooms.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <set>

#include "chat_doc/transcript_read.h"
#include "engine/chats/chat_sync/checkpoints.h"
#include "engine/chats/chat_sync/rooms_chat.h"
#include "engine/chats/chat_sync/sink.h"
#include "sync/budget/sync_budget.h"
#include "sync/chat_room/connector.h"
#include "sync/wake/wake.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/time.h"

namespace rovedizi::chat_sync {

namespace asio = boost::asio;
namespace chat = sync::chat_room;

// Used twice by the stop: once for tasks to end by themselves and once after a cancel, so the two
// waits together last up to about 10 s.
constexpr auto kStopWindow = std::chrono::seconds(5);
// Longest time a closing waits for its room to stop running; after that the handle is dropped all
// the same.
constexpr auto kTeardownWindow = std::chrono::seconds(5);

ChatSyncRooms::ChatSyncRooms(asio::any_io_executor executor, ChatSyncSettings settings)
    : executor_(executor), settings_(std::move(settings)), tasks_(executor) {}

ChatSyncRooms::~ChatSyncRooms() = default;

// The settings may supply a clock; without one, the wall clock in Unix milliseconds is used.
std::int64_t ChatSyncRooms::now() const {
  return settings_.now_ms ? settings_.now_ms() : util::now_unix_ms();
}

// Does nothing once the rooms are stopping or when the entry carries no sync state. Opening a chat
// id that already has a record ends the old record first, so the map holds one record per id.
void ChatSyncRooms::opened(const dochost::OpenChatDocPtr& entry) {
  if (stopping_ || !entry->sync_state) return;
  if (auto it = chats_.find(entry->chat_id); it != chats_.end()) {
    auto old = it->second;
    // Set before the notify: the old hand-over wakes, sees the flag and returns instead of feeding
    // the replaced room.
    old->ended = true;
    old->handed.notify_all();
    old->outbox.local_updates.unsubscribe();
    if (old->room) old->room->stop();
    // A join_task of 0 means that no join is recorded.
    if (old->join_task) tasks_.cancel_task(old->join_task);
    chats_.erase(it);
  }
  auto c = std::make_shared<Chat>(executor_);
  c->chat_id = entry->chat_id;
  c->entry = entry;
  // The callbacks below capture weak handles, so neither the entry nor the outbox keeps the record
  // or the rooms alive through them. Each locks first and does nothing, or returns no view, when
  // its target is gone.
  std::weak_ptr<Chat> weak = c;
  std::weak_ptr<ChatSyncRooms> self = weak_from_this();
  auto executor = executor_;
  // Called in the writer's order (under its lock), so the posts reach the engine thread in
  // commit order.
  auto hand_on = [weak, self, executor](std::vector<Batch> made) {
    asio::post(executor, [weak, self, made = std::move(made)]() mutable {
      auto c = weak.lock();
      if (!c || c->ended) return;
      // One counter serves all chats, so stamps order commits across them: with the counter at 7,
      // a commit in one chat gets 8 and the next commit in another chat gets 9.
      if (auto rooms = self.lock()) c->adm.local_stamp = ++rooms->local_stamps_;
      for (auto& b : made) c->batches.push_back(std::move(b));
      c->handed.notify_all();
    });
  };
  // Must come before the sink is built: the record and the sink share the appender that this
  // returns.
  c->outbox = install_outbox(entry->doc, *entry->sync_state, settings_.store, entry->chat_id,
                             std::move(hand_on));
  c->appender = c->outbox.appender;
  c->sink = std::make_shared<ChatSyncSink>(entry, settings_.store, c->appender);
  c->adm.chat_id = c->chat_id;
  // A new record starts out waiting for a room; view() reports this flag to the entry's readers.
  c->adm.waiting = true;
  c->adm.last_access_ms = c->seen_access = entry->last_access_ms;
  // Looks the chat up by id on each call instead of holding the record, so it answers for
  // whichever record is in the map at that moment.
  entry->sync_view = [self, id = c->chat_id]() -> std::optional<dochost::ChatSyncView> {
    auto rooms = self.lock();
    if (!rooms) return std::nullopt;
    return rooms->view(id);
  };
  entry->checkpoint_if_due = [self, id = c->chat_id] {
    if (auto rooms = self.lock()) rooms->checkpoint_if_due(id);
  };
  entry->upload_tail = [self, id = c->chat_id](std::string summary) {
    if (auto rooms = self.lock()) rooms->upload_tail(id, std::move(summary));
  };
  entry->nudge_room = [self, id = c->chat_id] {
    auto rooms = self.lock();
    if (!rooms) return;
    if (auto room = rooms->room(id)) room->wake_writer();
  };
  // Marking needs no notify, because the hand-over reads the entry's unstored ids itself before it
  // sends. Clearing does need one: the hand-over may be asleep waiting for those ids to go.
  entry->unstored_marked = [weak] {
    if (auto c = weak.lock()) c->appender->hold();
  };
  entry->unstored_cleared = [weak] {
    if (auto c = weak.lock()) {
      c->appender->end_hold();
      c->handed.notify_all();
    }
  };
  chats_[c->chat_id] = c;
  // Runs for the record's whole life, with or without a room; while there is none it still flushes
  // committed batches to the outbox.
  c->hand_over_task = tasks_.spawn(hand_over(c), "chat2 outbox hand-over " + c->chat_id);
  start_loop();
}

void ChatSyncRooms::admit(const std::shared_ptr<Chat>& c) {
  spdlog::info("chat2 room admitted chat={}", c->chat_id);
  // The task id is kept so that a teardown, or a reopening of the same chat, can cancel the join.
  c->join_task = tasks_.spawn(join(c), "chat2 join " + c->chat_id);
}

void ChatSyncRooms::start_teardown(const std::shared_ptr<Chat>& c) {
  tasks_.spawn(teardown(c), "chat2 teardown " + c->chat_id);
}

asio::awaitable<void> ChatSyncRooms::teardown(std::shared_ptr<Chat> c) {
  // A teardown the stop cancels ends without its chat being given back; said once.
  try {
    auto closing = close_room(c);
    co_await std::move(closing);
  } catch (const boost::system::system_error& e) {
    spdlog::error("chat sync teardown failed chat={} error={}", c->chat_id, e.code().message());
    throw;
  }
}

asio::awaitable<void> ChatSyncRooms::close_room(std::shared_ptr<Chat> c) {
  // Set before anything suspends, so a join between attempts and the watches inside pause() see
  // the closing and end.
  c->closing = true;
  if (c->join_task) {
    tasks_.cancel_task(c->join_task);
    c->join_task = 0;
  }
  if (auto room = c->room) {
    // The stop is only a request, so the room is polled every 20 ms until it no longer runs, for 5
    // s at most: about 250 checks.
    room->stop();
    asio::steady_timer timer(executor_);
    const auto deadline = std::chrono::steady_clock::now() + kTeardownWindow;
    while (room->running && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  c->room = nullptr;
  // Lets the hand-over notice that its room is gone, and wakes the watches so that they end with
  // it.
  c->handed.notify_all();
  c->closing = false;
  c->adm.connected = false;
  // Gives the chat's place back: admitted() counts a chat that is connected or in flight, and both
  // marks are now cleared.
  loop_.in_flight.erase(c->chat_id);
  spdlog::info("chat2 room closed chat={}", c->chat_id);
  // With the entry gone nobody has the document open, so the record goes too. With the entry alive
  // it stays and can be admitted again.
  if (c->entry.expired()) {
    auto it = chats_.find(c->chat_id);
    // The wait above gave opened() a chance to put a newer record under this id; that one must not
    // be erased.
    if (it != chats_.end() && it->second == c) {
      c->ended = true;
      c->handed.notify_all();
      c->outbox.local_updates.unsubscribe();
      chats_.erase(it);
      // Copied so that the blocking job owns the appender and does not depend on the record just
      // taken out of the map.
      auto appender = c->appender;
      auto flush = [appender] { (void)appender->flush(); };
      co_await util::run_blocking(flush);
    }
  }
}

namespace {

constexpr std::chrono::milliseconds kJoinFirstBackoff{500};
constexpr std::chrono::milliseconds kJoinBackoffCap{16'000};

// 0 to 499 ms, from the wall clock's sub-second part, so rooms that failed together do not
// retry together.
std::chrono::milliseconds join_jitter() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 would give a negative remainder, hence a zero jitter.
  if (nanos < 0) return std::chrono::milliseconds(0);
  // For example, 1,234,567,890 ns leaves 234,567,890 after the first remainder and 390 after the
  // second, so 390 ms.
  return std::chrono::milliseconds((nanos % 1'000'000'000) % 500);
}

bool holds_unstored(const ChatSyncRooms::Chat& c) {
  // An expired entry counts as holding nothing back, so a closed chat does not block its
  // hand-over.
  auto entry = c.entry.lock();
  return entry && !entry->unstored_ids.empty();
}

// The outbox turns what a released hold kept back into one batch (a message a refused call took
// back travels with its removal); the hand-over's own copies of those batches become that one.
asio::awaitable<void> merge_released(std::shared_ptr<ChatSyncRooms::Chat> c) {
  auto entry = c->entry.lock();
  if (!entry || !c->appender->has_released()) co_return;
  auto merging = [appender = c->appender, doc = entry->doc] {
    return appender->merge_released(doc->document());
  };
  // Released before the wait so that the merge does not keep the chat open; the job holds the
  // document through its own handle.
  entry.reset();
  auto merged = co_await util::run_blocking(merging);
  if (!merged) co_return;
  const std::set<std::string, std::less<>> replaced(merged->replaced.begin(),
                                                    merged->replaced.end());
  auto& batches = c->batches;
  const auto first =
      std::ranges::find_if(batches, [&](const Batch& b) { return replaced.contains(b.batch_id); });
  // Computed after the wait, so batches queued meanwhile are counted. With [a, b, c, d] queued and
  // b and d replaced, the position is 1, the erase leaves [a, c] and the result is [a, merged, c].
  // When none of them is queued, the merged batch goes to the back.
  const auto at = first - batches.begin();
  std::erase_if(batches, [&](const Batch& b) { return replaced.contains(b.batch_id); });
  batches.insert(batches.begin() + std::min<std::ptrdiff_t>(at, std::ssize(batches)),
                 std::move(merged->batch));
}

}  // namespace

asio::awaitable<void> ChatSyncRooms::hand_over(std::shared_ptr<Chat> c) {
  // The room whose pending queue was last started from the outbox. A difference from c->room means
  // that a room came, went or was replaced, and this wakes the loop.
  std::shared_ptr<chat::ChatRoom> replayed;
  for (;;) {
    while (c->batches.empty() && c->room == replayed && !c->ended) co_await c->handed.wait();
    if (c->ended) co_return;
    // Nothing of a queued message or command goes to the room before the call that wrote it has
    // stored it or taken it back: the chat's host must never run what the caller was refused.
    while (holds_unstored(*c) && !c->ended) co_await c->handed.wait();
    if (c->ended) co_return;
    co_await merge_released(c);
    auto appender = c->appender;
    auto flush = [appender] { (void)appender->flush(); };
    if (c->room != replayed) {
      // A new room's pending queue starts from the durable outbox, in outbox order; batches
      // handed over later are queued after it (a repeat of a replayed one changes nothing).
      replayed = c->room;
      // The room left and no other took its place; the next round waits, or stores what is queued.
      if (!replayed) continue;
      // Flushed before the read, so batches committed but not yet written are part of the replay.
      co_await util::run_blocking(flush);
      auto reading = c->sink->pending_batches();
      auto pending = co_await std::move(reading);
      if (!pending) {
        spdlog::warn("chat2: outbox read failed chat={} error={}", c->chat_id,
                     pending.error().display());
        continue;
      }
      for (auto& [id, bytes] : *pending) {
        auto queuing = replayed->queue_update(id, bytes);
        co_await std::move(queuing);
      }
      // Batches still queued in memory go out in the next round, now that this room counts as
      // replayed.
      continue;
    }
    if (!c->room) {
      // Cleared before the flush suspends, so a batch that arrives during the flush stays queued
      // for the next round.
      c->batches.clear();  // they wait in the outbox
      co_await util::run_blocking(flush);
      appender->forget_written();  // a later room reads them from the outbox
      continue;
    }
    // One grouped write stores every batch committed so far; the room's own insert before
    // each send then finds its batch stored (and goes through the chat's ordered writer when
    // it does not).
    co_await util::run_blocking(flush);
    // Checked again for each batch, because queue_update suspends: meanwhile the room may change,
    // the chat may end or a new unstored message may appear. Whatever is left stays queued.
    while (!c->batches.empty() && c->room == replayed && !c->ended && !holds_unstored(*c)) {
      // Taken off the queue before the wait, since other code may add to the queue while this is
      // suspended.
      Batch b = std::move(c->batches.front());
      c->batches.pop_front();
      auto queuing = c->room->queue_update(std::move(b.batch_id), std::move(b.bytes));
      co_await std::move(queuing);
    }
  }
}

asio::awaitable<void> ChatSyncRooms::join(std::shared_ptr<Chat> c) {
  using namespace asio::experimental::awaitable_operators;
  auto entry = c->entry.lock();
  if (!entry) co_return;
  auto sink = c->sink;
  const RoomAddress address = this->address(c->chat_id);
  const bool hosted = hosted_here(c->chat_id);
  const std::uint64_t cursor = entry->sync_state->cursor();
  // The join may retry for a long time, and a strong handle held here would keep the chat open
  // throughout.
  entry.reset();

  chat::Chat2UrlProvider urls =
      [address]() -> asio::awaitable<std::expected<std::string, sync::ChatClientError>> {
    // A token is requested for each URL, so a reconnect does not reuse the one from an earlier
    // attempt.
    auto asking = address.tokens();
    auto token = co_await std::move(asking);
    if (!token) co_return std::unexpected(token.error());
    co_return room_ws_url(address.edge_base, address.chat_id, *token, address.device_id,
                          address.host_device);
  };
  // One flag for all attempts of this join, shared with each room it builds.
  auto cursor_repaired = std::make_shared<std::atomic<bool>>(false);
  // A resume or a connectivity change cuts a back-off short: the next join goes at once.
  wake::Receiver resume = wake::subscribe_resume(executor_);
  wake::Receiver network = wake::subscribe_network(executor_);
  auto backoff = kJoinFirstBackoff;
  for (;;) {
    // Tested before each attempt, because the chat may have ended or begun closing during the
    // back-off.
    if (c->ended || c->closing) co_return;
    chat::ChatRoomInputs in;
    in.chat_id = c->chat_id;
    in.device_id = settings_.device_id;
    in.cursor = cursor;
    in.sink = sink;
    // The address is captured by value, so these callbacks do not need this object or the join's
    // frame to stay alive.
    in.checkpoint_source = [address] { return download_checkpoint(address, false); };
    in.http_transport = chat::Chat2Transport{
        [address](std::uint64_t after) { return pull_rows(address, after, false); },
        [address](std::string id, std::string bytes) {
          return push_rows(address, std::move(id), std::move(bytes), false);
        }};
    in.connector = chat::chat_connector(urls, &tasks_);
    in.cursor_repaired = cursor_repaired;
    in.timings = settings_.timings;
    // The seed watch: on the hosting device, a room that lost its state or refused a batch as
    // a row gets the whole document as a checkpoint. The event comes from inside the room's
    // session; the checkpoint starts once the session has moved on (after a reset its cursor
    // is the server's, so the checkpoint claims no row the server does not hold).
    if (hosted) {
      std::weak_ptr<Chat> weak_chat = c;
      std::weak_ptr<ChatSyncRooms> self = weak_from_this();
      auto executor = executor_;
      in.on_event = [weak_chat, self, executor](const chat::RoomEvent& event) {
        if (event.kind != chat::RoomEvent::Kind::ServerReset &&
            event.kind != chat::RoomEvent::Kind::Rejected) {
          return;
        }
        asio::post(executor, [weak_chat, self, kind = event.kind] {
          auto rooms = self.lock();
          auto chat = weak_chat.lock();
          if (rooms && chat) rooms->room_event(chat, kind);
        });
      };
    }
    auto room = std::make_shared<chat::ChatRoom>(executor_, std::move(in));
    // Published before the start completes, so the hand-over can fill the room's pending queue
    // while it connects. A failed start takes the room back below and notifies again.
    c->room = room;
    c->handed.notify_all();
    auto starting = chat::start_room(room, &tasks_);
    auto started = co_await std::move(starting);
    if (started) {
      // Signed out meanwhile: the room goes quietly and nothing joins it again until the chat
      // is admitted anew. A transient token error keeps it.
      auto asking = settings_.tokens();
      auto token = co_await std::move(asking);
      if (!token && token.error().kind == sync::ChatClientError::Kind::Auth) {
        room->stop();
        // The token request suspended, so c->room may hold something else by now; only this join's
        // own room is cleared.
        if (c->room == room) {
          c->room = nullptr;
          c->handed.notify_all();
        }
        co_return;
      }
      if (c->ended || c->closing || c->room != room || c->entry.expired()) co_return;
      spdlog::info("chat2 client admitted (catch-up pending) chat={}", c->chat_id);
      // The watches get a weak handle: they follow the room without keeping it alive, and end when
      // it is replaced.
      std::weak_ptr<chat::ChatRoom> joined = room;
      if (hosted) {
        tasks_.spawn(bootstrap_watch(c, joined), "chat2 bootstrap checkpoint " + c->chat_id);
      }
      tasks_.spawn(durable_rejection_watch(c, joined),
                   "chat2 checkpoint obligations " + c->chat_id);
      if (settings_.watch_auth) {
        tasks_.spawn(leave_on_sign_out(c, joined, settings_.watch_auth()),
                     "chat2 sign-out watch " + c->chat_id);
      }
      co_return;
    }
    c->room = nullptr;
    c->handed.notify_all();
    spdlog::warn("chat2 join failed; retrying chat={} error={} backoff_ms={}", c->chat_id,
                 started.error().display(), backoff.count());
    // Connectivity notices from the failed attempt are stale; a resume still counts.
    network.drain();
    asio::steady_timer timer(executor_, backoff + join_jitter());
    auto waiting = timer.async_wait(asio::use_awaitable) || resume.receive() || network.receive();
    const auto woke = co_await std::move(waiting);
    // Index 0 is the timer. Timed-out waits run 500, 1000, 2000, 4000, 8000 and then 16000 ms,
    // each plus the jitter; a resume or network wake starts again at 500.
    backoff = woke.index() == 0 ? std::min(backoff * 2, kJoinBackoffCap) : kJoinFirstBackoff;
  }
}

RoomAddress ChatSyncRooms::address(const std::string& chat_id) const {
  RoomAddress address;
  address.edge_base = settings_.edge_base;
  address.chat_id = chat_id;
  address.device_id = settings_.device_id;
  // Stays unset when the lookup is missing or names no device, which are the cases hosted_here()
  // treats as hosted on this device.
  if (settings_.host_device) address.host_device = settings_.host_device(chat_id);
  address.tokens = settings_.tokens;
  return address;
}

bool ChatSyncRooms::hosted_here(const std::string& chat_id) const {
  // Without a lookup every chat counts as hosted here; with one, a chat does when the lookup names
  // no host device.
  return !settings_.host_device || !settings_.host_device(chat_id).has_value();
}

void ChatSyncRooms::checkpoint_if_due(std::string_view chat_id) {
  auto it = chats_.find(chat_id);
  if (it == chats_.end() || !it->second->room) return;
  const auto status = it->second->room->status();
  if (threshold_due(status.row_count, status.row_bytes)) start_checkpoint(it->second, "threshold");
}

// One checkpoint runs per chat at a time and a request made meanwhile is dropped, not queued.
void ChatSyncRooms::start_checkpoint(const std::shared_ptr<Chat>& c, std::string reason) {
  if (stopping_ || c->ended || !c->room || c->checkpoint_in_flight) return;
  // Read before the snapshot is built, so the claim can lag behind the content but not run ahead
  // of it: with the cursor at 40, a snapshot that also picks up row 41 is still posted as covering
  // 40.
  const std::uint64_t seq = c->room->status().cursor;
  c->checkpoint_in_flight = true;
  tasks_.spawn(checkpoint_attempt(c, seq, std::move(reason)), "chat2 checkpoint " + c->chat_id);
}

asio::awaitable<void> ChatSyncRooms::checkpoint_attempt(std::shared_ptr<Chat> c, std::uint64_t seq,
                                                        std::string reason) {
  // Cleared however the attempt ends, a cancellation included.
  struct InFlight {
    Chat& chat;
    ~InFlight() { chat.checkpoint_in_flight = false; }
  } in_flight{*c};
  auto entry = c->entry.lock();
  if (!entry) co_return;
  auto doc = entry->doc;
  // The document handle is enough from here on, so the upload does not keep the chat open.
  entry.reset();
  auto store = settings_.store;
  const std::string id = c->chat_id;
  auto prepare = [doc, store, id] { return prepare_checkpoint(*doc, *store, id); };
  auto preparing = util::run_blocking(prepare);
  auto payload = co_await std::move(preparing);
  if (!payload) co_return;
  // Taken now because the snapshot is moved into the request on the next step.
  const std::uint64_t size = payload->snapshot.size();
  auto posting =
      post_checkpoint(address(id), seq, std::move(payload->snapshot), std::move(payload->frontier));
  const CheckpointOutcome outcome = co_await std::move(posting);
  // Only a posted checkpoint goes on. The other outcomes leave the outbox rows in place, so
  // durable_rejection_watch can find them and ask again.
  switch (outcome.kind) {
    case CheckpointOutcome::Kind::not_sent:
      co_return;
    case CheckpointOutcome::Kind::failed:
      spdlog::warn("chat2 checkpoint POST failed chat={} error={}", id,
                   outcome.failure ? to_string(*outcome.failure) : std::string());
      co_return;
    case CheckpointOutcome::Kind::rejected:
      spdlog::warn("chat2 checkpoint rejected chat={} status={}", id, outcome.status);
      co_return;
    case CheckpointOutcome::Kind::posted:
      break;
  }
  spdlog::info("chat2 checkpoint posted chat={} seq_covered={} reason={}", id, seq, reason);
  // Removes just the batches that the payload lists as covered, and only after the post succeeded.
  // Removed earlier, they would be lost if the post failed.
  auto retire = [store, id, covered = std::move(payload->covered)] {
    for (const auto& batch : covered) {
      if (auto removed = store->remove_outbox_batch(id, batch); !removed) {
        spdlog::warn("chat2: checkpoint obligation retirement failed; will retry err={}",
                     removed.error().message());
      }
    }
  };
  auto retiring = util::run_blocking(std::move(retire));
  co_await std::move(retiring);
  if (!c->entry.expired() && c->room) c->room->note_checkpoint_posted(seq, size);
}

void ChatSyncRooms::upload_tail(std::string_view chat_id, std::string summary) {
  auto it = chats_.find(chat_id);
  if (stopping_ || it == chats_.end()) return;
  const auto& c = it->second;
  if (c->tail_in_flight) {
    // Only the newest summary is kept: if A is uploading when B and then C arrive, C replaces B
    // and is sent after A.
    c->tail_pending = std::move(summary);
    return;
  }
  c->tail_in_flight = true;
  if (tasks_.spawn(tail_upload(c, std::move(summary)), "chat2 tail " + c->chat_id) == 0) {
    // A result of 0 means that the task was not started, so the guard inside tail_upload will not
    // run and the flag must be cleared here; otherwise later summaries would only be parked.
    c->tail_in_flight = false;
  }
}

asio::awaitable<void> ChatSyncRooms::tail_upload(std::shared_ptr<Chat> c, std::string summary) {
  // Cleared however the upload ends, a cancellation included.
  struct InFlight {
    Chat& chat;
    ~InFlight() {
      chat.tail_in_flight = false;
      chat.tail_pending.reset();
    }
  } in_flight{*c};
  for (;;) {
    auto putting = put_tail(address(c->chat_id), std::move(summary));
    co_await std::move(putting);
    // Nothing suspends between this check and the guard's reset, so a summary cannot be parked
    // behind an upload that is already ending.
    if (stopping_ || c->ended || !c->tail_pending) co_return;
    summary = std::move(*c->tail_pending);
    c->tail_pending.reset();
  }
}

void ChatSyncRooms::room_event(const std::shared_ptr<Chat>& c, chat::RoomEvent::Kind kind) {
  // The event was posted from the room's session, so the chat may have ended or been closed before
  // it arrives.
  if (c->ended || c->entry.expired()) return;
  if (kind == chat::RoomEvent::Kind::ServerReset) {
    spdlog::warn("chat2 room reset; posting seed checkpoint chat={}", c->chat_id);
    start_checkpoint(c, "server-reset");
  } else {
    spdlog::warn("chat2 push rejected; compensating via checkpoint chat={}", c->chat_id);
    start_checkpoint(c, "push-rejected");
  }
}

// Waits `length`; false as soon as the chat's room is no longer `joined` (closed, replaced,
// the record ended) or the rooms stop.
asio::awaitable<bool> ChatSyncRooms::pause(std::shared_ptr<Chat> c,
                                           std::weak_ptr<chat::ChatRoom> joined,
                                           std::chrono::milliseconds length) {
  using namespace asio::experimental::awaitable_operators;
  // The deadline is fixed once, so wakes do not lengthen the pause: a 10 s pause woken after 3 s
  // waits only the other 7.
  const auto until = std::chrono::steady_clock::now() + length;
  asio::steady_timer timer(executor_);
  for (;;) {
    auto room = joined.lock();
    if (stopping_ || c->ended || c->closing || !room || c->room != room) co_return false;
    // Dropped before the wait so that a sleeping watch does not keep the room alive.
    room.reset();
    if (std::chrono::steady_clock::now() >= until) co_return true;
    timer.expires_at(until);
    // A notify cancels the timer; as_tuple turns that cancellation into a value instead of an
    // exception. The loop then decides from the state, not from which side won.
    auto waking = c->handed.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waking);
  }
}

asio::awaitable<void> ChatSyncRooms::bootstrap_watch(std::shared_ptr<Chat> c,
                                                     std::weak_ptr<chat::ChatRoom> joined) {
  for (int i = 0; i < settings_.bootstrap_waits; ++i) {
    auto pausing = pause(c, joined, settings_.bootstrap_wait);
    if (!co_await std::move(pausing)) co_return;
    // pause() has just confirmed that c->room is the joined room, so it is not null here.
    if (c->room->status().has_server_state) break;
  }
  auto entry = c->entry.lock();
  if (!entry || !c->room) co_return;
  const chat::RoomStatus status = c->room->status();
  // A checkpoint is needed only when the server has state for the chat but no checkpoint. The loop
  // may also have run out of waits without any state.
  if (!status.has_server_state || status.checkpoint_size != 0) co_return;
  auto doc = entry->doc;
  entry.reset();
  auto has_messages = [doc] {
    auto messages = chat_doc::schema::read_messages(*doc);
    // A transcript that cannot be read counts as empty, so no checkpoint is posted for it.
    return messages && !messages->empty();
  };
  auto reading = util::run_blocking(has_messages);
  if (!co_await std::move(reading)) co_return;
  if (c->ended || !c->room) co_return;
  spdlog::info("chat2 room has rows but no checkpoint; posting bootstrap checkpoint chat={}",
               c->chat_id);
  start_checkpoint(c, "bootstrap");
}

asio::awaitable<void> ChatSyncRooms::durable_rejection_watch(std::shared_ptr<Chat> c,
                                                             std::weak_ptr<chat::ChatRoom> joined) {
  for (;;) {
    auto pausing = pause(c, joined, settings_.durable_rejection_every);
    if (!co_await std::move(pausing)) co_return;
    if (c->entry.expired()) co_return;
    if (!c->room->status().has_server_state) continue;
    auto store = settings_.store;
    auto load = [store, id = c->chat_id] {
      // A failed read counts as nothing to do for this round; the next one reads again.
      auto rows = store->load_outbox_for_checkpoint(id);
      return rows && !rows->empty();
    };
    auto loading = util::run_blocking(load);
    // This is also the retry path: rows left by a failed post or a failed removal show up again
    // after the next pause. A checkpoint already in flight makes the call a no-op.
    if (co_await std::move(loading)) start_checkpoint(c, "durable-rejection");
  }
}

asio::awaitable<void> ChatSyncRooms::leave_on_sign_out(std::shared_ptr<Chat> c,
                                                       std::weak_ptr<chat::ChatRoom> joined,
                                                       ChangeWait next_change) {
  using namespace asio::experimental::awaitable_operators;
  auto gone = [&] {
    auto room = joined.lock();
    return stopping_ || c->ended || !room || c->room != room;
  };
  for (;;) {
    if (gone()) co_return;
    // Also woken when the room leaves or changes hands, so the watch ends with its room.
    auto waiting = next_change() || c->handed.wait();
    const auto woke = co_await std::move(waiting);
    // Index 1 is the record's own notifier, not a sign-in change; the loop only checks whether the
    // room is still the same.
    if (woke.index() == 1) continue;
    // A false value from the change wait ends the watch; the room itself stays.
    if (!std::get<0>(woke)) co_return;
    if (gone()) co_return;
    auto asking = settings_.tokens();
    auto token = co_await std::move(asking);
    // A valid token or an error of another kind, such as a transient one, keeps the room.
    if (token || token.error().kind != sync::ChatClientError::Kind::Auth) continue;
    if (gone()) co_return;
    // The room goes with its handle: nothing joins it again until the chat is admitted anew.
    auto room = joined.lock();
    // Not null: gone() has just seen that c->room is this room, and nothing has suspended since.
    room->stop();
    c->room = nullptr;
    c->handed.notify_all();
    spdlog::info("chat2 credentials removed; leaving room chat={}", c->chat_id);
    co_return;
  }
}

std::shared_ptr<chat::ChatRoom> ChatSyncRooms::room(std::string_view chat_id) const {
  auto it = chats_.find(chat_id);
  // Null both for an unknown chat and for a known one without a room.
  return it == chats_.end() ? nullptr : it->second->room;
}

std::vector<std::string> ChatSyncRooms::chats() const {
  std::vector<std::string> ids;
  for (const auto& [id, c] : chats_) {
    // Includes a room that is still connecting, because the join publishes it before its start
    // completes.
    if (c->room) ids.push_back(id);
  }
  return ids;
}

void ChatSyncRooms::probe_rooms() {
  for (const auto& [id, c] : chats_) {
    if (c->room) c->room->request_probe();
  }
}

bool ChatSyncRooms::storage_failed(std::string_view chat_id) const {
  auto it = chats_.find(chat_id);
  // An unknown chat reports no failure.
  return it != chats_.end() && it->second->appender->storage_failed();
}

std::optional<dochost::ChatSyncView> ChatSyncRooms::view(std::string_view chat_id) const {
  auto it = chats_.find(chat_id);
  if (it == chats_.end()) return std::nullopt;
  const auto& c = *it->second;
  dochost::ChatSyncView v;
  // This comes from the admission record, while room_up below comes from the connection itself, so
  // the two can differ. Without a room, the room fields keep their defaults.
  v.room_active = c.adm.connected;
  v.waiting = c.adm.waiting;
  v.storage_failed = c.appender->storage_failed();
  if (c.room) {
    v.room = c.room->status();
    v.room_up = c.room->stats.connected.load();
    v.delivery_live = c.room->delivery_live();
    v.settled = c.room->settled();
  }
  return v;
}

std::size_t ChatSyncRooms::admitted() const {
  std::size_t n = 0;
  for (const auto& [id, c] : chats_) {
    // A chat that is both connected and in flight is counted once.
    if (c->adm.connected || loop_.in_flight.contains(id)) ++n;
  }
  return n;
}

asio::awaitable<void> ChatSyncRooms::stop() {
  // Set first, so opened(), start_checkpoint() and upload_tail() refuse new work while the stop is
  // waiting.
  stopping_ = true;
  for (auto& [id, c] : chats_) {
    // Ends the tasks from within: hand-overs and watches wake and return, which lets the first
    // wait finish without a cancel.
    c->ended = true;
    c->handed.notify_all();
    c->outbox.local_updates.unsubscribe();
    if (c->room) c->room->stop();
  }
  tasks_.close();
  const bool ended = co_await tasks_.wait_for(kStopWindow);
  if (!ended) {
    // Reached only when some task outlasted the first window; the second wait gives the cancelled
    // tasks time to unwind.
    tasks_.cancel();
    co_await tasks_.wait_for(kStopWindow);
  }
  // What the commits queued reaches the outbox (a hand-over ended by the stop left it queued).
  for (auto& [id, c] : chats_) {
    auto appender = c->appender;
    auto flush = [appender] { (void)appender->flush(); };
    co_await util::run_blocking(flush);
  }
  // Last, because the flushes above reach each appender through its record.
  chats_.clear();
}

}  // namespace rovedizi::chat_sync
