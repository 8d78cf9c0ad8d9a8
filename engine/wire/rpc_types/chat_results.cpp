/*
 * Copies a registry chat row into the wire record and emits the JSON writers for the chat-level
 * results. Most fields are assigned straight across; the two nested records are turned into JSON
 * by the registry's own functions first.
 */
#include "engine/wire/rpc_types/chat_results.h"

#include "engine/wire/rpc_types/writer_impl.h"

namespace rovedizi::rpc_types {

Chat chat_result(const registry::Chat& row) {
  Chat chat;
  chat.id = row.id;
  chat.deviceId = row.device_id;
  chat.title = row.title;
  chat.archived = row.archived;
  chat.cwd = row.cwd;
  chat.branch = row.branch;
  chat.checkoutId = row.checkout_id;
  // Both guards avoid dereferencing an empty optional. A skipped source context drops its key from
  // the output, while a skipped config is written as null.
  if (row.source_context)
    chat.sourceContext = registry::source_context_to_json(*row.source_context);
  if (row.config) chat.config = registry::config_to_json(*row.config);
  chat.lastMessagePreview = row.last_message_preview;
  chat.lastMessageAt = row.last_message_at;
  chat.createdAt = row.created_at;
  chat.harnessSessionId = row.harness_session_id;
  chat.harnessSessionCwd = row.harness_session_cwd;
  chat.harnessSessionHarness = row.harness_session_harness;
  chat.spaceId = row.space_id;
  chat.lastSeenAt = row.last_seen_at;
  chat.roomGen = row.room_gen;
  chat.parentChatId = row.parent_chat_id;
  return chat;
}

}  // namespace rovedizi::rpc_types

using namespace rovedizi::rpc_types;
ROVEDIZI_RESULT_WRITER(Chat)
ROVEDIZI_RESULT_WRITER(std::vector<Chat>)
ROVEDIZI_RESULT_WRITER(RegenerateChatTitleResult)
ROVEDIZI_RESULT_WRITER(TitleSettings)
ROVEDIZI_RESULT_WRITER(LocalImportStatusResult)
ROVEDIZI_RESULT_WRITER(std::vector<Model>)
