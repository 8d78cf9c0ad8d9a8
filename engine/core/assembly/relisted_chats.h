// The chats a registry that lost its snapshot lists again from their documents: each chat
// document in the documents store gives its chat's row back with what the document and the
// chat's run journal know: its id, the sandbox its newest run asked for, the folder and agent of
// its newest agent session, its age and its room.
//
// Blocking (SQLite, every document read whole): run on the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "registry/chats.h"
#include "store/docs_store.h"

namespace rovedizi::engine {

// A row for each stored document that reads as a chat document of its own id (a registry
// snapshot, a rollback copy or bytes that no longer read give none), hosted by `device_id`.
// The agent session is the newest one the chat's journal in `journals` names, else the newest
// the document marks. A chat whose journal and document name no agent session and no folder
// keeps no folder of its own: its folder is placed as a new chat's is. The sandbox is the one
// the document's newest run command asked for, read-only when it keeps none. A store that
// cannot be listed gives none (warned).
std::vector<registry::Chat> chats_in_documents(store::DocsStore& store,
                                               const std::string& device_id,
                                               const std::filesystem::path& journals);

}  // namespace rovedizi::engine
