#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "chat_doc/chat_doc.h"
#include "crdt/doc_error.h"
#include "crdt/handles.h"
#include "proto/run_settings.h"
#include "util/json_error.h"

namespace rovedizi::chat_doc {

// What holds a queued message back from delivery. JSON: tagged by "kind".
struct QueueDeliveryGate {
  // A device (and one application instance on it) holds an edit lease on the message.
  struct Editing {
    std::string lease_id;
    std::string owner_device_id;
    std::string owner_instance_id;
    std::int64_t acquired_at_ms = 0;
    std::int64_t expires_at_ms = 0;
    std::string base_text_hash;
    bool operator==(const Editing&) const = default;
  };
  // An edit was left unfinished and waits for review.
  struct ReviewRequired {
    std::string previous_lease_id;
    std::string owner_device_id;
    std::int64_t since_ms = 0;
    std::string base_text_hash;
    bool operator==(const ReviewRequired&) const = default;
  };

  std::variant<Editing, ReviewRequired> value;

  bool operator==(const QueueDeliveryGate&) const = default;

  static boost::json::value serialize(const QueueDeliveryGate& gate);
  static std::expected<QueueDeliveryGate, util::JsonError> deserialize(const boost::json::value& v);
};

// One user message waiting in a chat's queue.
struct QueuedMessage {
  std::string id;
  std::string text;
  std::vector<std::string> attachments;
  bool hold_for_turn_end = false;
  std::string issued_by;
  std::int64_t issued_at = 0;
  std::optional<std::int64_t> edited_at;
  std::optional<QueueDeliveryGate> delivery_gate;
  // Set on a message an agent sent: the turn it starts runs at most with this sandbox and never
  // approves by itself, whatever the chat's own settings.
  std::optional<proto::SandboxMode> sandbox_cap;

  bool operator==(const QueuedMessage&) const = default;

  // The form sent to queue watchers: empty attachments, a false holdForTurnEnd, an absent
  // editedAt and no gate are left out.
  static boost::json::value serialize(const QueuedMessage& message);
};

// The cap a stored or sent sandbox word stands for; a word that does not read caps to the
// tightest sandbox, so a damaged cap never widens a turn.
proto::SandboxMode sandbox_cap_from(std::string_view word);

}  // namespace rovedizi::chat_doc

// The "queue" movable list. Operations marked locked take the handle's write lock for their whole
// duration; every operation that changes the queue commits before it returns.
namespace rovedizi::chat_doc::schema {

crdt::MovableListHandle get_queue(ChatDoc& doc);
// The tolerant reader: malformed elements are left out silently. Never fails.
std::vector<QueuedMessage> read_queue(ChatDoc& doc);
// Position of the first map element whose "id" equals `id` byte for byte.
std::optional<std::size_t> queued_message_index(const crdt::MovableListHandle& queue,
                                                std::string_view id);
// Writes the message's keys into an element map (no commit).
std::expected<void, crdt::DocError> write_queued_message(crdt::MapHandle element,
                                                         const QueuedMessage& message);

// Locked. Validates (id, then text, must not be blank) and appends.
std::expected<void, crdt::DocError> queue_message(ChatDoc& doc, const QueuedMessage& message);
// Locked. Validates like queue_message and inserts at min(position, length).
std::expected<void, crdt::DocError> insert_queued_message(ChatDoc& doc, std::size_t position,
                                                          const QueuedMessage& message);
// Locked. Takes an ungated message out for delivery; a gated one stays and gives nothing.
std::expected<std::optional<QueuedMessage>, crdt::DocError> remove_queued_message(
    ChatDoc& doc, std::string_view id);
// The caller holds the write lock. Deletes the first element with the id, whatever its gate.
std::expected<bool, crdt::DocError> delete_queued_message(ChatDoc& doc, std::string_view id);
// Locked. A blank new text deletes the message; otherwise writes the changes, sets editedAt and
// removes the gate.
std::expected<bool, crdt::DocError> edit_queued_message(
    ChatDoc& doc, std::string_view id, std::optional<std::string> text,
    std::optional<std::vector<std::string>> attachments, std::int64_t edited_at);
// Locked. Writes the gate under "deliveryGate", or removes the key when given none.
std::expected<bool, crdt::DocError> set_delivery_gate(ChatDoc& doc, std::string_view id,
                                                      std::optional<QueueDeliveryGate> gate);

}  // namespace rovedizi::chat_doc::schema
