#pragma once

// The compact JSON summary of a chat's transcript that a synced chat publishes as its tail:
// {"chatId","schemaVersion":1,"messages":[the last 64 entries],"totalMessages","updatedAt"},
// entries folded with their continuations. Reads the document, never writes it; thread-safe
// through the document's own synchronised access (run it on the blocking pool).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat_doc/chat_doc.h"
#include "chat_doc/message_part.h"

namespace rovedizi::chat_doc {

inline constexpr std::size_t kSummaryEntries = 64;

// Appends the JSON array of the entries, each in the document's entry form.
void render_messages(std::string& out, const std::vector<SessionMessageEntry>& entries);

// Every entry of the transcript, folded the same way and not cut, as a bare JSON array (a
// subagent's transcript as its sidecar holds it); nothing when the messages cannot be read.
std::optional<std::string> transcript_messages(ChatDoc& doc);

// The summary built at `now_ms`, or nothing when the messages cannot be read.
std::optional<std::string> transcript_summary(ChatDoc& doc, std::int64_t now_ms);

}  // namespace rovedizi::chat_doc
