#pragma once

// Builders of the small chat-document values many tests start from.

#include <string>
#include <utility>
#include <vector>

#include "chat_doc/message_part.h"
#include "chat_doc/queue.h"

namespace rovedizi::chat_doc::testing {

// A text part.
inline MessagePart text(std::string id, std::string body) {
  return MessagePart{MessagePart::Text{std::move(id), std::move(body)}};
}

// A complete transcript entry of `role` holding `parts`.
inline SessionMessageEntry entry(std::string id, EntryRole role, std::vector<MessagePart> parts) {
  SessionMessageEntry out;
  out.id = std::move(id);
  out.role = role;
  out.status = EntryStatus::Complete;
  out.parts = std::move(parts);
  return out;
}

// A queued message issued by device "dev" at 1000.
inline QueuedMessage message(std::string id, std::string text = "hello") {
  QueuedMessage m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.issued_by = "dev";
  m.issued_at = 1000;
  return m;
}

}  // namespace rovedizi::chat_doc::testing
