#pragma once

// The engine's implementation of the automation host's hooks: projects and chats from the
// registry, notices through the desktop notification layer. The run operations (opening a
// run's chat, messaging a chat, interrupting, removing a run's worktree) answer that runs are
// not available yet. Safe from any thread: each operation takes only the registry's mutex.

#include <memory>
#include <string>

#include "engine/automations/host/hooks.h"
#include "registry/handle.h"

namespace rovedizi::engine {

std::shared_ptr<automations::AutomationHostHooks> make_automation_hooks(
    std::string device_id, registry::RegistryHandle registry);

}  // namespace rovedizi::engine
