#pragma once

// Results of the worktree, worktree settings, terminal and project action methods.

#include <string>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/repo_params.h"
#include "engine/wire/rpc_types/terminal_params.h"

namespace rovedizi::rpc_types {

// OpenTerminal, and the terminal of a started project action.
struct TerminalInfo {
  std::string id;
  std::string cwd;
  std::string shell;
};

// RunProjectAction, and the setup action of a new worktree.
struct ProjectActionRun {
  std::string actionId;
  std::string actionName;
  TerminalInfo terminal;
};

struct CreateWorktreeResult {
  std::string repoPath;
  std::string path;
  std::string branch;
  std::string name;
  Omitted<std::string> checkoutId;
  Omitted<ProjectActionRun> setupAction;
  Omitted<std::string> setupError;
};

// GetWorktreeSettings and SetWorktreeSettings.
struct WorktreeSettingsResult {
  WorktreeSettings settings;
  std::string defaultDirectory;
  std::string effectiveDirectory;
  OrNull<std::string> environmentOverride;  // the worktree-root variable, when it applies
};

struct ProjectAction {
  std::string id;
  std::string name;
  std::string command;
  ActionIcon icon = ActionIcon::play;
  bool runOnWorktreeCreate = false;
};

// An action of the project's own action file that is not stored yet.
struct ProjectFileAction {
  std::string name;
  std::string command;
  ActionIcon icon = ActionIcon::play;
  bool runOnWorktreeCreate = false;
};

// ListProjectActions, UpsertProjectAction, DeleteProjectAction.
struct ProjectActionsResult {
  std::string spaceId;
  std::vector<ProjectAction> actions;
  std::vector<ProjectFileAction> importableActions;
  OrNull<std::string> projectFileIssue;
};

// TakeProjectActionSetup: {"ready": false} when nothing is held for the request, otherwise
// ready true with the action started (or null) and the error (or null).
struct SetupNotReady {
  bool ready = false;
};

struct SetupReady {
  bool ready = true;
  OrNull<ProjectActionRun> setupAction;
  OrNull<std::string> setupError;
};

using TakeProjectActionSetupResult = std::variant<SetupNotReady, SetupReady>;

BOOST_DESCRIBE_STRUCT(TerminalInfo, (), (id, cwd, shell))
BOOST_DESCRIBE_STRUCT(ProjectActionRun, (), (actionId, actionName, terminal))
BOOST_DESCRIBE_STRUCT(CreateWorktreeResult, (),
                      (repoPath, path, branch, name, checkoutId, setupAction, setupError))
BOOST_DESCRIBE_STRUCT(WorktreeSettingsResult, (),
                      (settings, defaultDirectory, effectiveDirectory, environmentOverride))
BOOST_DESCRIBE_STRUCT(ProjectAction, (), (id, name, command, icon, runOnWorktreeCreate))
BOOST_DESCRIBE_STRUCT(ProjectFileAction, (), (name, command, icon, runOnWorktreeCreate))
BOOST_DESCRIBE_STRUCT(ProjectActionsResult, (),
                      (spaceId, actions, importableActions, projectFileIssue))
BOOST_DESCRIBE_STRUCT(SetupNotReady, (), (ready))
BOOST_DESCRIBE_STRUCT(SetupReady, (), (ready, setupAction, setupError))

}  // namespace rovedizi::rpc_types
