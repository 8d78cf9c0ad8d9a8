#pragma once

// What the connectivity snapshot reads beside the document host: whether chat rooms exist and
// the registry room's link.

#include <memory>

#include "engine/chats/dochost/connectivity_inputs.h"
#include "engine/workspace_host/workspace_host.h"

namespace rovedizi::workspace_host {

// An engine with neither chat rooms nor a registry room (local scope) reads "disabled".
dochost::ConnectivityInputs connectivity_inputs(bool has_chat_rooms,
                                                const std::shared_ptr<WorkspaceHost>& host);

}  // namespace rovedizi::workspace_host
