#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "chat_doc/chat_doc.h"
#include "chat_doc/context_usage.h"
#include "crdt/doc_error.h"
#include "crdt/document.h"

// The chat document's meta map, snapshot export and update import.
namespace rovedizi::chat_doc {

// The native session one agent provider holds for a chat.
struct ProviderSessionMark {
  std::string session_id;
  std::string cwd;
  std::optional<std::string> seen;

  bool operator==(const ProviderSessionMark&) const = default;
};

// Provider key (a harness word) to mark, in byte order.
using ProviderSessions = std::map<std::string, ProviderSessionMark>;

}  // namespace rovedizi::chat_doc

namespace rovedizi::chat_doc::schema {

// Creates a new empty document with meta chatId and schemaVersion 1, committed.
std::expected<ChatDocPtr, crdt::DocError> write_schema_version(std::string_view chat_id);

// Commits the open transaction (no origin); the next edit opens a new one.
void commit(ChatDoc& doc);

// Meta readers never fail: a missing, mistyped or unreadable value reads as absent.
std::optional<std::string> read_chat_id(ChatDoc& doc);
std::optional<ContextUsage> read_context_usage(ChatDoc& doc);
ProviderSessions read_provider_sessions(ChatDoc& doc);
std::optional<ProviderSessionMark> read_provider_session(ChatDoc& doc, std::string_view provider);
bool provider_switched(ChatDoc& doc);
std::optional<std::string> fork_history_session(ChatDoc& doc);

// Merges the given counts into the stored usage and writes it when it changed. A window of 0
// never replaces the stored window.
std::expected<void, crdt::DocError> write_context_usage(ChatDoc& doc,
                                                        std::optional<std::uint64_t> tokens,
                                                        std::optional<std::uint64_t> window);
// Removes the stored usage (a fresh agent session starts with an empty context) and commits
// when there was one.
std::expected<void, crdt::DocError> clear_context_usage(ChatDoc& doc);
// Stores the mark under the provider key unless an equal mark is already there.
std::expected<void, crdt::DocError> record_provider_session(ChatDoc& doc, std::string_view provider,
                                                            const ProviderSessionMark& mark);
// Sets meta providerSwitched (the sessions engine sets it to true on the first switch).
std::expected<void, crdt::DocError> set_provider_switched(ChatDoc& doc, bool switched);
// Writes meta forkHistorySession unless it already holds exactly `text`.
std::expected<void, crdt::DocError> set_fork_history_session(ChatDoc& doc, std::string_view text);

// The whole document in the CRDT snapshot encoding; a failure is a Schema error with its text.
std::expected<std::string, crdt::DocError> export_snapshot(ChatDoc& doc);
// Under the write lock: imports update or snapshot bytes, labelling the changes with `origin`.
// Subscribers run once the lock is released.
std::expected<crdt::ImportStatus, crdt::CrdtError> import_with_origin(ChatDoc& doc,
                                                                      std::string_view bytes,
                                                                      std::string_view origin);

}  // namespace rovedizi::chat_doc::schema
