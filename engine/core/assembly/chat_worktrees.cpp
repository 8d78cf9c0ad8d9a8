#include "engine/core/assembly/chat_worktrees.h"

#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "engine/chats/dochost/doc_host.h"
#include "engine/checkouts/project_actions/project_actions.h"
#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/worktree_alloc.h"
#include "engine/checkouts/spaces/worktree_setup.h"
#include "engine/checkouts/terminals/action_env.h"
#include "engine/checkouts/terminals/terminal_registry.h"
#include "registry/chat_rows.h"
#include "registry/chats.h"
#include "registry/registry.h"
#include "util/blocking.h"

namespace rovedizi::engine {

namespace fs = std::filesystem;

namespace {

// The chat's folder when it is a linked worktree whose main repository is the same file-system
// object as `repo_path`. Blocking: reads the folder's ".git" file and stats both folders.
std::optional<std::string> reusable_worktree(const registry::RegistryHandle& registry,
                                             const std::string& chat_id,
                                             const std::string& repo_path) {
  auto chat = registry::read_chat_row(registry, chat_id);
  if (!chat || !chat->cwd) return std::nullopt;
  auto main = repos::worktree_main_repo(fs::path(*chat->cwd));
  if (!main) return std::nullopt;
  std::error_code error;
  if (!fs::equivalent(*main, fs::path(repo_path), error) || error) return std::nullopt;
  return *chat->cwd;
}

class SetupServices final : public spaces::ProjectSetupServices {
 public:
  SetupServices(std::shared_ptr<project_actions::ProjectActionsService> actions,
                std::shared_ptr<terminals::TerminalRegistry> terminals)
      : actions_(std::move(actions)), terminals_(std::move(terminals)) {}

  boost::asio::awaitable<
      std::expected<std::vector<project_actions::ProjectAction>, engine::EngineError>>
  actions_for_project(std::string space_id, std::string project_path) override {
    auto read = [actions = actions_, space_id, project_path] {
      return actions->stored_actions(space_id, project_path);
    };
    auto stored = co_await util::run_blocking(read);
    co_return stored;
  }

  boost::asio::awaitable<std::expected<spaces::StartedTerminal, engine::EngineError>>
  open_action_terminal(project_actions::ProjectAction action, std::string project_root,
                       std::string worktree_path, std::uint16_t columns,
                       std::uint16_t rows) override {
    terminals::ActionToRun run{action.id, action.name, action.command};
    auto opening = terminals::action_env(terminals_, std::move(run), project_root, worktree_path,
                                         columns, rows, true);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return spaces::StartedTerminal{opened->terminal.id, terminals::action_run_json(*opened)};
  }

  std::expected<void, engine::EngineError> tag_terminal(std::string terminal_id,
                                                        std::string chat_id) override {
    return terminals_->attach_chat(terminal_id, chat_id);
  }

 private:
  std::shared_ptr<project_actions::ProjectActionsService> actions_;
  std::shared_ptr<terminals::TerminalRegistry> terminals_;
};

class ChatWorktrees final : public dochost::WorktreePort {
 public:
  explicit ChatWorktrees(ChatWorktreeDeps deps)
      : deps_(std::move(deps)),
        setup_(std::make_shared<SetupServices>(deps_.actions, deps_.terminals)) {}

  boost::asio::awaitable<std::expected<dochost::RunWorktree, engine::EngineError>> resolve_worktree(
      std::string chat_id, chat_doc::WorktreeSpec spec,
      std::optional<chat_doc::AgentOrigin> agent) override {
    if (agent && deps_.agent_worktree_refusal) {
      auto checking = deps_.agent_worktree_refusal(chat_id, agent->chat_id, spec.repo_path);
      std::optional<std::string> refusal = co_await std::move(checking);
      if (refusal) co_return std::unexpected(engine::EngineError::refused(std::move(*refusal)));
    }
    auto look = [registry = deps_.registry, chat_id, repo = spec.repo_path] {
      return reusable_worktree(registry, chat_id, repo);
    };
    if (auto reused = co_await util::run_blocking(look)) {
      spdlog::info("worktree spec: reusing the chat's existing worktree chat={} cwd={}", chat_id,
                   *reused);
      co_return dochost::RunWorktree{*reused, std::nullopt};
    }
    auto creating = repos::create_worktree(deps_.repos, spec.repo_path, spec.base);
    auto made = co_await std::move(creating);
    if (!made) co_return std::unexpected(std::move(made.error()));
    spdlog::info("worktree materialized for run chat={} path={} branch={}", chat_id, made->path,
                 made->branch);
    // A chat without a row yet gets it with the run's folder when its turn starts.
    (void)registry::set_chat_cwd(deps_.registry, chat_id, made->path);
    (void)registry::set_chat_branch(deps_.registry, chat_id, made->branch);
    co_return dochost::RunWorktree{made->path, made->path};
  }

  boost::asio::awaitable<void> check_project_worktree(std::string command_id, std::string chat_id,
                                                      chat_doc::WorktreeSpec spec,
                                                      std::optional<std::string> created) override {
    spaces::WorktreeSetupContext context;
    context.actions = deps_.actions;
    context.registry = deps_.registry;
    context.device_id = deps_.device_id;
    if (deps_.actions && deps_.terminals) context.projects = setup_;
    context.stopping = [chats = deps_.chats] {
      auto host = chats.lock();
      return !host || host->closing();
    };
    auto checking =
        spaces::check_project_worktree(std::move(context), std::move(command_id),
                                       std::move(chat_id), std::move(spec), std::move(created));
    co_await std::move(checking);
  }

 private:
  ChatWorktreeDeps deps_;
  std::shared_ptr<SetupServices> setup_;
};

}  // namespace

RunRowPreparer make_run_row_preparer(registry::RegistryHandle rows) {
  return [rows](std::string_view chat_id, const dochost::RunConfig& run)
             -> std::expected<dochost::RunRow, registry::ChatRowError> {
    auto main_repo = [](const fs::path& folder) { return repos::worktree_main_repo(folder); };
    auto ensured = registry::ensure_chat_row(rows, chat_id, run.cwd, main_repo);
    if (!ensured) return std::unexpected(std::move(ensured.error()));
    dochost::RunRow out;
    auto row = registry::read_chat_row(rows, chat_id);
    if (!row) return out;
    out.cwd = row->cwd;
    out.has_space = row->space_id.has_value();
    if (row->config) {
      out.harness = row->config->harness;
      return out;
    }
    registry::ChatConfig config;
    config.harness = run.harness.value_or(proto::HarnessKind::ClaudeCode);
    config.model = run.model;
    config.reasoning = run.reasoning;
    config.model_options = run.model_options;
    config.sandbox = run.sandbox;
    out.harness = config.harness;
    bool written = false;
    {
      std::lock_guard lock(rows.shared->mutex);
      if (registry::row_exists(rows.shared->replica, "chats", chat_id)) {
        registry::FieldMap set;
        set["config"] = boost::json::value(registry::config_to_json(config));
        registry::write_field(rows.shared->replica, "chats", chat_id, registry::OpKind::Update,
                              std::move(set));
        written = true;
      }
    }
    if (written) rows.announce();
    return out;
  };
}

std::shared_ptr<dochost::WorktreePort> make_chat_worktrees(ChatWorktreeDeps deps) {
  return std::make_shared<ChatWorktrees>(std::move(deps));
}

}  // namespace rovedizi::engine
