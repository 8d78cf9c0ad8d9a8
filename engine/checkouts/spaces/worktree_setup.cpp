#include "engine/checkouts/spaces/worktree_setup.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "registry/chats.h"
#include "util/blocking.h"

namespace rovedizi::spaces {
namespace fs = std::filesystem;

namespace {

struct ProjectRoot {
  std::string stored;     // the space's folder as its row records it
  std::string canonical;  // the same, links resolved
};

using Case = SetupError::Case;

// The project root of the space when it is this device's and its folder is the repository the
// worktree was made from, or why not. Blocking: canonicalizes both folders.
std::expected<ProjectRoot, SetupError> project_root_for(const registry::RegistryHandle& handle,
                                                        const std::string& device_id,
                                                        const std::string& space_id,
                                                        const std::string& repo_path) {
  std::optional<registry::Space> space;
  {
    std::lock_guard lock(handle.shared->mutex);
    space = registry::get_space(handle.shared->replica, space_id);
  }
  if (!space) return std::unexpected(SetupError::of(Case::ProjectNotFound));
  if (space->device_id != device_id) return std::unexpected(SetupError::of(Case::OtherDevice));
  std::error_code error;
  fs::path project = fs::canonical(space->path, error);
  if (error) return std::unexpected(SetupError{Case::FolderUnresolved, error, std::nullopt});
  fs::path repo = fs::canonical(repo_path, error);
  if (error) return std::unexpected(SetupError{Case::FolderUnresolved, error, std::nullopt});
  if (project != repo) return std::unexpected(SetupError::of(Case::PathMismatch));
  return ProjectRoot{space->path, project.string()};
}

using Started = std::expected<std::optional<StartedTerminal>, SetupError>;

// The setup action's run in the new worktree, nothing when the project has none, or why it did
// not start.
boost::asio::awaitable<Started> start_setup_action(WorktreeSetupContext context,
                                                   std::string chat_id, chat_doc::WorktreeSpec spec,
                                                   std::string worktree) {
  if (!context.registry || !context.registry->shared)
    co_return std::unexpected(SetupError::of(Case::NotWired));
  auto lookup = [handle = *context.registry, device = context.device_id, space = *spec.space_id,
                 repo = spec.repo_path] { return project_root_for(handle, device, space, repo); };
  auto root = co_await util::run_blocking(std::move(lookup));
  if (!root) co_return std::unexpected(std::move(root.error()));
  if (!context.projects) co_return std::nullopt;
  // Each awaited call is built first, so no argument is a temporary inside the co_await.
  auto listing = context.projects->actions_for_project(*spec.space_id, root->stored);
  auto actions = co_await std::move(listing);
  if (!actions) co_return std::unexpected(SetupError::of_service(std::move(actions.error())));
  const ProjectAction* chosen = nullptr;
  for (const auto& action : *actions) {
    if (action.run_on_worktree_create) {
      chosen = &action;
      break;
    }
  }
  if (!chosen) co_return std::nullopt;
  auto opening =
      context.projects->open_action_terminal(*chosen, root->canonical, worktree, 120, 32);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(SetupError::of_service(std::move(opened.error())));
  // The run stands even when the terminal could not be tagged (it ended at once): the
  // application still shows its output and exit.
  if (auto tagged = context.projects->tag_terminal(opened->id, chat_id); !tagged) {
    spdlog::warn("setup terminal not attached to its chat chat={} terminal={} error={}", chat_id,
                 opened->id, engine::to_string(tagged.error()));
  }
  co_return std::move(*opened);
}

}  // namespace

std::string to_string(const SetupError& error) {
  switch (error.what) {
    case Case::NotWired:
      return "workspace host not wired";
    case Case::ProjectNotFound:
      return "Project not found";
    case Case::OtherDevice:
      return "Project belongs to another device";
    case Case::FolderUnresolved:
      return "io: " + error.error.message();
    case Case::PathMismatch:
      return "Project path does not match worktree repository";
    case Case::Service:
      break;
  }
  return error.service ? engine::to_string(*error.service) : std::string();
}

boost::asio::awaitable<void> check_project_worktree(WorktreeSetupContext context,
                                                    std::string command_id, std::string chat_id,
                                                    chat_doc::WorktreeSpec spec,
                                                    std::optional<std::string> created_worktree) {
  if (context.stopping && context.stopping()) co_return;
  if (!context.actions) co_return;
  project_actions::SetupOutcome outcome;
  outcome.chat_id = chat_id;
  if (created_worktree && spec.space_id) {
    auto starting = start_setup_action(context, chat_id, spec, *created_worktree);
    auto started = co_await std::move(starting);
    if (!started) {
      outcome.setup_error = engine::EngineError::from(std::move(started.error()));
    } else if (*started) {
      outcome.setup_action = std::move((*started)->run);
    }
  }
  context.actions->record_setup(command_id, std::move(outcome));
}

}  // namespace rovedizi::spaces
