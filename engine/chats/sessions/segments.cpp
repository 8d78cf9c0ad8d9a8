/*
 * Writes a message's parts into a chat document entry while it streams. A sync opens the entry
 * when the first parts arrive and keeps its handle in the segment for later syncs; finishing opens
 * it if need be, hands over the parts once more with the outcome and gives up the handle. Both
 * send a copy with shortened tool names, so the segment's own parts keep the full ones.
 */
#include "engine/chats/sessions/segments.h"

#include "chat_doc/tool_call.h"
#include "util/utf8.h"

namespace rovedizi::sessions {

namespace {

// Steps by decoded character, not by byte, so the cut does not split a UTF-8 sequence: the first 2
// of "aéb" are "aé", 3 bytes.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n)
    at += util::decode_at(text, at).length;
  return text.substr(0, at);
}

std::string display_name(const chat_doc::ToolCall::Unknown& call) {
  const std::string& name = call.name;
  // Tested before the searches below, so "Agent: show_html demo" keeps its name instead of
  // becoming "show_html".
  if (name == "Agent" || name.starts_with("Agent: ")) return first_chars(name, kToolNameLimit);
  if (name.find("show_html") != std::string::npos) return "show_html";
  if (name.find("html_preview") != std::string::npos) return "html_preview";
  const bool html_input =
      call.input && call.input->is_object() && call.input->as_object().contains("html");
  if (name.find("\"html\"") != std::string::npos || html_input) return "show_html";
  return first_chars(name, kToolNameLimit);
}

}  // namespace

void Segment::restart(std::string new_id, std::int64_t now_ms) {
  id = std::move(new_id);
  start_ms = now_ms;
  entry.reset();
  // Leftover parts would make the next sync open an entry for them under the new id.
  parts.clear();
  dirty = false;
}

std::vector<chat_doc::MessagePart> stored_parts(const std::vector<chat_doc::MessagePart>& parts) {
  std::vector<chat_doc::MessagePart> out = parts;
  for (auto& part : out) {
    auto* tool = std::get_if<chat_doc::MessagePart::Tool>(&part.value);
    if (!tool) continue;
    if (auto* unknown = std::get_if<chat_doc::ToolCall::Unknown>(&tool->call.value)) {
      unknown->name = display_name(*unknown);
    }
  }
  return out;
}

std::expected<void, crdt::DocError> sync_segment(chat_doc::ChatDoc& doc, Segment& segment,
                                                 const std::string& device_id) {
  if (segment.parts.empty()) return {};
  if (!segment.entry) {
    auto begun =
        chat_doc::schema::begin_streaming_entry(doc, segment.id, device_id, segment.start_ms);
    if (!begun) return std::unexpected(begun.error());
    // Stored only on success: after a failed begin the segment still has no entry, so the next
    // sync tries again.
    segment.entry = std::move(*begun);
  }
  return chat_doc::schema::sync_streaming_parts(*segment.entry, stored_parts(segment.parts));
}

std::expected<void, crdt::DocError> finish_segment(chat_doc::ChatDoc& doc, Segment& segment,
                                                   const std::string& device_id,
                                                   chat_doc::schema::EntryOutcome outcome) {
  if (!segment.entry) {
    if (segment.parts.empty()) return {};
    auto begun =
        chat_doc::schema::begin_streaming_entry(doc, segment.id, device_id, segment.start_ms);
    if (!begun) return std::unexpected(begun.error());
    segment.entry = std::move(*begun);
  }
  chat_doc::schema::StreamingEntry entry = std::move(*segment.entry);
  // A moved-from optional still holds a value; without the reset, empty() would stay false and a
  // second finish would reuse the spent handle.
  segment.entry.reset();
  return chat_doc::schema::finish_entry(std::move(entry), stored_parts(segment.parts), outcome);
}

std::string segment_text(const std::vector<chat_doc::MessagePart>& parts) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    const auto* text = std::get_if<chat_doc::MessagePart::Text>(&part.value);
    if (!text) continue;
    // A flag rather than a test for empty output: the texts "" and "a" give a line feed and then
    // "a".
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

}  // namespace rovedizi::sessions
