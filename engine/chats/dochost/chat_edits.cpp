/*
 * Changes a chat's message queue, commands and transcript in its shared document on behalf of the
 * host. Newly queued messages and issued commands are marked unstored, written, saved and only
 * then released to the drain, so a good reply stands for something stored; a failed save is
 * answered with its error. The smaller edits change the document under its write lock or through
 * the schema, and some publish the queue themselves while others do not. Promotion and hand-off
 * also keep the entry's in-memory lists and pause flag in step with the queue.
 */
#include "engine/chats/dochost/chat_edits.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "chat_doc/crdt_access.h"
#include "chat_doc/meta.h"
#include "chat_doc/queue_delivery.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/command_drain.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/edit_lease.h"
#include "engine/chats/dochost/held_runs.h"
#include "engine/chats/dochost/queued_send.h"
#include "store/fault_points.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::dochost {

namespace asio = boost::asio;
namespace ca = chat_doc::crdt_access;
using chat_doc::QueueDeliveryGate;
using chat_doc::QueuedMessage;

namespace {

// A queued message or command written and not yet stored. Released once stored: the drain is
// offered the chat again. A call cancelled before that leaves the mark behind for nobody, so
// the destructor clears it too.
class UnstoredMark {
 public:
  UnstoredMark(OpenChatDoc& entry, std::string id) : entry_(&entry), id_(std::move(id)) {
    // The hooks fire on the edges only: the first mark in an empty set calls unstored_marked, the
    // last one gone calls unstored_cleared. The test for empty has to come before the insert.
    if (entry_->unstored_ids.empty() && entry_->unstored_marked) entry_->unstored_marked();
    entry_->unstored_ids.insert(id_);
  }
  UnstoredMark(const UnstoredMark&) = delete;
  UnstoredMark& operator=(const UnstoredMark&) = delete;
  // After release() entry_ is null, so the mark is not erased twice and unstored_cleared is not
  // called again.
  ~UnstoredMark() {
    if (entry_) erase();
  }
  void release(DocHost& host, const OpenChatDocPtr& entry) {
    erase();
    entry_ = nullptr;
    kick_chat(host, entry);
  }

 private:
  void erase() {
    entry_->unstored_ids.erase(id_);
    if (entry_->unstored_ids.empty() && entry_->unstored_cleared) entry_->unstored_cleared();
  }

  // Not an owner. The coroutine's own entry parameter keeps the document alive for as long as the
  // mark, which is a local and goes first.
  OpenChatDoc* entry_;
  std::string id_;
};

// Takes a command that could not be stored back out of the list.
void take_back_command(OpenChatDoc& entry, std::string_view command_id) {
  chat_doc::ChatDoc& doc = *entry.doc;
  std::lock_guard lock(doc.write_lock());
  auto commands = doc.commands();
  // Counting down with i-- > 0 also covers an empty list. The index stays valid because the
  // function returns right after the one removal.
  for (std::size_t i = commands.size(); i-- > 0;) {
    auto map = commands.get_container<crdt::MapHandle>(i);
    if (!map || ca::string_at(*map, "id") != command_id) continue;
    if (commands.remove(i)) chat_doc::schema::commit(doc);
    return;
  }
}

// Where a promoted message goes: behind the earlier promotions still at the head.
std::size_t promotion_place(OpenChatDoc& entry, const std::string& id) {
  const QueueList queue = chat_doc::schema::read_queue(*entry.doc);
  std::lock_guard lock(entry.send_mutex);
  auto& promoted = entry.promoted_ids;
  // Ids no longer in the queue are dropped first. promote_queued has already removed the message,
  // so a second promotion of it loses its old entry here and is not listed twice.
  std::erase_if(promoted, [&](const std::string& p) {
    return std::none_of(queue.begin(), queue.end(),
                        [&](const QueuedMessage& m) { return m.id == p; });
  });
  // With the queue p1, p2, m4 and p1, p2 already promoted, the new message gets position 2, just
  // before m4. The count stops at the first message that was not promoted.
  std::size_t position = 0;
  while (position < queue.size() &&
         std::find(promoted.begin(), promoted.end(), queue[position].id) != promoted.end()) {
    ++position;
  }
  promoted.push_back(id);
  return position;
}

}  // namespace

asio::awaitable<HostResult<void>> queue_acknowledged(DocHost& host, OpenChatDocPtr entry,
                                                     const QueuedMessage& message) {
  // Nothing delivers the message before it is stored: a refused message must never run.
  UnstoredMark mark(*entry, message.id);
  if (auto queued = chat_doc::schema::queue_message(*entry->doc, message); !queued) {
    co_return std::unexpected(engine::EngineError::doc(std::move(queued.error())));
  }
  publish_queue(*entry);
  // An idle chat takes the message straight into its transcript, so that one save stores both
  // the message and its move out of the queue.
  auto offering = queue_at_once(host, entry, message.id);
  const AtOnce at_once = co_await std::move(offering);
  // The reply acknowledges the message: it must survive a crash from here on.
  HostResult<void> stored = at_once.stored;
  if (!at_once.taken) {
    auto storing = host.store_doc_snapshot(entry);
    stored = co_await std::move(storing);
  }
  if (!stored) {
    spdlog::warn("queued message refused: not stored chat={} id={} error={}", entry->chat_id,
                 message.id, engine::to_string(stored.error()));
    // The mark is still held while the message is dropped, so the drain cannot pick it up in
    // between; on return the destructor clears it without a kick. A taken message has already left
    // the queue, so there is nothing to drop.
    if (!at_once.taken) drop_unstored(*entry, message.id);
    co_return std::unexpected(std::move(stored.error()));
  }
  if (!at_once.taken) store::kill_point("after-ack");
  mark.release(host, entry);
  co_return HostResult<void>{};
}

asio::awaitable<HostResult<void>> issue_acknowledged(DocHost& host, OpenChatDocPtr entry,
                                                     const chat_doc::SessionCommandEntry& command) {
  UnstoredMark mark(*entry, command.id);
  if (auto written = issue_command(*entry, command); !written) {
    co_return std::unexpected(engine::EngineError::doc(std::move(written.error())));
  }
  // A command is acknowledged like a message: stored before the reply.
  if (auto stored = co_await host.store_doc_snapshot(entry); !stored) {
    spdlog::warn("queued command refused: not stored chat={} id={} error={}", entry->chat_id,
                 command.id, engine::to_string(stored.error()));
    // Removed from the document as well, or a command the caller was told had failed could still
    // run.
    take_back_command(*entry, command.id);
    co_return std::unexpected(std::move(stored.error()));
  }
  mark.release(host, entry);
  co_return HostResult<void>{};
}

EditResult<> issue_command(OpenChatDoc& entry, const chat_doc::SessionCommandEntry& command) {
  return chat_doc::schema::write_command(*entry.doc, command);
}

EditResult<bool> update_queued_text(OpenChatDoc& entry, std::string_view id,
                                    const std::string& text) {
  chat_doc::ChatDoc& doc = *entry.doc;
  // Blank as the queue's own check reads it: a text it would refuse removes the message.
  const bool blank = util::is_blank(text);
  // Held from the look-up to the commit, so the index cannot go stale and the text and its edit
  // time go out together.
  std::lock_guard lock(doc.write_lock());
  if (blank) return chat_doc::schema::delete_queued_message(doc, id);
  auto queue = chat_doc::schema::get_queue(doc);
  auto index = chat_doc::schema::queued_message_index(queue, id);
  auto map = index ? queue.get_container<crdt::MapHandle>(*index) : std::nullopt;
  // An unknown id and an unchanged text both return false, and the edit time is left alone.
  if (!map || ca::string_at(*map, "text") == text) return false;
  if (auto r = ca::put(*map, "text", crdt::Value(text)); !r) return std::unexpected(r.error());
  if (auto r = ca::put(*map, "editedAt", crdt::Value(util::now_unix_ms())); !r) {
    return std::unexpected(r.error());
  }
  chat_doc::schema::commit(doc);
  return true;
}

EditResult<bool> move_queued_message(OpenChatDoc& entry, std::string_view id,
                                     std::size_t to_index) {
  chat_doc::ChatDoc& doc = *entry.doc;
  std::lock_guard lock(doc.write_lock());
  auto queue = chat_doc::schema::get_queue(doc);
  auto index = chat_doc::schema::queued_message_index(queue, id);
  if (!index) return false;
  // The queue holds at least the message just found, so size() - 1 cannot wrap. In a queue of
  // three, to_index 9 becomes 2.
  const std::size_t target = std::min<std::size_t>(to_index, queue.size() - 1);
  if (target == *index) return false;
  if (auto r = ca::lift(queue.move(*index, target)); !r) return std::unexpected(r.error());
  chat_doc::schema::commit(doc);
  return true;
}

// Writes the gate without publishing the queue, unlike renew_edit_gate, which publishes after a
// change.
EditResult<bool> gate_for_edit(OpenChatDoc& entry, std::string_view id,
                               const QueueDeliveryGate::Editing& lease) {
  return chat_doc::schema::set_delivery_gate(*entry.doc, id, QueueDeliveryGate{lease});
}

EditResult<bool> renew_edit_gate(OpenChatDoc& entry, std::string_view id,
                                 const QueueDeliveryGate::Editing& lease) {
  auto written = gate_for_edit(entry, id, lease);
  if (written && *written) publish_queue(entry);
  return written;
}

bool gate_for_review(OpenChatDoc& entry, std::string_view id,
                     const QueueDeliveryGate::Editing& lease, std::int64_t now_ms) {
  auto written = chat_doc::schema::set_delivery_gate(*entry.doc, id, review_gate(lease, now_ms));
  if (!written || !*written) return false;
  publish_queue(entry);
  return true;
}

EditResult<bool> finish_queued_edit(OpenChatDoc& entry, std::string_view id,
                                    std::optional<std::string> text,
                                    std::optional<std::vector<std::string>> attachments,
                                    std::int64_t edited_at) {
  return chat_doc::schema::edit_queued_message(*entry.doc, id, std::move(text),
                                               std::move(attachments), edited_at);
}

EditResult<bool> delete_queued(OpenChatDoc& entry, std::string_view id) {
  chat_doc::ChatDoc& doc = *entry.doc;
  std::lock_guard write(doc.write_lock());
  return chat_doc::schema::delete_queued_message(doc, id);
}

EditResult<bool> promote_queued(OpenChatDoc& entry, const std::string& id) {
  chat_doc::ChatDoc& doc = *entry.doc;
  auto removed = chat_doc::schema::remove_queued_message(doc, id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (!*removed) return false;
  const std::size_t position = promotion_place(entry, id);
  if (auto put = chat_doc::schema::insert_queued_message(doc, position, **removed); !put) {
    return std::unexpected(std::move(put.error()));
  }
  // Promoting also lifts a pause on queued sends, before the new queue is published.
  entry.queued_send_pending.store(false, std::memory_order_release);
  publish_queue(entry);
  return true;
}

EditResult<std::optional<TakenMessage>> take_for_hand_off(OpenChatDoc& entry,
                                                          const QueuedMessage& message,
                                                          const std::string& device_id) {
  restore_held_run(entry, message.id);
  auto taken = chat_doc::schema::take_for_delivery(
      *entry.doc, message.id,
      make_user_entry(message.id, message.text, util::now_unix_ms(), device_id));
  if (!taken) return std::unexpected(std::move(taken.error()));
  // An empty result means the message was not taken; the pause flag and the held and promoted
  // lists are then left untouched.
  if (!*taken) return std::nullopt;
  TakenMessage out{std::move((*taken)->message), (*taken)->entry_written, false};
  // exchange() clears the flag and keeps its old value in one step, which lets
  // return_after_hand_off put the pause back.
  out.was_paused = entry.queued_send_pending.exchange(false, std::memory_order_acq_rel);
  {
    std::lock_guard held(entry.send_mutex);
    std::erase(entry.held_send_ids, message.id);
    std::erase(entry.promoted_ids, message.id);
  }
  publish_queue(entry);
  return out;
}

void return_after_hand_off(OpenChatDoc& entry, const TakenMessage& taken) {
  // Only ever sets the flag: a pause that began during the hand-off is not cleared by a message
  // taken without one.
  if (taken.was_paused) entry.queued_send_pending.store(true, std::memory_order_release);
  (void)chat_doc::schema::return_to_queue(*entry.doc, taken.message, taken.entry_written);
  publish_queue(entry);
}

EditResult<> append_forked_history(OpenChatDoc& entry,
                                   std::vector<chat_doc::SessionMessageEntry> history,
                                   const chat_doc::SessionMessageEntry& marker) {
  chat_doc::ChatDoc& doc = *entry.doc;
  std::lock_guard lock(doc.write_lock());
  auto present = chat_doc::schema::read_messages(doc);
  if (!present) return std::unexpected(std::move(present.error()));
  // Ids already in the transcript are skipped, so a repeated call adds only what is missing, for
  // example after a failure halfway. With a, b present and a, b, c given, only c is appended.
  std::set<std::string, std::less<>> ids;
  for (const auto& e : *present) ids.insert(e.id);
  for (auto& copy : history) {
    if (ids.contains(copy.id)) continue;
    for (auto& part : copy.parts) {
      if (auto* input = std::get_if<chat_doc::MessagePart::Input>(&part.value)) {
        // A copied input is closed whatever its state was, so one still open in the source is not
        // open in the fork. The caller's entries stay as they are, as history is passed by value.
        input->resolved = true;
      }
    }
    if (auto appended = chat_doc::schema::append_message(doc, copy); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
  }
  if (!ids.contains(marker.id)) {
    if (auto appended = chat_doc::schema::append_message(doc, marker); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
  }
  return {};
}

}  // namespace rovedizi::dochost
