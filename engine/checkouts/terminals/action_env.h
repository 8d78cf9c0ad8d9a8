#pragma once

// Running a project action: a terminal in the action's folder whose login shell sources the
// action's command, with the project variables set.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "engine/checkouts/terminals/terminal_registry.h"

namespace rovedizi::terminals {

struct ActionToRun {
  std::string id;
  std::string name;
  std::string command;
};

struct ActionRun {
  std::string action_id;
  std::string action_name;
  TerminalInfo terminal;
};

// The run record {actionId, actionName, terminal: {id, cwd, shell}}.
boost::json::object action_run_json(const ActionRun& run);

// ROVEDIZI_PROJECT_ROOT always; ROVEDIZI_WORKTREE_PATH when asked for or when `worktree` is not
// the project root (compared component by component).
EnvMap action_variables(const std::filesystem::path& project_root,
                        const std::filesystem::path& worktree, bool always_set_worktree);

boost::asio::awaitable<std::expected<ActionRun, engine::EngineError>> action_env(
    std::shared_ptr<TerminalRegistry> registry, ActionToRun action,
    std::filesystem::path project_root, std::filesystem::path worktree, std::uint16_t cols,
    std::uint16_t rows, bool always_set_worktree);

}  // namespace rovedizi::terminals
