#pragma once

// The promotion of a voice session's final transcript segments into the orchestrator chat:
// each segment becomes one complete message with the id "voice:<bytes of session id>:<session
// id>:<item id>" and one text part "t0", appended once however often it is delivered.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chat_doc/chat_doc.h"
#include "crdt/doc_error.h"
#include "registry/handle.h"

namespace rovedizi::voice {

enum class SegmentRole { User, Assistant };

struct TranscriptSegment {
  std::string session_id;
  std::string item_id;
  SegmentRole role = SegmentRole::User;
  std::string text;
};

// Why a segment was not promoted: it is out of limits, or the document could not be read or
// written (its own error kept in `doc`). Texts are written by `to_string`.
struct PromotionError {
  enum class Case {
    OutOfLimits,  // "invalid canonical transcript segment"
    Document,     // the document's error: its message
  };
  Case which = Case::OutOfLimits;
  std::optional<crdt::DocError> doc;
};

std::string to_string(const PromotionError& error);

// "voice:" + decimal byte length of `session_id` + ":" + session id + ":" + item id.
std::string promoted_message_id(std::string_view session_id, std::string_view item_id);

// Appends the segment's message unless it is there or the text is blank; true when appended.
// Fails for a segment out of limits (text over 32,768 bytes, an id empty or over 256 bytes) and
// for a document read or append failure, leaving the document as it was. Blocking: takes the
// document's write lock and reads its transcript; run it on the blocking pool.
std::expected<bool, PromotionError> promote_transcript(const TranscriptSegment& segment,
                                                       chat_doc::ChatDoc& doc,
                                                       const std::string& device_id,
                                                       std::int64_t now_ms);

}  // namespace rovedizi::voice
