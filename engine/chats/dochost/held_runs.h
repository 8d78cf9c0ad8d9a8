#pragma once

// The run request of a run held in the queue until the turn ends, kept with its queued message
// in the document (key "runRequest", the request's JSON text), so a restart sends the held
// message with the family, model and sandbox it was sent with. Callers hold no write lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chats/dochost/open_chat_doc.h"

namespace rovedizi::dochost {

// Writes the request onto the queued message `id`; false when the message is not queued or the
// write failed (logged).
bool store_held_run(chat_doc::ChatDoc& doc, std::string_view id, const RunConfig& run);

// The request stored with the queued message `id`; none when it has none or it does not parse.
std::optional<RunConfig> stored_held_run(chat_doc::ChatDoc& doc, std::string_view id);

// The ids of the queued messages that carry a stored run request, in queue order: the held runs
// of the chat, also those held by an engine before a restart.
std::vector<std::string> stored_held_run_ids(chat_doc::ChatDoc& doc);

// Before the queued message `id` is taken: its stored request becomes the entry's held run
// configuration unless one is held in memory already.
void restore_held_run(OpenChatDoc& entry, std::string_view id);

}  // namespace rovedizi::dochost
