#pragma once

// The engine's worktrees for chat runs (the document host's WorktreePort): a run that asks for
// its own worktree reuses the chat's linked worktree of the same repository or gets a new one
// from the repositories context, stamped into the chat's row; a new worktree of a project of
// this device starts the project's setup action in a terminal attached to the chat, and the
// outcome waits in the project actions service for TakeProjectActionSetup. And the chat row a
// run command needs before it starts.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/worktree_port.h"
#include "engine/checkouts/repos/repo_context.h"
#include "registry/handle.h"

namespace rovedizi::project_actions {
class ProjectActionsService;
}
namespace rovedizi::terminals {
class TerminalRegistry;
}

namespace rovedizi::engine {

struct ChatWorktreeDeps {
  std::string device_id;
  registry::RegistryHandle registry;
  repos::RepoContext repos;
  std::shared_ptr<project_actions::ProjectActionsService> actions;
  std::shared_ptr<terminals::TerminalRegistry> terminals;
  // The document host, for its stopping flag.
  std::weak_ptr<dochost::DocHost> chats;
  // The refusal text of a worktree an agent's run would make of `repo_path` for `chat_id`
  // (`agent_chat`: the agent's own chat), by the agents' folder rule read now; none to go on.
  std::function<boost::asio::awaitable<std::optional<std::string>>(
      std::string chat_id, std::optional<std::string> agent_chat, std::string repo_path)>
      agent_worktree_refusal;
};

std::shared_ptr<dochost::WorktreePort> make_chat_worktrees(ChatWorktreeDeps deps);

// A run command's chat row (DocHostOptions::prepare_run_row): made when missing, with the run's
// folder and the space of that folder, given the run's settings when it has none, and read for
// the run's folder rules. Blocking.
using RunRowPreparer = std::function<std::expected<dochost::RunRow, registry::ChatRowError>(
    std::string_view chat_id, const dochost::RunConfig& run)>;
RunRowPreparer make_run_row_preparer(registry::RegistryHandle rows);

}  // namespace rovedizi::engine
