// The chat sync rooms as the core assembly builds them: only a synced or development workspace
// with an edge server and a product account has them; the document host tells them of every
// synced chat document it opens.
#pragma once

#include <memory>
#include <string>

#include "engine/accounts/auth/auth_state.h"
#include "engine/chats/chat_sync/rooms.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/registry_replica/workspace_profile.h"

namespace rovedizi::engine {

// The document host as the rooms reach it: built after them, so the core fills it in once the
// host exists.
struct DocHostSlot {
  std::weak_ptr<dochost::DocHost> host;
};

// The rooms, or none for a local workspace, no edge server or no account. `options` gains the
// hook through which the document host reports opened synced documents and the edge sync
// settings through which it wakes the hosts of chats hosted elsewhere. A chat with durable
// sync work that is not open is opened through `doc_host`.
std::shared_ptr<chat_sync::ChatSyncRooms> build_chat_rooms(
    boost::asio::any_io_executor executor, const registry_replica::WorkspaceProfile& profile,
    const std::string& edge_url, const auth::AuthStatePtr& auth, const std::string& device_id,
    std::shared_ptr<store::DocsStore> docs,
    const std::shared_ptr<registry_replica::RegistryReplica>& host,
    std::shared_ptr<DocHostSlot> doc_host, dochost::DocHostOptions& options);

}  // namespace rovedizi::engine
