#pragma once

// The ACP adapter object of one agent kind (Devin, Grok, Hermes or Antigravity): its
// `AcpAgentSpec`, the session durations and the discovery limit. Each run is one session task
// (session.h) in the adapter's task tracker. Models come from a short discovery session
// (initialize and session/new) read with the catalog rules, with the built-in list as
// fall-back; Devin's from its own `devin models list` (devin_models.h). Commands come from a
// discovery session too (the list the agent announces), shared by overlapping callers, and
// mark the scanned skills the agent offers as commands.
//
// An agent run by a managed npm adapter (Grok without its own program) starts under node from
// the adapter's install: a run installs a missing adapter first; discovery starts the install
// in the background and fails until it has finished.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "harness/acp/agent_spec.h"
#include "harness/acp/devin_models.h"
#include "harness/acp/session.h"
#include "harness/harness.h"
#include "harness/model_catalog/catalog_refresh.h"
#include "util/async_mutex.h"
#include "util/env.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::acp {

// The managed npm adapter installs, handed in by the install service (which owns the managed
// adapters folder).
struct NpmAdapterHooks {
  // The entry file of the finished install of `package`@`version` for `command`, or none.
  // Blocking.
  NpmInstalledLookup installed_entry;
  // Installs it when missing and gives its entry; `label` is the agent's display name.
  std::function<boost::asio::awaitable<HarnessResult<std::filesystem::path>>(NpmAdapterCommand,
                                                                             std::string label)>
      install;
};

struct AcpSettings {
  // The program to run; overrides the override variable and the search.
  std::optional<std::filesystem::path> executable;
  SessionDurations durations;
  std::chrono::milliseconds discovery_limit{10000};
  NpmAdapterHooks npm;
};

// What one discovery session learnt: the setup reply (with the options announced during
// setup) and the commands the agent announced.
struct DiscoveryResult {
  boost::json::object setup;
  std::vector<SlashCommand> commands;
};

class AcpHarness : public Harness {
 public:
  AcpHarness(boost::asio::any_io_executor executor, AcpAgentSpec spec, AcpSettings settings = {},
             util::EnvLookup env = util::process_env());
  ~AcpHarness() override;

  HarnessKind kind() const override { return spec_.family.kind; }
  std::string_view display_name() const override { return spec_.family.display_name; }
  bool supports_steering() const override { return spec_.family.supports_steering; }
  bool steers_at_turn_boundary() const override { return spec_.family.steers_at_turn_boundary; }
  std::vector<ReasoningEffort> reasoning_levels() const override {
    return spec_.family.reasoning_levels;
  }
  bool is_installed() const override;
  std::optional<std::filesystem::path> executable_path() const override;
  bool reports_turn_end() const override { return false; }
  bool reports_continuation_end() const override { return true; }
  bool parks_between_turns() const override { return true; }
  bool can_apply_live(const RunConfig& current, const RunConfig& next) const override;
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_models() const override;
  // The catalog key (`install::agent_config_paths`); the launch resolution's error without a
  // program. Blocking.
  HarnessResult<std::optional<ModelDiscoveryContext>> discovery_context() const override;
  std::vector<Model> builtin_models() const override { return spec_.builtin_models(); }
  // The shared catalog refresh over one live discovery (Devin's listing, or a discovery
  // session), bounded by three discovery limits and a second.
  boost::asio::awaitable<HarnessResult<ModelCatalog>> refresh_catalog(bool force) const override;
  boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> builtin_commands()
      const override;
  boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> discover_commands(
      std::filesystem::path cwd) const override;
  boost::asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> discover_skills(
      std::filesystem::path cwd) const override;
  boost::asio::awaitable<HarnessResult<RunHandle>> start_run(RunConfig config,
                                                             RunContext context) const override;

  const AcpAgentSpec& spec() const { return spec_; }
  std::size_t live_runs() const { return tasks_.size(); }
  // Waits until every session has ended, at most `limit`, then cancels what is left.
  boost::asio::awaitable<void> settle(std::chrono::milliseconds limit) const override;

  // Starts the agent program with its own arguments. A missing managed adapter is installed
  // first when `inline_install`, else installed in the background (the launch fails). Blocking
  // parts run on the blocking pool.
  boost::asio::awaitable<HarnessResult<AgentProcess>> launch(
      std::optional<std::string> cwd, std::map<std::string, std::string> environment,
      bool inline_install) const;

  // One discovery session in `cwd` (none: no folder); with `wait_commands` it waits up to 2 s
  // after session/new for the agent's command announcement.
  boost::asio::awaitable<HarnessResult<DiscoveryResult>> discovery_session(
      std::optional<std::filesystem::path> cwd, bool wait_commands) const;
  // The agent's commands for `cwd`, shared with callers that waited while another ran.
  boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> discover_commands_cached(
      std::optional<std::filesystem::path> cwd) const;

 private:
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_live() const;
  // One discovery of the agent's own catalog, without the built-in fall-back.
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discovery_step() const;
  // The program to start; `archive_server` when it is an installed archive server.
  struct LaunchProgram {
    CliCommand command;
    bool archive_server = false;
  };
  boost::asio::awaitable<HarnessResult<LaunchProgram>> launch_command(bool inline_install) const;
  // The launch command, a finished managed install counting where npm is gone; blocking.
  HarnessResult<AcpLaunchCommand> resolve_launch() const;
  // The agent's commands with the skill commands of its extra skill folders merged in.
  boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> with_skill_commands(
      HarnessResult<std::vector<SlashCommand>> discovered) const;
  boost::asio::awaitable<void> background_install(NpmAdapterCommand npm) const;

  boost::asio::any_io_executor executor_;
  const AcpAgentSpec spec_;
  const AcpSettings settings_;
  util::EnvLookup env_;
  mutable util::TaskTracker tasks_;
  mutable bool installing_ = false;
  // Shared with Devin's sessions, which read it for a model change during the run.
  std::shared_ptr<devin_models::DevinCatalogCache> devin_cache_;
  mutable util::AsyncMutex discovery_lock_;
  struct CommandRun {
    std::optional<std::filesystem::path> cwd;
    std::vector<SlashCommand> commands;
    std::chrono::steady_clock::time_point finished;
  };
  mutable std::optional<CommandRun> command_cache_;
  mutable util::AsyncMutex builtin_lock_;
  mutable std::optional<std::vector<SlashCommand>> builtin_cell_;
  mutable model_catalog::CatalogState catalog_;
};

// The four adapters with their specs (Antigravity's discovery limit raised to 90 s).
// `env` is the environment the agent is looked up in (override variables, the managed adapters
// folder, GEMINI_HOME).
std::shared_ptr<const Harness> make_acp_harness(boost::asio::any_io_executor executor,
                                                HarnessKind kind, NpmAdapterHooks npm = {},
                                                util::EnvLookup env = util::process_env());

// The scanned skills, each one the agent also lists as a command marked with that command.
std::vector<SkillInfo> mark_agent_skills(std::vector<SkillInfo> scanned,
                                         const std::vector<SlashCommand>& commands,
                                         HarnessKind kind);

// The program and first arguments that run a managed adapter's entry (`install::find_node`):
// a native executable itself, anything else under node. Blocking.
HarnessResult<CliCommand> node_command(const std::filesystem::path& entry);

// The run's next configuration may be taken live: same folder, and nothing named by the
// current one (model, reasoning level, option ids) dropped.
bool acp_can_apply_live(const RunConfig& current, const RunConfig& next);

}  // namespace rovedizi::harness::acp
