#pragma once

// What the connectivity snapshot reads beside the document host: whether chat rooms exist and
// the registry room's link.

#include <memory>

#include "engine/chats/dochost/connectivity_inputs.h"
#include "engine/registry_replica/registry_replica.h"

namespace rovedizi::registry_replica {

// An engine with neither chat rooms nor a registry room (local scope) reads "disabled".
dochost::ConnectivityInputs connectivity_inputs(bool has_chat_rooms,
                                                const std::shared_ptr<RegistryReplica>& host);

}  // namespace rovedizi::registry_replica
