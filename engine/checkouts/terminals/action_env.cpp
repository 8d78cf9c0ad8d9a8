/*
 * Opens a terminal for a project action and pairs it with the action's id and name. action_env
 * gets the variables from action_variables, passes them with the command to the registry and
 * awaits the result, and action_run_json renders a finished run as JSON.
 */
#include "engine/checkouts/terminals/action_env.h"

#include "util/same_path.h"
#include "util/utf8.h"

namespace rovedizi::terminals {

namespace fs = std::filesystem;

namespace {}  // namespace

boost::json::object action_run_json(const ActionRun& run) {
  boost::json::object terminal;
  terminal["id"] = run.terminal.id;
  terminal["cwd"] = run.terminal.cwd;
  terminal["shell"] = run.terminal.shell;
  boost::json::object out;
  out["actionId"] = run.action_id;
  out["actionName"] = run.action_name;
  out["terminal"] = std::move(terminal);
  return out;
}

EnvMap action_variables(const fs::path& project_root, const fs::path& worktree,
                        bool always_set_worktree) {
  EnvMap env;
  env.emplace_back("ROVEDIZI_PROJECT_ROOT", util::utf8_lossy(project_root.string()));
  // For equal paths without the flag the variable is left out, so a command can recognize a run in
  // the project root by its absence.
  if (always_set_worktree || !util::same_path_but_empty(project_root, worktree))
    env.emplace_back("ROVEDIZI_WORKTREE_PATH", util::utf8_lossy(worktree.string()));
  return env;
}

boost::asio::awaitable<std::expected<ActionRun, engine::EngineError>> action_env(
    std::shared_ptr<TerminalRegistry> registry, ActionToRun action, fs::path project_root,
    fs::path worktree, std::uint16_t cols, std::uint16_t rows, bool always_set_worktree) {
  EnvMap env = action_variables(project_root, worktree, always_set_worktree);
  auto opening = registry->open_terminal(util::utf8_lossy(worktree.string()), cols, rows,
                                         std::move(env), action.command);
  auto opened = co_await std::move(opening);
  // The registry's error goes on unchanged; an ActionRun exists only once a terminal is open.
  if (!opened) co_return std::unexpected(opened.error());
  co_return ActionRun{action.id, action.name, std::move(*opened)};
}

}  // namespace rovedizi::terminals
