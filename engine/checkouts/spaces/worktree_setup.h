#pragma once

// Worktree setup of session commands: when a run's new worktree belongs to a project (a space)
// of this device, the project's first action marked runOnWorktreeCreate starts in a terminal in
// that worktree. Each command leaves one pending setup (its chat and the outcome) in the
// project actions service for the application to take with TakeProjectActionSetup.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "chat_doc/command_payload.h"
#include "engine/checkouts/project_actions/project_actions.h"
#include "registry/handle.h"

namespace rovedizi::spaces {

using project_actions::ProjectAction;

// A started action run: the terminal's id and the run record {actionId, actionName, terminal}.
struct StartedTerminal {
  std::string id;
  boost::json::object run;
};

// What the setup needs of the project actions and terminals services. Called on the engine
// thread; implementations must not block it.
class ProjectSetupServices {
 public:
  virtual ~ProjectSetupServices() = default;
  // The project's stored actions in order; fails with the service's text.
  virtual boost::asio::awaitable<std::expected<std::vector<ProjectAction>, std::string>>
  actions_for_project(std::string space_id, std::string project_path) = 0;
  // Opens a terminal of `columns` x `rows` running `action` with ROVEDIZI_PROJECT_ROOT and
  // ROVEDIZI_WORKTREE_PATH set; fails with the terminals service's text.
  virtual boost::asio::awaitable<std::expected<StartedTerminal, std::string>> open_action_terminal(
      ProjectAction action, std::string project_root, std::string worktree_path,
      std::uint16_t columns, std::uint16_t rows) = 0;
  // Tags the open terminal with the chat; "Terminal not found" when it is gone.
  virtual std::expected<void, std::string> tag_terminal(std::string terminal_id,
                                                        std::string chat_id) = 0;
};

struct WorktreeSetupContext {
  // Where the pending setups are kept.
  std::shared_ptr<project_actions::ProjectActionsService> actions;
  // Empty while the registry is closing.
  std::optional<registry::RegistryHandle> registry;
  std::string device_id;
  std::shared_ptr<ProjectSetupServices> projects;
  // The host's stopping flag; empty reads as running.
  std::function<bool()> stopping;
};

// Records the setup of command `command_id` of `chat_id`: with `created_worktree` (absent when
// the chat's worktree was reused) and a spec naming a space, starts the project's setup action
// and stores its run or the failure's text as the setup error; otherwise stores a record
// without either. A stopping host records nothing. Never fails.
boost::asio::awaitable<void> check_project_worktree(WorktreeSetupContext context,
                                                    std::string command_id, std::string chat_id,
                                                    chat_doc::WorktreeSpec spec,
                                                    std::optional<std::string> created_worktree);

}  // namespace rovedizi::spaces
