#pragma once

// What an agent reads of a transcript: one flat view per message (continuations folded in),
// with its text, optional reasoning, one line per tool use, errors and open question. Pure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "chat_doc/message_part.h"
#include "util/json_error.h"

namespace rovedizi::mcp::transcript {

struct TranscriptView {
  std::string id;
  chat_doc::EntryRole role = chat_doc::EntryRole::Assistant;
  std::int64_t created_at = 0;
  std::string device_id;
  std::optional<chat_doc::EntryStatus> status;
  std::string text;
  std::optional<std::string> reasoning;
  std::vector<std::string> tools;
  std::optional<boost::json::object> pending_input;
  std::vector<std::string> errors;
};

// A message of the transcript: the indexes of its entry and of the continuations folded into
// it, in transcript order.
struct FoldedMessage {
  std::vector<std::size_t> entries;
};

// The transcript's messages without rendering them, so that a reader of a window of them
// renders only that window.
std::vector<FoldedMessage> fold_transcript(
    const std::vector<chat_doc::SessionMessageEntry>& entries);
TranscriptView render_message(const std::vector<chat_doc::SessionMessageEntry>& entries,
                              const FoldedMessage& message, bool include_reasoning,
                              bool include_tools);
// Every message rendered.
std::vector<TranscriptView> render_transcript_text(
    const std::vector<chat_doc::SessionMessageEntry>& entries, bool include_reasoning,
    bool include_tools);
boost::json::object render_transcript_json(const TranscriptView& view);
std::optional<boost::json::object> latest_pending_input(const std::vector<TranscriptView>& views);
// The same, rendering only the message that holds it.
std::optional<boost::json::object> latest_pending_input(
    const std::vector<chat_doc::SessionMessageEntry>& entries,
    const std::vector<FoldedMessage>& messages);

// The same over outlined entries (see chat_doc::EntryOutline), building only the entries of the
// message rendered. Building an entry that was outlined does not fail; should it, the error is
// the entry reader's.
std::vector<FoldedMessage> fold_transcript(const std::vector<chat_doc::EntryOutline>& entries);
std::expected<TranscriptView, util::JsonError> render_message(
    const std::vector<chat_doc::EntryOutline>& entries, const FoldedMessage& message,
    bool include_reasoning, bool include_tools);
std::expected<std::optional<boost::json::object>, util::JsonError> latest_pending_input(
    const std::vector<chat_doc::EntryOutline>& entries, const std::vector<FoldedMessage>& messages);

// The first `limit` characters, with "…" when the text was longer.
std::string ellipsize(std::string_view text, std::size_t limit);
// The summary line of one tool part.
std::string tool_line(const chat_doc::MessagePart::Tool& tool);

}  // namespace rovedizi::mcp::transcript
