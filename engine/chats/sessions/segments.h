#pragma once

// Transcript segments: the assistant message a run streams into a chat document (or a
// subagent's document), written on first sync, kept in line while the turn streams and
// finished with a final status. Before parts are stored, unknown tool calls get a display name.
// Engine-thread use; every write commits the document.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "chat_doc/chat_doc.h"
#include "chat_doc/message_part.h"
#include "chat_doc/transcript_write.h"
#include "crdt/doc_error.h"

namespace rovedizi::sessions {

inline constexpr std::size_t kToolNameLimit = 200;

struct Segment {
  std::string id;
  std::int64_t start_ms = 0;
  std::optional<chat_doc::schema::StreamingEntry> entry;
  std::vector<chat_doc::MessagePart> parts;
  bool dirty = false;

  // A fresh segment: new id, start now, no entry, no parts.
  void restart(std::string new_id, std::int64_t now_ms);
  bool empty() const { return parts.empty() && !entry; }
};

// The copy of the parts that is written to a document (unknown tool names replaced).
std::vector<chat_doc::MessagePart> stored_parts(const std::vector<chat_doc::MessagePart>& parts);

std::expected<void, crdt::DocError> sync_segment(chat_doc::ChatDoc& doc, Segment& segment,
                                                 const std::string& device_id);
// Finishes the segment's entry (creating it first when it has parts but no entry); a segment
// with neither writes nothing. The entry handle is consumed.
std::expected<void, crdt::DocError> finish_segment(chat_doc::ChatDoc& doc, Segment& segment,
                                                   const std::string& device_id,
                                                   chat_doc::schema::EntryOutcome outcome);

// The texts of the "text" parts joined with a line feed.
std::string segment_text(const std::vector<chat_doc::MessagePart>& parts);

}  // namespace rovedizi::sessions
