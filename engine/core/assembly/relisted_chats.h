// The chats a registry that lost its snapshot lists again from their documents: each chat
// document in the documents store gives its chat's row back with what the document itself
// knows, its id, the folder and agent of its newest agent session, its age and its room.
//
// Blocking (SQLite, every document read whole): run on the blocking pool.
#pragma once

#include <string>
#include <vector>

#include "registry/chats.h"
#include "store/docs_store.h"

namespace rovedizi::engine {

// A row for each stored document that reads as a chat document of its own id (a registry
// snapshot, a rollback copy or bytes that no longer read give none), hosted by `device_id`.
// A chat whose document names no agent session keeps no folder or agent of its own: its folder
// is placed as a new chat's is. A store that cannot be listed gives none (warned).
std::vector<registry::Chat> chats_in_documents(store::DocsStore& store,
                                               const std::string& device_id);

}  // namespace rovedizi::engine
