/*
 * Turns the messages of a chat document into compact JSON, appended piece by piece to one string.
 * Both exports read the messages, fold continuations and hand the result to the same array writer;
 * the summary also cuts the list and wraps it in an object.
 */
#include "chat_doc/transcript_export.h"

#include <boost/json/value.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/transcript_read.h"
#include "util/json_write.h"

namespace rovedizi::chat_doc {

void render_messages(std::string& out, const std::vector<SessionMessageEntry>& entries) {
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    util::json_append(out, SessionMessageEntry::serialize(entries[i]));
  }
  out += ']';
}

std::optional<std::string> transcript_messages(ChatDoc& doc) {
  auto messages = schema::read_messages(doc);
  if (!messages) return std::nullopt;
  std::string out;
  out.reserve(128);
  render_messages(out, schema::fold_continuations(std::move(*messages)));
  return out;
}

std::optional<std::string> transcript_summary(ChatDoc& doc, std::int64_t now_ms) {
  auto messages = schema::read_messages(doc);
  if (!messages) return std::nullopt;
  std::vector<SessionMessageEntry> entries = schema::fold_continuations(std::move(*messages));
  // Taken after folding but before the cut: 65 folded entries are reported as 65 while 64 are
  // written.
  const std::size_t total = entries.size();
  if (total > kSummaryEntries) {
    // The size check above keeps this subtraction from reaching before begin().
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kSummaryEntries));
  }
  std::string out;
  out.reserve(128);
  out += "{\"chatId\":";
  // A chat id that cannot be read is written as an empty string, so the key stays present.
  util::json_append_string(out, schema::read_chat_id(doc).value_or(""));
  out += ",\"schemaVersion\":1,\"messages\":";
  render_messages(out, entries);
  out += ",\"totalMessages\":";
  out += std::to_string(total);
  out += ",\"updatedAt\":";
  out += std::to_string(now_ms);
  out += '}';
  return out;
}

}  // namespace rovedizi::chat_doc
