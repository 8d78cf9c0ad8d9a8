/*
 * Keeps the messages waiting in a chat document's queue and converts messages and their delivery
 * gates to and from JSON. A read takes one deep value of the list and turns its elements into
 * plain structs, while a write puts keys straight into an element's map. The functions that change
 * the queue run under the document's write lock from the index lookup to the commit, because an
 * index holds only until the next insert or removal. A message with a gate is not handed out for
 * delivery until the gate is removed.
 */
#include "chat_doc/queue.h"

#include <array>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "chat_doc/crdt_access.h"
#include "chat_doc/meta.h"
#include "proto/unicode.h"
#include "util/json_fields.h"
#include "util/utf8.h"

namespace rovedizi::chat_doc {
namespace {

namespace jf = util::json_fields;

// The order matters: deserialize takes index 0 as editing and the other index as reviewRequired.
constexpr std::array<std::string_view, 2> kGateKinds = {"editing", "reviewRequired"};

}  // namespace

// The keys must stay the same as those deserialize asks for, because stored gates are written in
// this form and read back through it.
boost::json::value QueueDeliveryGate::serialize(const QueueDeliveryGate& gate) {
  boost::json::object o;
  if (const auto* e = std::get_if<Editing>(&gate.value)) {
    o["kind"] = "editing";
    o["leaseId"] = e->lease_id;
    o["ownerDeviceId"] = e->owner_device_id;
    o["ownerInstanceId"] = e->owner_instance_id;
    o["acquiredAtMs"] = e->acquired_at_ms;
    o["expiresAtMs"] = e->expires_at_ms;
    o["baseTextHash"] = e->base_text_hash;
  } else {
    const auto& r = std::get<ReviewRequired>(gate.value);
    o["kind"] = "reviewRequired";
    o["previousLeaseId"] = r.previous_lease_id;
    o["ownerDeviceId"] = r.owner_device_id;
    o["sinceMs"] = r.since_ms;
    o["baseTextHash"] = r.base_text_hash;
  }
  return o;
}

// Strict where read_element is lenient: one missing or unreadable field of the chosen kind rejects
// the whole gate. Extra keys are not looked at.
std::expected<QueueDeliveryGate, util::JsonError> QueueDeliveryGate::deserialize(
    const boost::json::value& v) {
  auto ob = jf::as_object(v, "internally tagged enum QueueDeliveryGate");
  if (!ob) return std::unexpected(ob.error());
  const auto& o = **ob;
  const boost::json::value* kind = o.if_contains("kind");
  if (kind == nullptr) return std::unexpected(util::missing_field("kind"));
  auto index = jf::read_word(*kind, kGateKinds);
  if (!index) return std::unexpected(index.error());
  auto s = [&](std::string_view key) { return jf::req_string(o, key); };
  auto n = [&](std::string_view key) { return jf::req_i64(o, key); };
  if (*index == 0) {
    auto lease = s("leaseId");
    auto device = s("ownerDeviceId");
    auto instance = s("ownerInstanceId");
    auto acquired = n("acquiredAtMs");
    auto expires = n("expiresAtMs");
    auto hash = s("baseTextHash");
    // The list follows the reading order, so the first bad field decides the error: with
    // ownerDeviceId and expiresAtMs both missing, the error for ownerDeviceId is returned. Good
    // fields give null because error() may be called only on a failed result.
    for (const util::JsonError* e :
         {lease ? nullptr : &lease.error(), device ? nullptr : &device.error(),
          instance ? nullptr : &instance.error(), acquired ? nullptr : &acquired.error(),
          expires ? nullptr : &expires.error(), hash ? nullptr : &hash.error()}) {
      if (e != nullptr) return std::unexpected(*e);
    }
    return QueueDeliveryGate{Editing{*lease, *device, *instance, *acquired, *expires, *hash}};
  }
  auto lease = s("previousLeaseId");
  auto device = s("ownerDeviceId");
  auto since = n("sinceMs");
  auto hash = s("baseTextHash");
  for (const util::JsonError* e :
       {lease ? nullptr : &lease.error(), device ? nullptr : &device.error(),
        since ? nullptr : &since.error(), hash ? nullptr : &hash.error()}) {
    if (e != nullptr) return std::unexpected(*e);
  }
  return QueueDeliveryGate{ReviewRequired{*lease, *device, *since, *hash}};
}

proto::SandboxMode sandbox_cap_from(std::string_view word) {
  auto read = proto::sandbox_mode_from(word);
  return read ? *read : proto::SandboxMode::ReadOnly;
}

boost::json::value QueuedMessage::serialize(const QueuedMessage& m) {
  boost::json::object o;
  o["id"] = m.id;
  o["text"] = m.text;
  if (!m.attachments.empty()) o["attachments"] = jf::string_array(m.attachments);
  if (m.hold_for_turn_end) o["holdForTurnEnd"] = true;
  o["issuedBy"] = m.issued_by;
  o["issuedAt"] = m.issued_at;
  if (m.edited_at) o["editedAt"] = *m.edited_at;
  if (m.delivery_gate) o["deliveryGate"] = QueueDeliveryGate::serialize(*m.delivery_gate);
  return o;
}

}  // namespace rovedizi::chat_doc

namespace rovedizi::chat_doc::schema {
namespace {

namespace ca = crdt_access;
namespace jf = util::json_fields;

// Runs before insert_at touches the list, so a refused message leaves no empty map behind.
std::expected<void, crdt::DocError> validate(const QueuedMessage& m) {
  if (util::is_blank(m.id))
    return std::unexpected(crdt::DocError::schema("queued message id required"));
  if (util::is_blank(m.text))
    return std::unexpected(crdt::DocError::schema("queued message text required"));
  return {};
}

// Only an unusable id or text drops the element. Other damaged fields fall back to a default or a
// stricter value, so one of them does not lose the message.
std::optional<QueuedMessage> read_element(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const boost::json::value* id = o.if_contains("id");
  const boost::json::value* text = o.if_contains("text");
  if (id == nullptr || !id->is_string() || util::is_blank(id->get_string())) return std::nullopt;
  if (text == nullptr || !text->is_string() || util::is_blank(text->get_string()))
    return std::nullopt;
  QueuedMessage m;
  // The id is trimmed but the text keeps its outer spaces, since they are part of what was
  // written.
  m.id = std::string(proto::unicode::trim(id->get_string()));
  m.text = std::string(text->get_string());
  if (auto attachments = jf::string_list(o, "attachments", false)) {
    m.attachments = std::move(*attachments);
  }
  const boost::json::value* hold = o.if_contains("holdForTurnEnd");
  // Only a JSON true counts; a string such as "yes" reads as false.
  m.hold_for_turn_end = hold != nullptr && hold->is_bool() && hold->get_bool();
  const boost::json::value* by = o.if_contains("issuedBy");
  if (by != nullptr && by->is_string()) m.issued_by = std::string(by->get_string());
  // A number that is not an integer, such as 1.5, gives 0 here, while in editedAt it gives no
  // value, because only that field can express absence.
  if (const boost::json::value* at = o.if_contains("issuedAt")) {
    m.issued_at = jf::as_i64(*at).value_or(0);
  }
  if (const boost::json::value* edited = o.if_contains("editedAt"))
    m.edited_at = jf::as_i64(*edited);
  if (const boost::json::value* gate = jf::find(o, "deliveryGate")) {
    auto g = QueueDeliveryGate::deserialize(*gate);
    // An unreadable gate still holds the message back.
    m.delivery_gate = g ? *g : QueueDeliveryGate{QueueDeliveryGate::ReviewRequired{}};
  }
  // A null cap counts as absent. One that is not a string still goes through sandbox_cap_from, so
  // it ends up as a cap instead of leaving the message without one.
  if (const boost::json::value* cap = jf::find(o, "sandboxCap")) {
    m.sandbox_cap = sandbox_cap_from(cap->is_string() ? cap->get_string() : "");
  }
  return m;
}

// The caller holds the write lock, so the size read here is still right at the insert.
std::expected<void, crdt::DocError> insert_at(ChatDoc& doc, std::size_t position,
                                              const QueuedMessage& message) {
  if (auto r = validate(message); !r) return r;
  auto queue = get_queue(doc);
  // Positions past the end append: 99 in a queue of two becomes 2. In an empty queue every
  // position becomes 0.
  std::size_t at = std::min(position, queue.size());
  // The map enters the list empty and is filled through its handle; the commit comes after both
  // steps so that they land together.
  auto map = ca::lift(queue.insert_container<crdt::MapHandle>(at));
  if (!map) return std::unexpected(map.error());
  if (auto r = write_queued_message(*map, message); !r) return r;
  commit(doc);
  return {};
}

}  // namespace

crdt::MovableListHandle get_queue(ChatDoc& doc) {
  return doc.queue();
}

// Positions in the result are not queue positions: with a malformed element at 0 and a good one at
// 1, the good one is result[0]. Use queued_message_index to find what to change in the list.
std::vector<QueuedMessage> read_queue(ChatDoc& doc) {
  boost::json::value list = get_queue(doc).deep_value();
  std::vector<QueuedMessage> out;
  if (!list.is_array()) return out;
  for (const auto& element : list.get_array()) {
    if (auto m = read_element(element)) out.push_back(std::move(*m));
  }
  return out;
}

std::optional<std::size_t> queued_message_index(const crdt::MovableListHandle& queue,
                                                std::string_view id) {
  std::size_t n = queue.size();
  // Elements that are not maps are skipped but still counted, so the result fits the list itself.
  // With the ids a, b, a, looking for "a" gives 0.
  for (std::size_t i = 0; i < n; ++i) {
    auto map = queue.get_container<crdt::MapHandle>(i);
    if (map && ca::string_at(*map, "id") == id) return i;
  }
  return std::nullopt;
}

// Meant for a fresh map: optional fields that are unset are skipped, not removed, so on a filled
// map their old keys would stay.
std::expected<void, crdt::DocError> write_queued_message(crdt::MapHandle element,
                                                         const QueuedMessage& m) {
  if (auto r = ca::put(element, "id", crdt::Value(m.id)); !r) return r;
  if (auto r = ca::put(element, "text", crdt::Value(m.text)); !r) return r;
  if (auto r = ca::put(element, "issuedBy", crdt::Value(m.issued_by)); !r) return r;
  if (auto r = ca::put(element, "issuedAt", crdt::Value(m.issued_at)); !r) return r;
  if (!m.attachments.empty()) {
    if (auto r = ca::put_json(element, "attachments", jf::string_array(m.attachments)); !r)
      return r;
  }
  if (m.hold_for_turn_end) {
    if (auto r = ca::put(element, "holdForTurnEnd", crdt::Value(true)); !r) return r;
  }
  if (m.edited_at) {
    if (auto r = ca::put(element, "editedAt", crdt::Value(*m.edited_at)); !r) return r;
  }
  if (m.sandbox_cap) {
    // Stored as a word, which read_element turns back through sandbox_cap_from.
    auto word = std::string(proto::sandbox_mode_word(*m.sandbox_cap));
    if (auto r = ca::put(element, "sandboxCap", crdt::Value(std::move(word))); !r) return r;
  }
  if (m.delivery_gate) {
    return ca::put_json(element, "deliveryGate", QueueDeliveryGate::serialize(*m.delivery_gate));
  }
  return {};
}

std::expected<void, crdt::DocError> queue_message(ChatDoc& doc, const QueuedMessage& message) {
  std::lock_guard lock(doc.write_lock());
  // The cast gives the largest size_t, which insert_at cuts down to the length. The length is thus
  // read under the lock, and two appends cannot work from the same one.
  return insert_at(doc, static_cast<std::size_t>(-1), message);
}

std::expected<void, crdt::DocError> insert_queued_message(ChatDoc& doc, std::size_t position,
                                                          const QueuedMessage& message) {
  std::lock_guard lock(doc.write_lock());
  return insert_at(doc, position, message);
}

std::expected<std::optional<QueuedMessage>, crdt::DocError> remove_queued_message(
    ChatDoc& doc, std::string_view id) {
  std::lock_guard lock(doc.write_lock());
  // The index points into the raw list for the removal; read_queue supplies the parsed message to
  // check and return. The two cannot share a position, because read_queue leaves malformed
  // elements out.
  auto queue = get_queue(doc);
  auto index = queued_message_index(queue, id);
  if (!index) return std::optional<QueuedMessage>{};
  std::optional<QueuedMessage> found;
  for (auto& m : read_queue(doc)) {
    if (m.id == id) {
      found = std::move(m);
      break;
    }
  }
  // An editing gate blocks even after its expiresAtMs, since no time is compared here. The caller
  // gets the same empty result as for an unknown id.
  if (found && found->delivery_gate) return std::optional<QueuedMessage>{};
  if (auto r = ca::lift(queue.remove(*index)); !r) return std::unexpected(r.error());
  commit(doc);
  return found;
}

// Takes no lock itself because edit_queued_message calls it with the lock already held.
std::expected<bool, crdt::DocError> delete_queued_message(ChatDoc& doc, std::string_view id) {
  auto queue = get_queue(doc);
  auto index = queued_message_index(queue, id);
  if (!index) return false;
  if (auto r = ca::lift(queue.remove(*index)); !r) return std::unexpected(r.error());
  commit(doc);
  return true;
}

// An absent text or attachments argument leaves that field alone, while an empty attachments list
// is written as an empty array.
std::expected<bool, crdt::DocError> edit_queued_message(
    ChatDoc& doc, std::string_view id, std::optional<std::string> text,
    std::optional<std::vector<std::string>> attachments, std::int64_t edited_at) {
  std::lock_guard lock(doc.write_lock());
  // Comes first, so the attachments argument is ignored when the text is blank, and a gate does
  // not prevent the deletion.
  if (text && util::is_blank(*text)) return delete_queued_message(doc, id);
  auto queue = get_queue(doc);
  auto index = queued_message_index(queue, id);
  if (!index) return false;
  auto map = queue.get_container<crdt::MapHandle>(*index);
  if (!map) return false;
  // Unchanged text is not written and does not touch editedAt, so saving without a change does not
  // mark the message as edited.
  if (text && ca::string_at(*map, "text") != *text) {
    if (auto r = ca::put(*map, "text", crdt::Value(*text)); !r) return std::unexpected(r.error());
    if (auto r = ca::put(*map, "editedAt", crdt::Value(edited_at)); !r) {
      return std::unexpected(r.error());
    }
  }
  // Unlike the text, a given list is not compared with the stored one: passing it sets editedAt
  // even when it is the same.
  if (attachments) {
    if (auto r = ca::put_json(*map, "attachments", jf::string_array(*attachments)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = ca::put(*map, "editedAt", crdt::Value(edited_at)); !r) {
      return std::unexpected(r.error());
    }
  }
  // Runs even when nothing was written, since the end of an edit frees the message for delivery. A
  // message without a gate passes through here too.
  if (auto r = ca::remove(*map, "deliveryGate"); !r) return std::unexpected(r.error());
  commit(doc);
  return true;
}

std::expected<bool, crdt::DocError> set_delivery_gate(ChatDoc& doc, std::string_view id,
                                                      std::optional<QueueDeliveryGate> gate) {
  std::lock_guard lock(doc.write_lock());
  auto queue = get_queue(doc);
  auto index = queued_message_index(queue, id);
  if (!index) return false;
  auto map = queue.get_container<crdt::MapHandle>(*index);
  if (!map) return false;
  // Replaces any gate already there without comparing lease ids, so the caller must know that it
  // may take over or clear the lease.
  auto r = gate ? ca::put_json(*map, "deliveryGate", QueueDeliveryGate::serialize(*gate))
                : ca::remove(*map, "deliveryGate");
  if (!r) return std::unexpected(r.error());
  commit(doc);
  return true;
}

}  // namespace rovedizi::chat_doc::schema
