#include "engine/chats/dochost/queued_send.h"

#include <algorithm>
#include <variant>

#include <spdlog/spdlog.h>

#include "chat_doc/queue_delivery.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/edit_lease.h"
#include "engine/chats/dochost/held_runs.h"
#include "engine/chats/dochost/pending_uploads.h"
#include "engine/chats/dochost/turn_handoff.h"
#include "store/fault_points.h"
#include "util/blocking.h"
#include "util/time.h"

namespace rovedizi::dochost {

using chat_doc::QueueDeliveryGate;

void publish_queue(OpenChatDoc& entry) {
  QueueList current = chat_doc::schema::read_queue(*entry.doc);
  if (current == entry.queue.borrow()) return;
  entry.queue.send(std::move(current));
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

boost::asio::awaitable<void> send_queued_row(DocHost& host, OpenChatDocPtr entry) {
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
      if (is_chat_running(*sessions, entry->chat_id)) co_return;
      auto cache = host.uploads();
      auto check = [cache, head] { return queued_message_pending_uploads(cache.get(), head); };
      if (!(co_await util::run_blocking(check)).empty()) {
        spdlog::info("queued row held: attachment bytes in transit chat={} row={}", entry->chat_id,
                     head.id);
        schedule_attachment_wait(host, entry);
        co_return;
      }
      {
        auto marking = sessions->mark_turn_start(entry->chat_id, head.id);
        co_await std::move(marking);
      }
      // The head as it is now: an edit acknowledged while this pass waited is what runs.
      QueueList now = chat_doc::schema::read_queue(doc);
      if (now.empty() || now.front().id != head.id || now.front().delivery_gate) continue;
      head = std::move(now.front());
      restore_held_run(*entry, head.id);
      auto taken = chat_doc::schema::take_for_delivery(
          doc, head.id, make_user_entry(head.id, head.text, util::now_unix_ms(), host.device_id()));
      if (!taken || !*taken) co_return;
      const bool entry_written = (*taken)->entry_written;
      {
        std::lock_guard held(entry->send_mutex);
        std::erase(entry->held_send_ids, head.id);
      }
      publish_queue(*entry);
      // The message now sits in the transcript instead of the queue; store that before the
      // turn starts, so a crash can neither lose it nor run it a second time.
      co_await host.save_doc_snapshot(entry);
      store::kill_point("after-user-entry");
      auto sent = co_await send_turn(host, entry, head, SendMode::Queued);
      if (sent) continue;
      spdlog::warn("queued send failed chat={} error={}", entry->chat_id,
                   engine::to_string(sent.error()));
      // A chat that became busy meanwhile (another start holds it) takes the message at that
      // turn's end; any other failure holds the queue for an explicit send.
      if (!is_chat_running(*sessions, entry->chat_id))
        entry->queued_send_pending.store(true, std::memory_order_release);
      (void)chat_doc::schema::return_to_queue(doc, head, entry_written);
      publish_queue(*entry);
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

}  // namespace rovedizi::dochost
