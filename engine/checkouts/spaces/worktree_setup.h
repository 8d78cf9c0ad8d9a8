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
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "chat_doc/command_payload.h"
#include "engine/checkouts/project_actions/project_actions.h"
#include "engine/error/engine_error.h"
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
  // The project's stored actions in order; fails with the service's error.
  virtual boost::asio::awaitable<std::expected<std::vector<ProjectAction>, engine::EngineError>>
  actions_for_project(std::string space_id, std::string project_path) = 0;
  // Opens a terminal of `columns` x `rows` running `action` with ROVEDIZI_PROJECT_ROOT and
  // ROVEDIZI_WORKTREE_PATH set; fails with the terminals service's error.
  virtual boost::asio::awaitable<std::expected<StartedTerminal, engine::EngineError>>
  open_action_terminal(ProjectAction action, std::string project_root, std::string worktree_path,
                       std::uint16_t columns, std::uint16_t rows) = 0;
  // Tags the open terminal with the chat; the terminals service's error ("Terminal not found")
  // when it is gone.
  virtual std::expected<void, engine::EngineError> tag_terminal(std::string terminal_id,
                                                                std::string chat_id) = 0;
};

// Why a new worktree's setup action did not start: the refusals of the setup itself, or the
// project actions or terminals service's own error, kept whole.
struct SetupError {
  enum class Case {
    NotWired,          // "workspace host not wired"
    ProjectNotFound,   // "Project not found"
    OtherDevice,       // "Project belongs to another device"
    FolderUnresolved,  // "io: <os error>" (the project's or the repository's folder)
    PathMismatch,      // "Project path does not match worktree repository"
    Service,           // the service's error, with its own text
  };
  Case what = Case::NotWired;
  std::error_code error;                       // FolderUnresolved
  std::optional<engine::EngineError> service;  // Service

  static SetupError of(Case what) { return SetupError{what, {}, std::nullopt}; }
  static SetupError of_service(engine::EngineError error) {
    return SetupError{Case::Service, {}, std::move(error)};
  }
};

std::string to_string(const SetupError& error);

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
// and stores its run or the failure (a SetupError, `kept_if<SetupError>()`) as the setup error;
// otherwise stores a record without either. A stopping host records nothing. Never fails.
boost::asio::awaitable<void> check_project_worktree(WorktreeSetupContext context,
                                                    std::string command_id, std::string chat_id,
                                                    chat_doc::WorktreeSpec spec,
                                                    std::optional<std::string> created_worktree);

}  // namespace rovedizi::spaces
