#pragma once

#include <filesystem>
#include <functional>

// The engine's implementation of the automation host's hooks: projects and chats from the
// registry, notices through the desktop notification layer, and the run operations: a run's
// chat is created in its project (in a new worktree of its own when the run has a base) and its
// first turn queued through the document host; messages and interrupts are queued commands of
// the chat; a run's worktree is removed with its branch; how the turn of a run found at start
// ended is read from its chat and from the chat's run journal in `journals`. Safe from any thread
// for the operations the hooks interface names so; the run operations run on the engine thread.

#include <memory>
#include <string>

#include "engine/automations/host/hooks.h"
#include "engine/checkouts/repos/repo_context.h"
#include "registry/handle.h"

namespace rovedizi::dochost {
class DocHost;
}

namespace rovedizi::engine {

// Where automation notices read the notification switches, and whether the application is in
// the foreground (a viewport focused lately).
struct NoticeSettings {
  std::filesystem::path data_dir;
  std::function<bool()> app_in_foreground;
};

std::shared_ptr<automations::AutomationHostHooks> make_automation_hooks(
    std::string device_id, registry::RegistryHandle registry,
    std::weak_ptr<dochost::DocHost> chats = {}, repos::RepoContext repos = {},
    NoticeSettings notices = {}, std::filesystem::path journals = {});

}  // namespace rovedizi::engine
