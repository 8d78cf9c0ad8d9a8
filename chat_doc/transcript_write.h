#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_doc/chat_doc.h"
#include "chat_doc/message_part.h"
#include "chat_doc/stored_part.h"
#include "crdt/doc_error.h"
#include "crdt/handles.h"

// Writing the transcript ("messages") of a chat document: whole entries, the streaming entry of
// a running turn, and targeted updates of one part. Operations that take the document commit it
// when they succeeded and changed something; helpers that take an entry map or a parts list
// never commit.
namespace rovedizi::chat_doc::schema {

std::expected<void, crdt::DocError> write_entry_fields(crdt::MapHandle entry,
                                                       const SessionMessageEntry& fields);
std::expected<crdt::ListHandle, crdt::DocError> insert_parts_list(crdt::MapHandle entry);
std::expected<void, crdt::DocError> write_part(crdt::ListHandle parts, const MessagePart& part);
DocPartJson part_content_value(const MessagePart& part);

std::expected<void, crdt::DocError> append_message(ChatDoc& doc, const SessionMessageEntry& entry);
// The same without the commit, for writers that change more in the same commit.
std::expected<void, crdt::DocError> append_message_uncommitted(ChatDoc& doc,
                                                               const SessionMessageEntry& entry);
std::expected<void, crdt::DocError> insert_message_uncommitted(ChatDoc& doc, std::size_t index,
                                                               const SessionMessageEntry& entry);
// Inserts the entry at position `index` of "messages" (at its end when past it) and commits.
std::expected<void, crdt::DocError> insert_message(ChatDoc& doc, std::size_t index,
                                                   const SessionMessageEntry& entry);

// The entry a running turn streams into. It addresses its entry by position in "messages" and
// remembers the entry's id: when a concurrent insert has shifted the entry, it is found again by
// id before anything is written, so writes never land in another message.
struct StreamingEntry {
  ChatDoc* doc = nullptr;
  std::vector<MessagePart> cached_parts;
  std::size_t index = 0;
  std::string entry_id;
  std::int64_t created_at = 0;
  std::int64_t start_time = 0;  // base of durationMs; 0 means unknown
};

enum class EntryOutcome { Complete, Aborted };

std::expected<StreamingEntry, crdt::DocError> begin_streaming_entry(ChatDoc& doc,
                                                                    std::string_view entry_id,
                                                                    std::string_view device_id,
                                                                    std::int64_t created_at);
// Builds a handle for the entry at `index`; changes nothing.
StreamingEntry reopen_streaming_entry(ChatDoc& doc, std::size_t index,
                                      std::vector<MessagePart> cached_parts);
// Brings the stored parts in line with `parts`, writing only what changed; never removes parts.
std::expected<void, crdt::DocError> sync_streaming_parts(StreamingEntry& entry,
                                                         const std::vector<MessagePart>& parts);
// Final sync, then status and durationMs. The handle is consumed either way.
std::expected<void, crdt::DocError> finish_entry(StreamingEntry&& entry,
                                                 const std::vector<MessagePart>& parts,
                                                 EntryOutcome outcome);
// As above with the wall clock given (milliseconds since the Unix epoch).
std::expected<void, crdt::DocError> finish_entry(StreamingEntry&& entry,
                                                 const std::vector<MessagePart>& parts,
                                                 EntryOutcome outcome, std::int64_t now_ms);

// Marks the first input part with this request id resolved; whether one was found.
std::expected<bool, crdt::DocError> resolve_input_part(ChatDoc& doc, std::string_view request_id);
// Adds an error part to the entry once (a part with that id already there counts as done).
std::expected<bool, crdt::DocError> append_error_part(ChatDoc& doc, std::string_view entry_id,
                                                      std::string_view part_id,
                                                      std::string_view message);
// Records a sub-agent reference and status on the latest tool part with this id, when that
// part's call is the sub-agent tool call.
std::expected<bool, crdt::DocError> write_subagent_part(ChatDoc& doc, std::string_view part_id,
                                                        std::optional<std::string> subagent_ref,
                                                        std::optional<SubagentStatus> status);

}  // namespace rovedizi::chat_doc::schema
