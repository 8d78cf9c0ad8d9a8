#include "engine/chats/dochost/queued_send.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <expected>
#include <string>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_doc/queue_delivery.h"
#include "chat_doc/session_command.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/edit_lease.h"
#include "engine/chats/dochost/held_runs.h"
#include "engine/chats/dochost/pending_uploads.h"
#include "engine/chats/dochost/turn_handoff.h"
#include "store/fault_points.h"
#include "util/async_mutex.h"
#include "util/blocking.h"
#include "util/time.h"
#include "util/watch.h"

namespace rovedizi::dochost {

namespace asio = boost::asio;
using chat_doc::QueueDeliveryGate;

void publish_queue(OpenChatDoc& entry) {
  QueueList current = chat_doc::schema::read_queue(*entry.doc);
  if (current == entry.queue.borrow()) return;
  entry.queue.send(std::move(current));
}

void drop_unstored(OpenChatDoc& entry, std::string_view id) {
  {
    std::lock_guard lock(entry.doc->write_lock());
    (void)chat_doc::schema::delete_queued_message(*entry.doc, id);
  }
  publish_queue(entry);
}

QueuedBefore queued_before(OpenChatDoc& entry, std::string_view id) {
  QueueList queue = chat_doc::schema::read_queue(*entry.doc);
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (queue[i].id == id) return QueuedBefore{std::move(queue[i]), i};
  }
  return {};
}

void take_back_queue_write(DocHost& host, const OpenChatDocPtr& entry, const QueuedBefore& before,
                           std::string_view id) {
  chat_doc::ChatDoc& doc = *entry->doc;
  {
    std::lock_guard lock(doc.write_lock());
    if (auto deleted = chat_doc::schema::delete_queued_message(doc, id); !deleted) {
      spdlog::warn("queue write not taken back chat={} id={} error={}", entry->chat_id, id,
                   deleted.error().message());
    }
  }
  host.disarm_edit_lease_expiry(entry->chat_id, std::string(id));
  if (before.message) {
    if (auto put = chat_doc::schema::insert_queued_message(doc, before.index, *before.message);
        !put) {
      spdlog::warn("queue write not taken back chat={} id={} error={}", entry->chat_id, id,
                   put.error().message());
    }
    const auto& gate = before.message->delivery_gate;
    if (const auto* lease = gate ? std::get_if<QueueDeliveryGate::Editing>(&gate->value) : nullptr)
      host.arm_edit_lease_expiry(entry, before.message->id, lease->lease_id, lease->expires_at_ms);
  }
  publish_queue(*entry);
}

asio::awaitable<HostResult<void>> store_queue_write(DocHost& host, OpenChatDocPtr entry,
                                                    QueuedBefore before, std::string id) {
  publish_queue(*entry);
  auto stored = co_await host.store_doc_snapshot(entry);
  if (!stored) take_back_queue_write(host, entry, before, id);
  co_return stored;
}

namespace {

// A queued message taken off the queue into the transcript, its turn not yet handed over.
struct TakenHead {
  chat_doc::QueuedMessage message;
  bool entry_written = false;  // its user entry was written by the take (not there before)
};

// Why no head was taken: nothing to do now, or the head changed while the turn's start was
// marked and the queue is to be read again.
enum class NotTaken { Stop, Again };

// Takes the ungated `head` off the queue into the transcript as its turn's start: the start
// marked, its held run restored, its user entry written in the same commit, the queue
// republished. Nothing is saved. Stops while the chat runs or the head's attachments are still
// in transit (then, with `wait_for_uploads`, the attachment wait takes the chat).
asio::awaitable<std::expected<TakenHead, NotTaken>> take_head(DocHost& host, OpenChatDocPtr entry,
                                                              SessionsPort& sessions,
                                                              chat_doc::QueuedMessage head,
                                                              bool wait_for_uploads) {
  chat_doc::ChatDoc& doc = *entry->doc;
  if (is_chat_running(sessions, entry->chat_id)) co_return std::unexpected(NotTaken::Stop);
  auto cache = host.uploads();
  auto check = [cache, head] { return queued_message_pending_uploads(cache.get(), head); };
  if (!(co_await util::run_blocking(check)).empty()) {
    if (!wait_for_uploads) co_return std::unexpected(NotTaken::Stop);
    spdlog::info("queued row held: attachment bytes in transit chat={} row={}", entry->chat_id,
                 head.id);
    schedule_attachment_wait(host, entry);
    co_return std::unexpected(NotTaken::Stop);
  }
  {
    auto marking = sessions.mark_turn_start(entry->chat_id, head.id);
    co_await std::move(marking);
  }
  // The head as it is now: an edit acknowledged while this waited is what runs.
  QueueList now = chat_doc::schema::read_queue(doc);
  if (now.empty() || now.front().id != head.id || now.front().delivery_gate)
    co_return std::unexpected(NotTaken::Again);
  head = std::move(now.front());
  restore_held_run(*entry, head.id);
  auto taken = chat_doc::schema::take_for_delivery(
      doc, head.id, make_user_entry(head.id, head.text, util::now_unix_ms(), host.device_id()));
  if (!taken || !*taken) co_return std::unexpected(NotTaken::Stop);
  {
    std::lock_guard held(entry->send_mutex);
    std::erase(entry->held_send_ids, head.id);
  }
  publish_queue(*entry);
  co_return TakenHead{std::move(head), (*taken)->entry_written};
}

// A hand-off that failed: the message back at the head (its entry taken out again) and, unless
// another start made the chat busy meanwhile (that turn's end takes the message), the queue
// paused for an explicit send.
void put_back_unsent(SessionsPort* sessions, OpenChatDoc& entry, const TakenHead& taken) {
  if (!sessions || !is_chat_running(*sessions, entry.chat_id))
    entry.queued_send_pending.store(true, std::memory_order_release);
  (void)chat_doc::schema::return_to_queue(*entry.doc, taken.message, taken.entry_written);
  publish_queue(entry);
}

// The run held with the queued message `id`, kept for a second hand-off (the first takes it).
std::optional<RunConfig> held_run_of(OpenChatDoc& entry, const std::string& id) {
  std::lock_guard lock(entry.send_mutex);
  auto it = entry.held_run_configs.find(id);
  if (it == entry.held_run_configs.end()) return std::nullopt;
  return it->second;
}

void hold_run_again(OpenChatDoc& entry, const std::string& id,
                    const std::optional<RunConfig>& held) {
  if (!held) return;
  std::lock_guard lock(entry.send_mutex);
  entry.held_run_configs.insert_or_assign(id, *held);
}

// Hands a taken message over as its turn; a hand-off that fails, or throws, puts it back
// (put_back_unsent): a message out of the queue is never left in the transcript unsent. A
// hand-off refused while another start of the chat's turn is under way is no failure of the
// message: once that start has settled, a turn it dispatched takes the message at its end (and
// a Stop given meanwhile keeps the queue paused), and otherwise the hand-off is made again.
// Whether it was handed over.
asio::awaitable<bool> hand_over(DocHost& host, OpenChatDocPtr entry, SessionsPort& sessions,
                                TakenHead taken) {
  const std::optional<RunConfig> held = held_run_of(*entry, taken.message.id);
  std::string failure;
  for (;;) {
    try {
      auto sent = co_await send_turn(host, entry, taken.message, SendMode::Queued);
      if (sent) co_return true;
      failure = engine::to_string(sent.error());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!sessions.turn_starting(entry->chat_id)) break;
    auto settling = other_start_settled(sessions, entry->chat_id);
    const bool settled = co_await std::move(settling);
    if (!settled) break;
    hold_run_again(*entry, taken.message.id, held);
    if (is_chat_running(sessions, entry->chat_id) ||
        entry->queued_send_pending.load(std::memory_order_acquire)) {
      (void)chat_doc::schema::return_to_queue(*entry->doc, taken.message, taken.entry_written);
      publish_queue(*entry);
      co_return false;
    }
    spdlog::info("queued send handed over again after another start settled chat={}",
                 entry->chat_id);
  }
  spdlog::warn("queued send failed chat={} error={}", entry->chat_id, failure);
  put_back_unsent(&sessions, *entry, taken);
  co_return false;
}

// Whether a Stop stored in the chat's commands has not been carried out yet: a message queued
// behind it waits until it has acted, so that the Stop never stops it.
bool stop_pending(chat_doc::ChatDoc& doc) {
  auto commands = chat_doc::schema::read_commands(doc);
  if (!commands) return false;
  return std::ranges::any_of(*commands, [](const chat_doc::SessionCommandEntry& c) {
    return c.status == chat_doc::SessionCommandStatus::Pending &&
           std::holds_alternative<chat_doc::SessionCommandPayload::Interrupt>(c.payload.value);
  });
}

// A message taken at once, with the queue lock held until its turn is handed over.
struct TakenAtOnce {
  util::AsyncMutex::Guard lock;
  TakenHead head;
};

// When `id` heads the queue of an idle chat that nothing pauses, holds or has a command waiting
// for (a Stop stored just before it goes first), and its attachments have landed, takes it into
// the transcript as send_queued_row does, saving nothing. Nothing when the queue lock is busy or
// anything stands in the way: the message then waits in the queue for send_queued_row.
asio::awaitable<std::optional<TakenAtOnce>> take_queued_at_once(DocHost& host, OpenChatDocPtr entry,
                                                                std::string id) {
  auto pass = host.enter_pass();
  if (!pass) co_return std::nullopt;
  SessionsPort* sessions = host.sessions_engine();
  if (!sessions || !host.hosts_chat(entry->chat_id)) co_return std::nullopt;
  // A sender or a queue edit at work goes first; the message then waits its turn in the queue.
  std::optional<util::AsyncMutex::Guard> lock = entry->queue_lock.try_lock();
  if (!lock) co_return std::nullopt;
  if (entry->queued_send_pending.load(std::memory_order_acquire)) co_return std::nullopt;
  if (sessions->limit_resume_holds(entry->chat_id)) co_return std::nullopt;
  if (chat_doc::schema::has_pending_command(*entry->doc)) co_return std::nullopt;
  QueueList queue = chat_doc::schema::read_queue(*entry->doc);
  if (queue.empty() || queue.front().id != id || queue.front().delivery_gate)
    co_return std::nullopt;
  // Attachment bytes still in transit: the message waits for them in the queue, where the
  // sender finds it once it is stored.
  auto taking = take_head(host, entry, *sessions, std::move(queue.front()), false);
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::nullopt;
  co_return TakenAtOnce{std::move(*lock), std::move(*taken)};
}

// Puts a message taken at once back into the queue and its user entry out of the transcript.
void untake_queued(OpenChatDoc& entry, const TakenAtOnce& taken) {
  (void)chat_doc::schema::return_to_queue(*entry.doc, taken.head.message, taken.head.entry_written);
  publish_queue(entry);
}

// Takes the message at once when it can, stores the document for it, then hands its turn over;
// the queue lock goes with it to the end. What became of the store goes to `out` once known.
asio::awaitable<void> at_once_task(DocHost& host, OpenChatDocPtr entry, std::string id,
                                   util::WatchSender<std::optional<AtOnce>> out) {
  struct Closer {
    util::WatchSender<std::optional<AtOnce>>& out;
    ~Closer() { out.close(); }
  } closer{out};
  auto taking = take_queued_at_once(host, entry, std::move(id));
  std::optional<TakenAtOnce> taken = co_await std::move(taking);
  if (!taken) {
    out.send(AtOnce{});
    co_return;
  }
  // Out of the queue from here: a task ended before its store settles puts it back.
  struct PutBack {
    OpenChatDoc& entry;
    const TakenAtOnce& taken;
    bool armed = true;
    ~PutBack() {
      if (armed) untake_queued(entry, taken);
    }
  } put_back{*entry, *taken};
  auto storing = host.store_doc_snapshot(entry);
  auto stored = co_await std::move(storing);
  put_back.armed = false;
  if (!stored) {
    // Not acknowledged, so never run: out of the transcript and the queue again.
    (void)chat_doc::schema::return_to_queue(*entry->doc, taken->head.message,
                                            taken->head.entry_written);
    drop_unstored(*entry, taken->head.message.id);
    out.send(AtOnce{true, std::move(stored)});
    co_return;
  }
  store::kill_point("after-user-entry");
  out.send(AtOnce{true, {}});
  auto pass = host.enter_pass();
  SessionsPort* sessions = pass ? host.sessions_engine() : nullptr;
  if (!sessions) {
    // The host closes: the message waits in the queue, stored by the closing flush.
    put_back_unsent(nullptr, *entry, taken->head);
    co_return;
  }
  auto handing = hand_over(host, entry, *sessions, taken->head);
  co_await std::move(handing);
}

}  // namespace

asio::awaitable<void> send_queued_row(DocHost& host, OpenChatDocPtr entry) {
  auto pass = host.enter_pass();
  if (!pass) co_return;
  SessionsPort* sessions = host.sessions_engine();
  if (!sessions || !host.hosts_chat(entry->chat_id)) co_return;
  util::AsyncMutex::Guard lock = co_await entry->queue_lock.lock();
  if (entry->queued_send_pending.load(std::memory_order_acquire)) co_return;
  if (sessions->limit_resume_holds(entry->chat_id)) co_return;
  chat_doc::ChatDoc& doc = *entry->doc;
  for (;;) {
    QueueList queue = chat_doc::schema::read_queue(doc);
    if (queue.empty()) co_return;
    chat_doc::QueuedMessage head = queue.front();
    // Its QueueMessage call has not stored it yet; the call offers the queue again once it has.
    if (entry->unstored_ids.contains(head.id)) co_return;
    if (!head.delivery_gate) {
      // The Stop's outcome wakes the drain, whose pass offers the queue again.
      if (stop_pending(doc)) co_return;
      auto taking = take_head(host, entry, *sessions, std::move(head), true);
      auto taken = co_await std::move(taking);
      if (!taken && taken.error() == NotTaken::Again) continue;
      if (!taken) co_return;
      // The message now sits in the transcript instead of the queue; store that before the
      // turn starts, so a crash can neither lose it nor run it a second time.
      co_await host.save_doc_snapshot(entry);
      store::kill_point("after-user-entry");
      auto handing = hand_over(host, entry, *sessions, std::move(*taken));
      if (co_await std::move(handing)) continue;
      co_return;
    }
    if (const auto* editing = std::get_if<QueueDeliveryGate::Editing>(&head.delivery_gate->value)) {
      const std::int64_t now = host.now_ms();
      // An unexpired lease is watched by its expiry task; the head waits for it.
      if (now < editing->expires_at_ms) {
        host.arm_edit_lease_expiry(entry, head.id, editing->lease_id, editing->expires_at_ms);
        co_return;
      }
      (void)chat_doc::schema::set_delivery_gate(doc, head.id, review_gate(*editing, now));
      publish_queue(*entry);
      co_await host.save_doc_snapshot(entry);
    }
    co_return;
  }
}

asio::awaitable<AtOnce> queue_at_once(DocHost& host, OpenChatDocPtr entry, std::string id) {
  auto result = util::make_watch<std::optional<AtOnce>>(host.executor(), std::nullopt);
  const std::string name = "queued message hand-off " + entry->chat_id;
  auto task = at_once_task(host, std::move(entry), std::move(id), std::move(result.sender));
  if (host.tracker().spawn(std::move(task), name) == 0) co_return AtOnce{};
  auto receiver = std::move(result.receiver);
  while (!receiver.borrow()) {
    if (!co_await receiver.changed()) break;
  }
  // A task ended before it knew (the engine stopping) has put the message back in the queue.
  if (!receiver.borrow()) co_return AtOnce{};
  co_return *receiver.borrow();
}

}  // namespace rovedizi::dochost
