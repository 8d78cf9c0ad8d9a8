/*
 * Moves messages between the queue and the transcript and reorders transcript entries. Each
 * changing function takes the write lock once, finds its positions under it, makes its changes
 * through helpers that do not commit, and commits at the end, so that a move is seen whole. A move
 * within the transcript is a removal followed by an insert of the parsed entry.
 */
#include "chat_doc/queue_delivery.h"

#include <mutex>

#include "chat_doc/crdt_access.h"
#include "chat_doc/meta.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"

namespace rovedizi::chat_doc::schema {

namespace ca = crdt_access;

std::optional<std::size_t> message_index(ChatDoc& doc, std::string_view id) {
  // Newest first: the entry looked for is usually one of the last few (a message just written).
  return doc.messages().last_map_with_string("id", id);
}

bool user_message_after(ChatDoc& doc, std::string_view id) {
  const auto messages = doc.messages();
  const auto ids = messages.map_values("id");
  const auto roles = messages.map_values("role");
  bool user_seen = false;
  // Walks from the end, so user_seen covers just the entries behind the current one. For m1
  // (user), r1 (assistant), m2 (user), asking for m1 gives true and for m2 false, because the id
  // is checked before the entry's own role. An unknown id gives false even if user entries exist.
  for (std::size_t i = ids.size(); i-- > 0;) {
    const std::string* found = ids[i] ? ids[i]->as_string() : nullptr;
    if (found && *found == id) return user_seen;
    const std::string* role = i < roles.size() && roles[i] ? roles[i]->as_string() : nullptr;
    if (role && *role == "user") user_seen = true;
  }
  return false;
}

std::expected<std::optional<QueueDelivery>, crdt::DocError> take_for_delivery(
    ChatDoc& doc, std::string_view id, const SessionMessageEntry& user_entry) {
  std::lock_guard lock(doc.write_lock());
  auto queue = get_queue(doc);
  auto index = queued_message_index(queue, id);
  if (!index) return std::optional<QueueDelivery>{};
  std::optional<QueuedMessage> found;
  for (auto& m : read_queue(doc)) {
    if (m.id == id) {
      found = std::move(m);
      break;
    }
  }
  // Checked before the first change, so a gated or unreadable message leaves the document as it
  // was.
  if (!found || found->delivery_gate) return std::optional<QueueDelivery>{};
  QueueDelivery delivery{std::move(*found), false};
  if (auto r = ca::lift(queue.remove(*index)); !r) return std::unexpected(r.error());
  // An entry that already has this id is kept and not written twice; entry_written then stays
  // false, which tells the caller that this call did not add it.
  if (!message_index(doc, id)) {
    if (auto r = append_message_uncommitted(doc, user_entry); !r) return std::unexpected(r.error());
    delivery.entry_written = true;
  }
  commit(doc);
  return delivery;
}

std::expected<void, crdt::DocError> return_to_queue(ChatDoc& doc, const QueuedMessage& message,
                                                    bool remove_entry) {
  std::lock_guard lock(doc.write_lock());
  auto queue = get_queue(doc);
  // A message that is already queued is not inserted again. The insert goes around insert_at
  // because that one commits, and the entry's removal below must share the same commit.
  if (!queued_message_index(queue, message.id)) {
    auto map = ca::lift(queue.insert_container<crdt::MapHandle>(0));
    if (!map) return std::unexpected(map.error());
    if (auto r = write_queued_message(*map, message); !r) return r;
  }
  if (remove_entry) {
    // An entry that is already gone is no error; the message still returns to the queue.
    if (auto at = message_index(doc, message.id)) {
      if (auto r = ca::lift(doc.messages().remove(*at)); !r) return r;
    }
  }
  commit(doc);
  return {};
}

namespace {

// Locked. Moves the entry at `at` to just behind the entry now at `behind` (after it), in one
// commit.
std::expected<bool, crdt::DocError> move_entry_behind(ChatDoc& doc, std::size_t at,
                                                      std::size_t behind) {
  auto messages = doc.messages();
  auto map = messages.get_container<crdt::MapHandle>(at);
  if (!map) return false;
  // Parsed before the removal, because the insert needs the content afterwards. An entry that does
  // not parse stays where it is.
  auto entry = parse_entry(map->deep_value());
  if (!entry) return false;
  // Needs `at` to be less than `behind`. With a, b, c, d, at 1 and behind 3, the removal leaves a,
  // c, d and the insert at 3 gives a, c, d, b.
  if (auto r = ca::lift(messages.remove(at)); !r) return std::unexpected(r.error());
  // The removal moved the later entries up by one: the one it goes behind now sits before it.
  if (auto r = insert_message_uncommitted(doc, behind, *entry); !r)
    return std::unexpected(r.error());
  commit(doc);
  return true;
}

}  // namespace

std::expected<bool, crdt::DocError> place_after_earlier_entries(ChatDoc& doc, std::string_view id) {
  std::lock_guard lock(doc.write_lock());
  auto messages = doc.messages();
  auto at = message_index(doc, id);
  if (!at) return false;
  const auto created = messages.map_values("createdAt");
  auto created_at = [&](std::size_t i) -> std::optional<std::int64_t> {
    const std::int64_t* value = i < created.size() && created[i] ? created[i]->as_int() : nullptr;
    return value ? std::optional(*value) : std::nullopt;
  };
  const auto own = created_at(*at);
  // Without a readable creation time there is nothing to compare, so the entry stays.
  if (!own) return false;
  std::optional<std::size_t> last_earlier;
  // Does not stop at the first newer entry: with an own time of 10 followed by 5, 12 and 7, it
  // settles on the 7 and the entry moves past the 12 as well. Equal times do not count as earlier.
  for (std::size_t i = *at + 1; i < created.size(); ++i) {
    if (auto c = created_at(i); c && *c < *own) last_earlier = i;
  }
  if (!last_earlier) return false;
  return move_entry_behind(doc, *at, *last_earlier);
}

std::expected<bool, crdt::DocError> place_last(ChatDoc& doc, std::string_view id) {
  std::lock_guard lock(doc.write_lock());
  auto at = message_index(doc, id);
  if (!at) return false;
  const std::size_t count = doc.messages().map_values("id").size();
  // An entry already at the end needs no move; this also keeps `at` below `behind` for
  // move_entry_behind.
  if (*at + 1 >= count) return false;
  return move_entry_behind(doc, *at, count - 1);
}

}  // namespace rovedizi::chat_doc::schema
