/*
 * Turns a final transcript segment into one chat message. The limits are checked before the
 * document is touched; then a message id is derived from the session and item ids, looked up in
 * the transcript, and the message appended if absent. Lookup and append share one hold of the
 * write lock, so two deliveries of a segment can't both find it missing.
 */
#include "engine/chats/voice/promotion.h"

#include <mutex>

#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "util/utf8.h"

namespace rovedizi::voice {

namespace {
constexpr std::size_t kMaxText = 32768;
constexpr std::size_t kMaxId = 256;

std::unexpected<PromotionError> document_failed(crdt::DocError error) {
  return std::unexpected(PromotionError{PromotionError::Case::Document, std::move(error)});
}
}  // namespace

std::string to_string(const PromotionError& error) {
  switch (error.which) {
    case PromotionError::Case::OutOfLimits:
      return "invalid canonical transcript segment";
    case PromotionError::Case::Document:
      return error.doc ? error.doc->message() : std::string();
  }
  return {};
}

// The length keeps ids apart when the parts contain colons: session "a:b" with item "c" gives
// "voice:3:a:b:c", session "a" with item "b:c" gives "voice:1:a:b:c".
std::string promoted_message_id(std::string_view session_id, std::string_view item_id) {
  return "voice:" + std::to_string(session_id.size()) + ":" + std::string(session_id) + ":" +
         std::string(item_id);
}

std::expected<bool, PromotionError> promote_transcript(const TranscriptSegment& segment,
                                                       chat_doc::ChatDoc& doc,
                                                       const std::string& device_id,
                                                       std::int64_t now_ms) {
  // The limits themselves pass: 32768 bytes of text are accepted, 32769 refused. This comes before
  // the blank test, so overlong blank text is an error, not false.
  if (segment.text.size() > kMaxText || segment.session_id.empty() ||
      segment.session_id.size() > kMaxId || segment.item_id.empty() ||
      segment.item_id.size() > kMaxId)
    return std::unexpected(PromotionError{PromotionError::Case::OutOfLimits, std::nullopt});
  if (util::trim(segment.text).empty()) return false;
  const std::string id = promoted_message_id(segment.session_id, segment.item_id);
  std::lock_guard lock(doc.write_lock());
  auto messages = chat_doc::schema::read_messages(doc);
  if (!messages) return document_failed(std::move(messages.error()));
  for (const auto& entry : *messages) {
    if (entry.id == id) return false;
  }
  chat_doc::SessionMessageEntry entry;
  entry.id = id;
  entry.role = segment.role == SegmentRole::User ? chat_doc::EntryRole::User
                                                 : chat_doc::EntryRole::Assistant;
  // The text is stored as received; trimming serves the blank test only.
  entry.parts.push_back(chat_doc::MessagePart{chat_doc::MessagePart::Text{"t0", segment.text}});
  entry.created_at = now_ms;
  entry.device_id = device_id;
  entry.status = chat_doc::EntryStatus::Complete;
  auto appended = chat_doc::schema::append_message(doc, entry);
  if (!appended) return document_failed(std::move(appended.error()));
  return true;
}

}  // namespace rovedizi::voice
