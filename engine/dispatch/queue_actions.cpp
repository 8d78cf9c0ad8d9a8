#include "engine/dispatch/queue_actions.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "chat_doc/queue.h"
#include "engine/chats/dochost/call_refusal.h"
#include "engine/chats/dochost/chat_edits.h"
#include "engine/chats/dochost/command_drain.h"
#include "engine/chats/dochost/edit_lease.h"
#include "engine/chats/dochost/host_error.h"
#include "engine/chats/dochost/queued_send.h"
#include "engine/chats/dochost/turn_handoff.h"
#include "engine/dispatch/chat_handlers.h"
#include "store/fault_points.h"
#include "util/uuid.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
namespace json = boost::json;
using chat_doc::QueueDeliveryGate;
using chat_doc::QueuedMessage;

namespace {

engine::EngineError blocked() {
  return dochost::refusal_error(
      dochost::CallRefusal::of(dochost::CallRefusal::Case::MessageBlocked));
}

json::value sent_reply(bool sent) {
  return json::object{{"sent", sent}};
}

// The host refusal of the prologue; nothing when this device hosts the chat.
std::optional<engine::EngineError> not_hosted(const dochost::DocHost& host,
                                              const std::string& chat_id) {
  if (host.hosts_chat(chat_id)) return std::nullopt;
  dochost::CallRefusal refusal =
      dochost::CallRefusal::of(dochost::CallRefusal::Case::NotHostedHere);
  refusal.device_id = host.device_id();
  refusal.chat_id = chat_id;
  return dochost::refusal_error(std::move(refusal));
}

// An action's hold on a chat's queue: the open document, its queue lock, and the queued
// message the action names as it is under that lock (nothing when it is not queued).
struct LockedQueue {
  dochost::OpenChatDocPtr entry;
  util::AsyncMutex::Guard lock;
  std::optional<QueuedMessage> message;
  std::size_t message_index = 0;
  // The named message as it stood when the lock was taken, for a take-back.
  dochost::QueuedBefore before() const { return dochost::QueuedBefore{message, message_index}; }
};

// The prologue of every action: the host refusal, the open document, the queue lock and the
// named message.
asio::awaitable<dochost::HostResult<LockedQueue>> lock_queue(dochost::DocHost& host,
                                                             std::string chat_id,
                                                             std::string message_id) {
  if (auto refused = not_hosted(host, chat_id)) co_return std::unexpected(*refused);
  auto opening = host.get_chat_doc(std::move(chat_id));
  auto entry = co_await std::move(opening);
  if (!entry) co_return std::unexpected(entry.error());
  LockedQueue held;
  held.entry = std::move(*entry);
  auto locking = held.entry->queue_lock.lock();
  held.lock = co_await std::move(locking);
  auto before = dochost::queued_before(*held.entry, message_id);
  held.message = std::move(before.message);
  held.message_index = before.index;
  co_return std::move(held);
}

// The hold of the edit actions: the queue locked on a message that is queued, and the host's
// clock read under the lock; else the reply that ends the action (the refusal, or "missing").
struct EditHold {
  LockedQueue locked;
  std::int64_t now;
};

asio::awaitable<std::expected<EditHold, Reply>> hold_for_edit(dochost::DocHost& host,
                                                              std::string chat_id,
                                                              std::string message_id) {
  auto locking = lock_queue(host, std::move(chat_id), std::move(message_id));
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(Reply(std::unexpected(std::move(locked.error()))));
  const std::int64_t now = host.now_ms();
  if (!locked->message) co_return std::unexpected(Reply(outcome("missing")));
  co_return EditHold{std::move(*locked), now};
}

const QueueDeliveryGate::Editing* lease_of(const QueuedMessage& m) {
  return m.delivery_gate ? std::get_if<QueueDeliveryGate::Editing>(&m.delivery_gate->value)
                         : nullptr;
}

// The lease id a finish must name: the lease's own, or the one a review gate came from.
std::optional<std::string> gate_lease_id(const QueuedMessage& m) {
  if (!m.delivery_gate) return std::nullopt;
  if (const auto* lease = lease_of(m)) return lease->lease_id;
  return std::get<QueueDeliveryGate::ReviewRequired>(m.delivery_gate->value).previous_lease_id;
}

std::string gate_base_hash(const QueuedMessage& m) {
  if (const auto* lease = lease_of(m)) return lease->base_text_hash;
  return std::get<QueueDeliveryGate::ReviewRequired>(m.delivery_gate->value).base_text_hash;
}

json::array string_list(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

// Whether the running chat takes a steer only once its turn ends: its live session's agent
// takes no steers at all, or takes them only at turn boundaries.
bool turn_defers_steering(dochost::DocHost& host, std::string_view chat_id) {
  dochost::SessionsPort* sessions = host.sessions_engine();
  if (!sessions || !dochost::is_chat_running(*sessions, chat_id)) return false;
  auto live = sessions->live_session(chat_id);
  return live && (!live->steerable || !live->takes_input_mid_turn);
}

// The hand-off of a message taken from the queue: stores the taken state, hands the turn over
// and, when that fails, puts the message back at the head and restores the pause. Holds the
// queue lock to its end.
asio::awaitable<Reply> hand_off_taken(dochost::DocHost& host, dochost::OpenChatDocPtr entry,
                                      util::AsyncMutex::Guard lock, dochost::TakenMessage taken,
                                      dochost::SendMode mode) {
  (void)lock;
  (void)co_await host.save_doc_snapshot(entry);
  store::kill_point("after-user-entry");
  auto sent = co_await dochost::send_turn(host, entry, taken.message, mode);
  if (sent) co_return sent_reply(true);
  dochost::return_after_hand_off(*entry, taken);
  co_return std::unexpected(std::move(sent.error()));
}

// Runs the hand-off as a task of the host and passes its reply on; the channel closes when the
// task ends, answered or not.
asio::awaitable<void> hand_off_task(dochost::DocHost& host, dochost::OpenChatDocPtr entry,
                                    util::AsyncMutex::Guard lock, dochost::TakenMessage taken,
                                    dochost::SendMode mode,
                                    util::WatchSender<std::optional<Reply>> out) {
  struct Closer {
    util::WatchSender<std::optional<Reply>>& out;
    ~Closer() { out.close(); }
  } closer{out};
  auto reply =
      co_await hand_off_taken(host, std::move(entry), std::move(lock), std::move(taken), mode);
  out.send(std::move(reply));
}

// Takes the ungated message out of the queue with its user entry and hands it over in `mode`.
// Once taken, the message is the host's: the hand-off finishes in a task of the host whatever
// becomes of this call (cancelled, its connection gone), so a message never stays in the
// transcript unsent while the queue moves on.
asio::awaitable<Reply> send_message_now(dochost::DocHost& host, LockedQueue locked,
                                        QueuedMessage message, dochost::SendMode mode) {
  dochost::OpenChatDocPtr entry = locked.entry;
  if (dochost::SessionsPort* sessions = host.sessions_engine()) {
    auto marking = sessions->mark_turn_start(entry->chat_id, message.id);
    co_await std::move(marking);
  }
  auto taken = dochost::take_for_hand_off(*entry, message, host.device_id());
  if (!taken) co_return doc_error(taken.error());
  if (!*taken) co_return sent_reply(false);
  auto result = util::make_watch<std::optional<Reply>>(host.executor(), std::nullopt);
  auto task = hand_off_task(host, entry, std::move(locked.lock), std::move(**taken), mode,
                            std::move(result.sender));
  if (host.tracker().spawn(std::move(task), "queued message hand-off") == 0) {
    co_return std::unexpected(
        dochost::refusal_error(dochost::CallRefusal::of(dochost::CallRefusal::Case::ShuttingDown)));
  }
  auto receiver = std::move(result.receiver);
  while (!receiver.borrow()) {
    if (!co_await receiver.changed()) break;
  }
  if (!receiver.borrow())
    co_return std::unexpected(
        dochost::refusal_error(dochost::CallRefusal::of(dochost::CallRefusal::Case::ShuttingDown)));
  co_return *receiver.borrow();
}

}  // namespace

asio::awaitable<Reply> handle_begin_queued_message_edit(
    dochost::DocHost& host, rpc_types::BeginQueuedMessageEditParams params) {
  auto holding = hold_for_edit(host, params.chatId, params.id);
  auto hold = co_await std::move(holding);
  if (!hold) co_return std::move(hold.error());
  auto& [locked, now] = *hold;
  if (const auto* held = lease_of(*locked.message); held && now < held->expires_at_ms) {
    co_return json::value(json::object{{"outcome", "locked"},
                                       {"ownerDeviceId", held->owner_device_id},
                                       {"expiresAtMs", held->expires_at_ms}});
  }
  const dochost::QueuedBefore before = locked.before();
  QueueDeliveryGate::Editing lease{
      util::new_uuid(),           params.editorDeviceId,
      params.editorInstanceId,    now,
      now + host.edit_lease_ms(), dochost::text_hash(locked.message->text)};
  auto written = dochost::gate_for_edit(*locked.entry, params.id, lease);
  if (!written) co_return doc_error(written.error());
  if (!*written) co_return outcome("missing");
  host.arm_edit_lease_expiry(locked.entry, params.id, lease.lease_id, lease.expires_at_ms);
  auto storing = dochost::store_queue_write(host, locked.entry, before, params.id);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return json::value(json::object{{"outcome", "acquired"},
                                     {"leaseId", lease.lease_id},
                                     {"text", locked.message->text},
                                     {"attachments", string_list(locked.message->attachments)},
                                     {"baseTextHash", lease.base_text_hash},
                                     {"expiresAtMs", lease.expires_at_ms}});
}

asio::awaitable<Reply> handle_renew_queued_message_edit(
    dochost::DocHost& host, rpc_types::RenewQueuedMessageEditParams params) {
  auto holding = hold_for_edit(host, params.chatId, params.id);
  auto hold = co_await std::move(holding);
  if (!hold) co_return std::move(hold.error());
  auto& [locked, now] = *hold;
  const auto* held = lease_of(*locked.message);
  if (!held || held->lease_id != params.leaseId) co_return outcome("lost");
  if (held->expires_at_ms <= now) {
    // Renewed too late: the lease is under review now.
    if (dochost::gate_for_review(*locked.entry, params.id, *held, now)) {
      co_await host.save_doc_snapshot(locked.entry);
    }
    co_return outcome("lost");
  }
  QueueDeliveryGate::Editing lease = *held;
  lease.expires_at_ms = now + host.edit_lease_ms();
  auto written = dochost::renew_edit_gate(*locked.entry, params.id, lease);
  if (!written) co_return doc_error(written.error());
  if (!*written) co_return outcome("missing");
  host.arm_edit_lease_expiry(locked.entry, params.id, lease.lease_id, lease.expires_at_ms);
  co_return json::value(json::object{{"outcome", "renewed"}, {"expiresAtMs", lease.expires_at_ms}});
}

asio::awaitable<Reply> handle_finish_queued_message_edit(
    dochost::DocHost& host, rpc_types::FinishQueuedMessageEditParams params) {
  using Action = rpc_types::QueuedMessageEditAction;
  if (auto refused = not_hosted(host, params.chatId)) co_return std::unexpected(*refused);
  if (params.action == Action::commit && (!params.text || !params.expectedTextHash)) {
    co_return std::unexpected(engine::EngineError::from(
        dochost::HostError{dochost::HostError::Case::CommitNeedsText, {}}));
  }
  if (params.action == Action::commit) {
    const std::vector<std::string> none;
    if (auto refused =
            oversized_message(*params.text, params.attachments ? *params.attachments : none))
      co_return std::unexpected(refused_params(*refused));
  }
  auto holding = hold_for_edit(host, params.chatId, params.id);
  auto hold = co_await std::move(holding);
  if (!hold) co_return std::move(hold.error());
  auto& [locked, now] = *hold;
  auto lease_id = gate_lease_id(*locked.message);
  if (!lease_id) co_return outcome("lost");
  if (*lease_id != params.leaseId) co_return outcome("lost");
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> attachments;
  std::string_view word;
  switch (params.action) {
    case Action::commit: {
      const std::string base = gate_base_hash(*locked.message);
      if (*params.expectedTextHash != base || dochost::text_hash(locked.message->text) != base) {
        co_return json::value(
            json::object{{"outcome", "conflict"}, {"currentText", locked.message->text}});
      }
      text = *params.text;
      attachments = static_cast<const std::optional<std::vector<std::string>>&>(params.attachments);
      word = "committed";
      break;
    }
    case Action::discard:
      text = std::string();
      word = "discarded";
      break;
    case Action::cancel:
      word = "cancelled";
      break;
    case Action::releaseUnchanged:
      word = "released";
      break;
  }
  const dochost::QueuedBefore before = locked.before();
  auto edited = dochost::finish_queued_edit(*locked.entry, params.id, std::move(text),
                                            std::move(attachments), now);
  if (!edited) co_return doc_error(edited.error());
  if (!*edited) co_return outcome("missing");
  host.disarm_edit_lease_expiry(params.chatId, params.id);
  auto storing = dochost::store_queue_write(host, locked.entry, before, params.id);
  auto stored = co_await std::move(storing);
  locked.lock.unlock();
  // The next send runs in a task of the host: this call may be cancelled once it has answered.
  dochost::kick_chat(host, locked.entry);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return outcome(word);
}

asio::awaitable<Reply> handle_remove_queued_message(dochost::DocHost& host,
                                                    rpc_types::QueuedMessageParams params) {
  auto locking = lock_queue(host, params.chatId, params.id);
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(locked.error());
  auto& entry = locked->entry;
  auto removed = dochost::delete_queued(*entry, params.id);
  if (!removed) co_return doc_error(removed.error());
  if (*removed) {
    host.disarm_edit_lease_expiry(params.chatId, params.id);
    auto storing = dochost::store_queue_write(host, entry, locked->before(), params.id);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  co_return json::value(json::object{{"removed", *removed}});
}

asio::awaitable<Reply> handle_send_queued_message_now(dochost::DocHost& host,
                                                      rpc_types::QueuedMessageParams params) {
  auto locking = lock_queue(host, params.chatId, params.id);
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(locked.error());
  auto& message = locked->message;
  if (!message) co_return sent_reply(false);
  if (message->delivery_gate) co_return std::unexpected(blocked());
  QueuedMessage chosen = std::move(*message);
  co_return co_await send_message_now(host, std::move(*locked), std::move(chosen),
                                      dochost::SendMode::SendNow);
}

asio::awaitable<Reply> handle_steer_queued_message_now(dochost::DocHost& host,
                                                       rpc_types::QueuedMessageParams params) {
  auto locking = lock_queue(host, params.chatId, params.id);
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(locked.error());
  auto& entry = locked->entry;
  auto& message = locked->message;
  if (!message) co_return sent_reply(false);
  if (!message->attachments.empty()) {
    co_return std::unexpected(dochost::refusal_error(
        dochost::CallRefusal::of(dochost::CallRefusal::Case::AttachmentsMidTurn)));
  }
  if (message->delivery_gate) co_return std::unexpected(blocked());
  if (!turn_defers_steering(host, params.chatId)) {
    QueuedMessage chosen = std::move(*message);
    co_return co_await send_message_now(host, std::move(*locked), std::move(chosen),
                                        dochost::SendMode::SteerNow);
  }
  auto promoted = dochost::promote_queued(*entry, params.id);
  if (!promoted) co_return doc_error(promoted.error());
  co_return sent_reply(*promoted);
}

asio::awaitable<void> resend_open_queues(dochost::DocHost& host) {
  for (auto& entry : host.collect_open_docs()) co_await dochost::send_queued_row(host, entry);
}

asio::awaitable<void> resend_queues_on_session_change(dochost::DocHost& host,
                                                      ChangeWait next_change) {
  for (;;) {
    auto waiting = next_change();
    const bool changed = co_await std::move(waiting);
    if (!changed) co_return;
    co_await resend_open_queues(host);
  }
}

json::value outcome(std::string_view word) {
  return json::object{{"outcome", word}};
}

}  // namespace rovedizi::dispatch
