/*
 * Keeps each open synced chat joined to its room and feeds local commits to it. opened() builds a
 * record per chat and starts two tasks that share it: join() sets or clears the record's room, and
 * hand_over() replays the durable outbox into each new room and then passes on later batches.
 * Commit callbacks only post to the executor, and a notifier on the record wakes hand_over(). The
 * record's ended flag, set on reopening or by stop(), tells both tasks to finish.
 */
#include "engine/dochost/chat2/rooms.h"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "engine/dochost/chat2/sink.h"
#include "sync/chat/connector.h"
#include "util/blocking.h"
#include "util/notifier.h"

namespace rovedizi::dochost::chat2 {

namespace asio = boost::asio;
namespace chat = sync::chat;

// stop() can use this window twice, so it may wait for tasks for about 10 seconds in total.
constexpr auto kStopWindow = std::chrono::seconds(5);

// One chat's pieces. The subscription and the writer live as long as this record.
struct Chat2Rooms::Chat {
  explicit Chat(asio::any_io_executor ex) : handed(ex) {}
  std::string chat_id;
  // Weak, so that the record itself does not keep the document open.
  std::weak_ptr<OpenChatDoc> entry;
  ChatOutbox outbox;
  std::shared_ptr<OutboxAppender> appender;
  std::shared_ptr<Chat2Sink> sink;
  std::shared_ptr<chat::ChatRoom> room;
  // Batches made by commits, in commit order, for the hand-over task.
  std::deque<Batch> batches;
  // Signalled when batches arrive, when the room is set or cleared, and when the chat ends; the
  // waiter checks all three conditions again.
  util::Notifier handed;
  // Never reset: a reopened chat gets a new record instead.
  bool ended = false;
  util::TaskTracker::TaskId join_task = 0;
  util::TaskTracker::TaskId hand_over_task = 0;
  util::TaskTracker::TaskId room_task = 0;
};

Chat2Rooms::Chat2Rooms(asio::any_io_executor executor, Chat2Settings settings)
    : executor_(executor), settings_(std::move(settings)), tasks_(executor) {}

Chat2Rooms::~Chat2Rooms() = default;

void Chat2Rooms::opened(const OpenChatDocPtr& entry) {
  if (stopping_ || !entry->sync_state) return;
  // Reopening replaces the record. The old one is ended and unsubscribed first, so its commits are
  // not handed on twice.
  if (auto it = chats_.find(entry->chat_id); it != chats_.end()) {
    auto old = it->second;
    old->ended = true;
    old->handed.notify_all();
    old->outbox.local_updates.unsubscribe();
    if (old->room) old->room->stop();
    // The join task may be asleep in its retry timer, where the notifier cannot reach it.
    if (old->join_task) tasks_.cancel_task(old->join_task);
    chats_.erase(it);
  }
  auto c = std::make_shared<Chat>(executor_);
  c->chat_id = entry->chat_id;
  c->entry = entry;
  // The callback goes into the outbox that this record owns, so a strong pointer could form a
  // cycle that keeps the record alive.
  std::weak_ptr<Chat> weak = c;
  auto executor = executor_;
  // Called in the writer's order (under its lock), so the posts reach the engine thread in
  // commit order.
  auto hand_on = [weak, executor](std::vector<Batch> made) {
    asio::post(executor, [weak, made = std::move(made)]() mutable {
      auto c = weak.lock();
      // A post can still be in the executor's queue when the chat is reopened or stopped.
      if (!c || c->ended) return;
      for (auto& b : made) c->batches.push_back(std::move(b));
      c->handed.notify_all();
    });
  };
  c->outbox = install_outbox(entry->doc, *entry->sync_state, settings_.store, entry->chat_id,
                             std::move(hand_on));
  c->appender = c->outbox.appender;
  c->sink = std::make_shared<Chat2Sink>(entry, settings_.store, c->appender);
  chats_[c->chat_id] = c;
  c->hand_over_task = tasks_.spawn(hand_over(c), "chat2 outbox hand-over " + c->chat_id);
  c->join_task = tasks_.spawn(join(c), "chat2 join " + c->chat_id);
}

asio::awaitable<void> Chat2Rooms::hand_over(std::shared_ptr<Chat> c) {
  // The room whose queue has already been filled from the outbox. A differing c->room means there
  // is a new room to replay into, or that the last one was given up.
  std::shared_ptr<chat::ChatRoom> replayed;
  for (;;) {
    while (c->batches.empty() && c->room == replayed && !c->ended) co_await c->handed.wait();
    if (c->ended) co_return;
    auto appender = c->appender;
    auto flush = [appender] { (void)appender->flush(); };
    if (c->room != replayed) {
      // A new room's pending queue starts from the durable outbox, in outbox order; batches
      // handed over later are queued after it (a repeat of a replayed one changes nothing).
      replayed = c->room;
      // The join failed and cleared the room, so there is nothing to replay until the next one is
      // set.
      if (!replayed) continue;
      // Batches still queued in memory must reach the store first, or the read below would miss
      // them.
      co_await util::run_blocking(flush);
      auto reading = c->sink->pending_batches();
      auto pending = co_await std::move(reading);
      if (!pending) {
        spdlog::warn("chat2: outbox read failed chat={} error={}", c->chat_id, pending.error());
        continue;
      }
      for (auto& [id, bytes] : *pending) {
        auto queuing = replayed->queue_update(id, bytes);
        co_await std::move(queuing);
      }
      continue;
    }
    // Taken off the queue before any suspension, because posts can add to the deque while this
    // task waits.
    Batch b = std::move(c->batches.front());
    c->batches.pop_front();
    if (c->room) {
      // The room's own insert goes through the chat's ordered writer, after the commit's.
      auto queuing = c->room->queue_update(std::move(b.batch_id), std::move(b.bytes));
      co_await std::move(queuing);
    } else {
      // Without a room it is enough to make the batch durable: the next room receives it through
      // the replay.
      co_await util::run_blocking(flush);
    }
  }
}

asio::awaitable<void> Chat2Rooms::join(std::shared_ptr<Chat> c) {
  auto entry = c->entry.lock();
  if (!entry) co_return;
  auto sink = c->sink;
  RoomAddress address;
  address.edge_base = settings_.edge_base;
  address.chat_id = c->chat_id;
  address.device_id = settings_.device_id;
  if (settings_.host_device) address.host_device = settings_.host_device(c->chat_id);
  address.tokens = settings_.tokens;
  const std::uint64_t cursor = entry->sync_state->cursor();
  // Joining can go on for a long time, so the document is released as soon as the cursor has been
  // read.
  entry.reset();

  chat::Chat2UrlProvider urls =
      [address]() -> asio::awaitable<std::expected<std::string, sync::ChatClientError>> {
    auto asking = address.tokens();
    auto token = co_await std::move(asking);
    if (!token) co_return std::unexpected(token.error());
    co_return room_ws_url(address.edge_base, address.chat_id, *token, address.device_id,
                          address.host_device);
  };
  // Created outside the loop so that all attempts share one flag.
  auto cursor_repaired = std::make_shared<std::atomic<bool>>(false);
  auto backoff = std::chrono::milliseconds(250);
  for (;;) {
    if (c->ended) co_return;
    chat::ChatRoomInputs in;
    in.chat_id = c->chat_id;
    in.device_id = settings_.device_id;
    in.cursor = cursor;
    in.sink = sink;
    in.checkpoint_source = [address] { return download_checkpoint(address); };
    in.http_transport =
        chat::Chat2Transport{[address](std::uint64_t after) { return pull_rows(address, after); },
                             [address](std::string id, std::string bytes) {
                               return push_rows(address, std::move(id), std::move(bytes));
                             }};
    in.connector = chat::chat_connector(urls, &tasks_);
    in.cursor_repaired = cursor_repaired;
    in.timings = settings_.timings;
    auto room = std::make_shared<chat::ChatRoom>(executor_, std::move(in));
    // Set before the start is awaited, so hand_over() can begin the replay while the room is still
    // connecting.
    c->room = room;
    c->handed.notify_all();
    auto starting = chat::start_room(room, &tasks_);
    auto started = co_await std::move(starting);
    if (started) {
      spdlog::info("chat2 client admitted (catch-up pending) chat={}", c->chat_id);
      c->room_task = *started;
      co_return;
    }
    // Stops hand_over() from queuing into the failed room and makes room() return null until the
    // next attempt.
    c->room = nullptr;
    c->handed.notify_all();
    spdlog::warn("chat2 join failed; retrying chat={} error={} backoff_ms={}", c->chat_id,
                 started.error().display(), backoff.count());
    asio::steady_timer timer(executor_, backoff);
    co_await timer.async_wait(asio::use_awaitable);
    // The waits run 250, 500, 1000 ms and so on, reaching the 16 second ceiling at the seventh
    // failure.
    backoff = std::min(backoff * 2, std::chrono::milliseconds(16'000));
  }
}

std::shared_ptr<chat::ChatRoom> Chat2Rooms::room(std::string_view chat_id) const {
  auto it = chats_.find(chat_id);
  // Null means either an unknown chat or one that is between join attempts.
  return it == chats_.end() ? nullptr : it->second->room;
}

std::vector<std::string> Chat2Rooms::chats() const {
  std::vector<std::string> ids;
  for (const auto& [id, c] : chats_) {
    // A room counts as soon as it is set, even while its start is still pending.
    if (c->room) ids.push_back(id);
  }
  return ids;
}

bool Chat2Rooms::storage_failed(std::string_view chat_id) const {
  auto it = chats_.find(chat_id);
  return it != chats_.end() && it->second->appender->storage_failed();
}

asio::awaitable<void> Chat2Rooms::stop() {
  // Set before the first suspension, so opened() cannot add a chat while this coroutine waits.
  stopping_ = true;
  for (auto& [id, c] : chats_) {
    c->ended = true;
    c->handed.notify_all();
    c->outbox.local_updates.unsubscribe();
    if (c->room) c->room->stop();
  }
  tasks_.close();
  const bool ended = co_await tasks_.wait_for(kStopWindow);
  if (!ended) {
    // A join task can sleep for up to 16 seconds between attempts, longer than the first window,
    // so the tasks that remain are cancelled.
    tasks_.cancel();
    co_await tasks_.wait_for(kStopWindow);
  }
  // The records go last, after the tasks have had both windows to finish with them.
  chats_.clear();
}

}  // namespace rovedizi::dochost::chat2
