#pragma once

// The promotion of a voice session's final transcript segments into the orchestrator chat:
// each segment becomes one complete message with the id "voice:<bytes of session id>:<session
// id>:<item id>" and one text part "t0", appended once however often it is delivered.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "chat_doc/chat_doc.h"
#include "registry/handle.h"

namespace rovedizi::voice {

enum class SegmentRole { User, Assistant };

struct TranscriptSegment {
  std::string session_id;
  std::string item_id;
  SegmentRole role = SegmentRole::User;
  std::string text;
};

// "voice:" + decimal byte length of `session_id` + ":" + session id + ":" + item id.
std::string promoted_message_id(std::string_view session_id, std::string_view item_id);

// Appends the segment's message unless it is there or the text is blank; true when appended.
// Fails for a segment out of limits (text over 32,768 bytes, an id empty or over 256 bytes) and
// for a document read or append failure, leaving the document as it was. Blocking: takes the
// document's write lock and reads its transcript; run it on the blocking pool.
std::expected<bool, std::string> promote_transcript(const TranscriptSegment& segment,
                                                    chat_doc::ChatDoc& doc,
                                                    const std::string& device_id,
                                                    std::int64_t now_ms);

}  // namespace rovedizi::voice
