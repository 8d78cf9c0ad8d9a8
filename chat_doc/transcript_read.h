#pragma once

#include <expected>
#include <vector>

#include <boost/json/value.hpp>

#include "chat_doc/chat_doc.h"
#include "chat_doc/message_part.h"
#include "chat_doc/stored_part.h"
#include "crdt/doc_error.h"
#include "util/json_error.h"

// Reading the transcript ("messages") of a chat document into typed entries.
namespace rovedizi::chat_doc::schema {

// The stored part converted to its typed form; never fails (unusable parts become text or error
// parts as the kind decides).
MessagePart part_from_stored(const DocPartJson& part);

// A stored entry that is not even an object: it cannot be salvaged.
struct Unsalvageable {
  util::JsonError error;  // the strict parse's error
};

// Strict parse of one stored entry; when that fails, a field-by-field salvage (logged) for an
// object, or Unsalvageable for anything else.
std::expected<SessionMessageEntry, Unsalvageable> parse_entry(const boost::json::value& stored);

// Every entry of "messages" in list order. A damaged entry is salvaged or skipped (logged);
// the read fails only when the list cannot be read as a list.
std::expected<std::vector<SessionMessageEntry>, crdt::DocError> read_messages(ChatDoc& doc);

// The newest user entry of "messages" and every entry after it, in list order, read from the
// end: only those entries are deserialised, so a long transcript costs no more than a short one.
// Damaged entries are left out as read_messages leaves them; empty when no user entry parses.
std::vector<SessionMessageEntry> read_user_tail(ChatDoc& doc);

// Merges continuation entries into the entries they continue. Never fails.
std::vector<SessionMessageEntry> fold_continuations(std::vector<SessionMessageEntry> entries);

}  // namespace rovedizi::chat_doc::schema
